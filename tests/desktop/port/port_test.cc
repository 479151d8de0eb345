/*
 * Checks that Free gives a port from 1 to 65535 that another socket can listen on right away.
 */
#include "desktop/port/port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tessarune::desktop::port {
namespace {

// Whether a listener can take port on 127.0.0.1 now.
bool bindable(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // SO_REUSEADDR is not set, so bind fails while another socket still listens on this address and
  // port.
  const bool ok =
      ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

TEST(Free, GivesALoopbackPortThatIsFreeAgain) {
  auto port = Free();
  ASSERT_TRUE(port.has_value()) << port.error().message();
  EXPECT_GT(*port, 0);
  EXPECT_LT(*port, 65536);
  EXPECT_TRUE(bindable(*port)) << "the listener was not closed";
}

}  // namespace
}  // namespace tessarune::desktop::port
