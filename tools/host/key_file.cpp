// key_file.cpp: an API key read from a file or a stream.
#include "key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lvpm_tool {
namespace {

constexpr std::size_t kMaxKeyText = 4096;

}  // namespace

Fd::~Fd() {
  if (fd >= 0) close(fd);
}

std::string trim(std::string s) {
  const char *ws = " \t\r\n";
  const std::size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool read_key_text(int fd, bool stop_at_line, std::string *text, int *err) {
  text->assign(kMaxKeyText + 1, '\0');
  std::size_t got = 0;
  while (got < text->size()) {
    const ssize_t n = read(fd, &(*text)[got], text->size() - got);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return false;
    }
    got += static_cast<std::size_t>(n);
    if (stop_at_line && std::memchr(text->data(), '\n', got) != nullptr) break;
  }
  text->resize(got);
  return true;
}

std::optional<std::string> key_in(std::string text, const std::string &what,
                                  std::string *why) {
  if (text.size() > kMaxKeyText) {
    *why = what + " is longer than 4 KiB";
    return std::nullopt;
  }
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  text = trim(text.substr(0, text.find('\n')));
  if (text.empty()) {
    *why = what + " holds no key on its first line";
    return std::nullopt;
  }
  // A NUL would cut the key short wherever it becomes a C string, and no
  // key holds a control character: a file such as /proc/self/environ is
  // not a key file.
  for (const unsigned char c : text)
    if (c < 0x20 || c == 0x7F) {
      *why = what + " holds a control character (" +
             (c == 0 ? std::string("a NUL byte") : "byte " + std::to_string(c)) +
             ") on its first line, which no key holds; put the key alone on "
             "that line";
      return std::nullopt;
    }
  return text;
}

namespace {

// What a file that is not a regular one is, for the message refusing it.
const char *kind_of(mode_t m) {
  if (S_ISDIR(m)) return "a directory";
  if (S_ISFIFO(m)) return "a FIFO";
  if (S_ISSOCK(m)) return "a socket";
  if (S_ISCHR(m) || S_ISBLK(m)) return "a device";
  if (S_ISLNK(m)) return "a symbolic link";
  return "not a regular file";
}

// "" when st, what lvpm login made at path, is still the user's own and
// writable by nobody else, as ssh asks of ~/.ssh; else why it is refused,
// with the command that mends it.
std::string not_private(const struct stat &st, const std::string &what,
                        const std::string &path) {
  if (st.st_uid != geteuid())
    return what + " belongs to another user; remove it and run lvpm login "
           "again";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return what + " can be written by group or others, so the key in it "
           "may not be yours (fix it with chmod go-w " + path +
           " and run lvpm login again if unsure)";
  return "";
}

}  // namespace

std::optional<std::string> read_key_file(const std::string &path,
                                         std::string *why,
                                         std::string *warning, KeyFile kind) {
  warning->clear();
  const bool stored = kind == KeyFile::kStored;
  const std::string what =
      (stored ? "the kept API key " : "API key file ") + path;
  auto refuse = [why](std::string reason) {
    *why = std::move(reason);
    return std::nullopt;
  };
  if (stored) {
    const std::size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos
                                   ? "."
                                   : path.substr(0, slash == 0 ? 1 : slash);
    struct stat dir;
    if (lstat(folder.c_str(), &dir) != 0)
      return refuse("cannot read the folder " + folder + ": " +
                    std::strerror(errno));
    if (!S_ISDIR(dir.st_mode))
      return refuse("the folder " + folder + " of the kept API key is " +
                    kind_of(dir.st_mode));
    std::string bad = not_private(dir, "the folder " + folder, folder);
    if (!bad.empty()) return refuse(bad);
  }
  // Looked at before it is opened, so that opening a device does nothing;
  // opened without blocking, so that a FIFO without a writer cannot hold
  // the program, and looked at again through the descriptor.
  struct stat st;
  if ((stored ? lstat(path.c_str(), &st) : stat(path.c_str(), &st)) != 0)
    return refuse("cannot read " + what + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode))
    return refuse(what + " is " + kind_of(st.st_mode) +
                  ", not a regular file");
  Fd f(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK |
                              (stored ? O_NOFOLLOW : 0)));
  if (f.fd < 0 || fstat(f.fd, &st) != 0)
    return refuse("cannot read " + what + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode))
    return refuse(what + " is " + kind_of(st.st_mode) +
                  ", not a regular file");
  if (stored) {
    std::string bad = not_private(st, what, path);
    if (!bad.empty()) return refuse(bad);
  }
  if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0)
    *warning = what + " can be read by group or others (chmod 600 " + path + ")";
  std::string text;
  int err = 0;
  if (!read_key_text(f.fd, false, &text, &err))
    return refuse("cannot read " + what + ": " + std::strerror(err));
  return key_in(std::move(text), what, why);
}

}  // namespace lvpm_tool
