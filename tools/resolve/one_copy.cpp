// one_copy.cpp: a process-wide claim without a global symbol or a file.
#include "one_copy.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace pz {

ProcessClaim::ProcessClaim(const std::string &name) {
  // An abstract name (a leading NUL) lives as long as its socket, in the
  // network namespace, which processes of other pid namespaces (sandboxed
  // players) may share with the same process id: the address of the C
  // library's environment, the same for every copy of the plug-in in a
  // process and placed at random in each, keeps them apart.
  char place[2 * sizeof(void *) + 1];
  std::snprintf(place, sizeof place, "%lx",
                static_cast<unsigned long>(
                    reinterpret_cast<std::uintptr_t>(&environ)));
  const std::string path = std::string(1, '\0') + "lvpm-pz-" + name + "-" +
                           std::to_string(getpid()) + "-" + place;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() > sizeof a.sun_path) return;
  std::memcpy(a.sun_path, path.data(), path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  const auto len =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  if (bind(fd, reinterpret_cast<const sockaddr *>(&a), len) != 0) {
    taken_ = errno == EADDRINUSE;
    close(fd);
    return;
  }
  fd_ = fd;
}

ProcessClaim::~ProcessClaim() {
  if (fd_ >= 0) close(fd_);
}

bool first_copy(const char *player) {
  // Held for the life of the process: never destroyed, so that a copy that
  // stepped aside never finds the claim free later on.
  static const ProcessClaim *claim = new ProcessClaim(player);
  return claim->held() || !claim->taken();
}

}  // namespace pz
