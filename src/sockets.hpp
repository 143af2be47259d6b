#pragma once
// Sockets that are close-on-exec from their creation, so that no child
// process started meanwhile inherits them.

namespace corvane {

// As ::socket: the descriptor, or -1 with errno set.
int cloexec_socket(int family, int type, int protocol);

// As ::accept with no peer address asked for: one waiting connection, or -1
// with errno set (EAGAIN on a non-blocking socket with none waiting).
int accept_cloexec(int listen_fd);

}  // namespace corvane
