#include "sockets.hpp"

#include <fcntl.h>
#include <sys/socket.h>

namespace corvane {

// Without SOCK_CLOEXEC the flag is set right after: a window, which is why
// the children are started with every other descriptor closed there.

int cloexec_socket(int family, int type, int protocol) {
#if defined(SOCK_CLOEXEC)
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
#else
  const int fd = ::socket(family, type, protocol);
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#endif
}

int accept_cloexec(int listen_fd) {
#if defined(SOCK_CLOEXEC)
  return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
#else
  const int fd = ::accept(listen_fd, nullptr, nullptr);
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#endif
}

}  // namespace corvane
