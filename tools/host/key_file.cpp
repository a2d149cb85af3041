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
  return text;
}

std::optional<std::string> read_key_file(const std::string &path,
                                         std::string *why,
                                         std::string *warning) {
  warning->clear();
  const std::string what = "API key file " + path;
  Fd f(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  struct stat st;
  if (f.fd < 0 || fstat(f.fd, &st) != 0) {
    *why = "cannot read " + what + ": " + std::strerror(errno);
    return std::nullopt;
  }
  if (S_ISDIR(st.st_mode)) {
    *why = what + " is a directory";
    return std::nullopt;
  }
  if (S_ISREG(st.st_mode) && (st.st_mode & (S_IRGRP | S_IROTH)) != 0)
    *warning = what + " can be read by group or others (chmod 600 " + path + ")";
  std::string text;
  int err = 0;
  if (!read_key_text(f.fd, false, &text, &err)) {
    *why = "cannot read " + what + ": " + std::strerror(err);
    return std::nullopt;
  }
  return key_in(std::move(text), what, why);
}

}  // namespace lvpm_tool
