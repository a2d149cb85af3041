// key_file.h: reading an API key from a file or a stream, the same way in
// every host here.
#ifndef LVPM_TOOLS_KEY_FILE_H
#define LVPM_TOOLS_KEY_FILE_H

#include <optional>
#include <string>

namespace lvpm_tool {

// The environment variable that gives the API key.
inline constexpr const char *kKeyEnv = "PREMIUMIZE_API_KEY";

// An open file descriptor, closed when it goes; -1 holds nothing.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd();
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
};

// s without surrounding blanks (spaces, tabs, line ends).
std::string trim(std::string s);

// Reads at most 4 KiB and one byte more of fd, up to the first line feed
// when stop_at_line is set (a terminal answers one line at a time). False
// with *err set (an errno value) when a read fails.
bool read_key_text(int fd, bool stop_at_line, std::string *text, int *err);

// The key in a text read by read_key_text: its first line, without a
// byte-order mark and surrounding blanks. Nothing, with *why set (naming
// `what`), for a text over 4 KiB or one without a key.
std::optional<std::string> key_in(std::string text, const std::string &what,
                                  std::string *why);

// Who may have put a key file where it lies.
enum class KeyFile {
  kNamed,   // named by the user for this run: any regular file they can read
  kStored,  // kept by lvpm login: the file and its folder must be the user's
            // own, writable by nobody else, and neither may be a link
};

// The key in the file at path, or nothing with *why set. Only a regular
// file is read: a directory, a FIFO, a socket or a device is refused before
// anything waits on it, as is a file over 4 KiB and, for a stored key, a
// file or folder someone else could have written. *warning (else "") says
// when group or others may read the file.
std::optional<std::string> read_key_file(const std::string &path,
                                         std::string *why,
                                         std::string *warning,
                                         KeyFile kind = KeyFile::kNamed);

}  // namespace lvpm_tool

#endif  // LVPM_TOOLS_KEY_FILE_H
