/*
 * Lets the system pick a loopback port by binding a socket to port 0, reads the chosen number back
 * and closes the socket on return.
 */
#include "desktop/port/port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tessarune::desktop::port {
namespace {

Error ask_failed(const char* step) {
  return wrap("port: ask for a free port", wrap(step, Error::from_errno(errno)));
}

}  // namespace

Result<int> Free() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(ask_failed("socket"));
  // Closes the socket on every return below. The error is built before this destructor runs, so
  // close cannot overwrite the errno being reported.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail(ask_failed("bind"));
  if (::listen(fd, 1) != 0) return fail(ask_failed("listen"));
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0)
    return fail(ask_failed("getsockname"));
  if (bound.ss_family != AF_INET) return failf("port: unexpected address (family {})", bound.ss_family);
  // The port is held in network byte order: the bytes 0x1F 0x90 mean 8080, which a little-endian
  // machine would read as 36895 without ntohs.
  return static_cast<int>(ntohs(reinterpret_cast<const sockaddr_in&>(bound).sin_port));
}

}  // namespace tessarune::desktop::port
