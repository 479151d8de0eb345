// The npm test peers (tests/mcp/peers): installed once into the build tree on first use; tests
// skip when npm or its registry cannot be reached.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"
#include "process/process.h"

namespace tessarune::mcp::testing {

// The folder of the peers' programs, or "" with the reason in *why.
inline std::string peers_bin(std::string* why) {
  static const std::pair<std::string, std::string> result = [] {
    const std::string dest = TESSARUNE_BINARY_DIR "/tests/mcp/peers";
    auto [ctx, cancel] = with_timeout(Context(), std::chrono::minutes(5));
    auto run = process::run(ctx, {.argv = {TESSARUNE_SOURCE_DIR "/tests/mcp/peers/install.sh", dest}});
    cancel();
    if (!run) return std::pair<std::string, std::string>{"", run.error().message()};
    if (run->status.code != 0) return std::pair<std::string, std::string>{"", run->err};
    return std::pair<std::string, std::string>{dest + "/node_modules/.bin", ""};
  }();
  *why = result.second;
  return result.first;
}

#define REQUIRE_PEERS(bin)                                                         \
  std::string bin;                                                                 \
  do {                                                                             \
    std::string why_;                                                              \
    bin = ::tessarune::mcp::testing::peers_bin(&why_);                             \
    if (bin.empty()) GTEST_SKIP() << "npm test peers are not available: " << why_; \
  } while (0)

// A port on 127.0.0.1 that nothing listened on a moment ago.
inline int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

inline bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The reference server over streamable HTTP on port, as a child killed with this object.
inline std::unique_ptr<process::Child> start_everything_http(const std::string& bin, int port) {
  auto env = process::environ_map();
  env["PORT"] = std::to_string(port);
  auto child = process::Child::start({.argv = {bin + "/mcp-server-everything", "streamableHttp"},
                                      .env = env,
                                      .in = process::Stdio::null,
                                      .out = process::Stdio::null,
                                      .err = process::Stdio::null});
  if (!child) {
    ADD_FAILURE() << child.error().message();
    return nullptr;
  }
  for (int i = 0; i < 300 && !accepts(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(accepts(port)) << "the server did not listen on " << port;
  return std::move(*child);
}

}  // namespace tessarune::mcp::testing
