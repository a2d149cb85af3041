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

// The key in the file at path, or nothing with *why set: a directory and a
// file over 4 KiB are refused. *warning (else "") says when group or others
// may read the file.
std::optional<std::string> read_key_file(const std::string &path,
                                         std::string *why,
                                         std::string *warning);

}  // namespace lvpm_tool

#endif  // LVPM_TOOLS_KEY_FILE_H
