// keys.cpp: the API key's sources.
#include "keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "key_file.h"
#include "term.h"

namespace lvpm_tool {
namespace {

// The terminal's settings while echo is off, restored on every way out,
// a signal's included, and while a Ctrl-Z has the program stopped.
termios g_saved, g_quiet;
volatile std::sig_atomic_t g_echo_off = 0;

constexpr int kCaught[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

void catch_signal(int sig, void (*handler)(int), struct sigaction *before) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(sig, &sa, before);
}

extern "C" void restore_echo_and_die(int sig) {
  if (g_echo_off != 0) tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved);
  std::signal(sig, SIG_DFL);
  std::raise(sig);  // delivered as the handler returns
}

extern "C" void restore_echo_and_stop(int sig) {
  const int saved_errno = errno;
  if (g_echo_off != 0) tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved);
  std::signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  std::raise(sig);  // stopped here until continued
  catch_signal(sig, restore_echo_and_stop, nullptr);
  if (g_echo_off != 0) tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_quiet);
  errno = saved_errno;
}

class EchoOff {
 public:
  EchoOff() {
    if (tcgetattr(STDIN_FILENO, &g_saved) != 0) return;
    g_quiet = g_saved;
    g_quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    g_quiet.c_lflag |= ECHONL;
    for (std::size_t i = 0; i < std::size(kCaught); ++i) {
      catch_signal(kCaught[i],
                   kCaught[i] == SIGTSTP ? restore_echo_and_stop
                                         : restore_echo_and_die,
                   &before_[i]);
      // A signal the caller ignores (SIGHUP under nohup) stays ignored.
      if (before_[i].sa_handler == SIG_IGN)
        sigaction(kCaught[i], &before_[i], nullptr);
    }
    caught_ = true;
    g_echo_off = tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_quiet) == 0 ? 1 : 0;
  }
  ~EchoOff() {
    if (g_echo_off != 0) tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved);
    g_echo_off = 0;
    if (caught_)
      for (std::size_t i = 0; i < std::size(kCaught); ++i)
        sigaction(kCaught[i], &before_[i], nullptr);
  }
  EchoOff(const EchoOff &) = delete;
  EchoOff &operator=(const EchoOff &) = delete;

 private:
  bool caught_ = false;
  struct sigaction before_[std::size(kCaught)] {};
};

}  // namespace

std::optional<Key> find_key(const Args &a, std::string *why) {
  std::string warning;
  std::optional<Key> key = key_from_usual_sources(
      a.key_file, "pass --api-key-file FILE", why, &warning);
  if (!warning.empty()) warn(warning);
  return key;
}

std::optional<std::string> read_key_input(std::string *why) {
  std::string text;
  int err = 0;
  if (isatty(STDIN_FILENO) != 0) {
    // Echo goes off before the prompt shows, so nothing typed after it
    // can be echoed (or flushed away by the switch).
    EchoOff quiet;
    std::fflush(stdout);
    std::fputs("Premiumize API key: ", stderr);
    std::fflush(stderr);
    if (!read_key_text(STDIN_FILENO, true, &text, &err)) {
      *why = std::string("cannot read the key: ") + std::strerror(err);
      return std::nullopt;
    }
  } else if (!read_key_text(STDIN_FILENO, false, &text, &err)) {
    *why = std::string("cannot read the key: ") + std::strerror(err);
    return std::nullopt;
  }
  return key_in(std::move(text), "the key read", why);
}

namespace {

// Makes folder (and, like mkdir -p, those above it) with mode 0700 where
// missing; an existing lvpm folder is narrowed to 0700. The folders above
// it may be links (a linked ~/.config is common); lvpm's own may not.
std::string make_private_folder(const std::string &folder, bool narrow) {
  struct stat st;
  if ((narrow ? lstat(folder.c_str(), &st) : stat(folder.c_str(), &st)) == 0) {
    if (!S_ISDIR(st.st_mode)) return folder + " is not a directory";
    if (narrow && (st.st_mode & 077) != 0 && chmod(folder.c_str(), 0700) != 0)
      return "cannot make " + folder + " private: " + std::strerror(errno);
    return "";
  }
  const std::size_t slash = folder.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    const std::string up = make_private_folder(folder.substr(0, slash), false);
    if (!up.empty()) return up;
  }
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return "cannot create " + folder + ": " + std::strerror(errno);
  return "";
}

}  // namespace

std::string keep_key(const std::string &key, const std::string &path) {
  if (path.empty())
    return "no place to keep the key: neither XDG_CONFIG_HOME nor HOME is set";
  const std::string folder = path.substr(0, path.find_last_of('/'));
  std::string why = make_private_folder(folder, true);
  if (!why.empty()) return why;
  // Written beside it and renamed over it, so a reader never sees half a key.
  std::string tmp = path + ".XXXXXX";
  Fd f(mkostemp(tmp.data(), O_CLOEXEC));  // mode 0600
  if (f.fd < 0) return "cannot create " + tmp + ": " + std::strerror(errno);
  const std::string line = key + "\n";
  bool ok = fchmod(f.fd, 0600) == 0;
  for (std::size_t off = 0; ok && off < line.size();) {
    const ssize_t n = write(f.fd, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) off += static_cast<std::size_t>(n);
  }
  ok = ok && fsync(f.fd) == 0;
  const int err = errno;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    why = "cannot write " + path + ": " + std::strerror(ok ? errno : err);
    unlink(tmp.c_str());
    return why;
  }
  return "";
}

bool drop_key(const std::string &path, std::string *why) {
  if (path.empty()) return false;
  if (unlink(path.c_str()) == 0) return true;
  if (errno != ENOENT) *why = "cannot remove " + path + ": " + std::strerror(errno);
  return false;
}

}  // namespace lvpm_tool
