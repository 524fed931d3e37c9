// The two calls that make a socket descriptor on POSIX systems, each returning one that is
// close-on-exec and non-blocking, or -1 with errno set. Linux takes both flags in the call
// itself (socket_fd_linux.cpp), which also saves four system calls per accepted connection;
// macOS sets them with fcntl right after (socket_fd_mac.cpp).
#pragma once

namespace palvorn::platform::posix {

int open_socket(int family, int type, int protocol);
int accept_socket(int listener);

}  // namespace palvorn::platform::posix
