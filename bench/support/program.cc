/*
 * Runs the server program in a throwaway home directory and talks to it over loopback TCP. Home
 * prepares the directory and a filtered environment once, and each start adds a newly picked port
 * to that environment. A start returns before the server is listening, so a caller polls healthy
 * on the port it got back. Call stop before the next start or the end of Home, whose destructor
 * removes the directory but leaves the child alone. Setup failures abort the process, so they
 * can't pass as measurements.
 */
#include "support/program.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "base/fs.h"

namespace tessarune::bench {

namespace {

const std::string kProgram = TESSARUNE_BINARY_DIR "/src/cmd/tessarune/tessarune";

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel pick a free port, which getsockname reads back. The socket never
  // listens and is closed before the return, so nothing holds the port afterwards.
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    std::abort();
  ::close(fd);
  return ntohs(a.sin_port);
}

int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = loopback(port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) std::abort();
  return fd;
}

bool healthy(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = loopback(port);
  bool ok = false;
  // A refused connection is normal while the server is starting, so it gives false here, where
  // connectTo aborts.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
    // Connection: close asks the server to hang up after its answer, which is what ends the recv
    // loop below.
    const std::string req = "GET /v2/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      std::string got;
      char buf[4096];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
      ok = got.starts_with("HTTP/1.1 200") && got.find("\"configVersion\"") != std::string::npos;
    }
  }
  ::close(fd);
  return ok;
}

Home::Home() {
  char tmpl[] = "/tmp/tessarune-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  dir_ = tmpl;
  env_ = process::environ_map();
  for (auto it = env_.begin(); it != env_.end();) {
    const std::string& k = it->first;
    const bool drop = k.starts_with("TESSARUNE_") || k.starts_with("LLM_") || k.starts_with("MCP_") ||
                      k.ends_with("_proxy") || k.ends_with("_PROXY") || k == "DBUS_SESSION_BUS_ADDRESS" ||
                      k == "LISTEN_ADDR" || k == "DATA_DIR" || k == "AGENTKIT_SKILLS_DIR";
    // Erasing invalidates the iterator, so the loop goes on from the one erase returns.
    it = drop ? env_.erase(it) : std::next(it);
  }
  const std::string closed = "http://127.0.0.1:" + std::to_string(freePort());
  // Must come after the loop above, which erases names with these endings.
  for (const char* p : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) env_[p] = closed;
  env_["HOME"] = dir_;
}

Home::~Home() {
  (void)fs::remove_all(dir_);
}

std::unique_ptr<process::Child> Home::start(int& port) {
  port = freePort();
  env_["TESSARUNE_LISTEN_ADDR"] = "127.0.0.1:" + std::to_string(port);
  auto child = process::Child::start({.argv = {kProgram},
                                      .env = env_,
                                      .in = process::Stdio::null,
                                      .out = process::Stdio::null,
                                      .err = process::Stdio::null});
  if (!child) std::abort();
  return std::move(*child);
}

// Signals the child's whole process group and allows 15 seconds. A timeout, a death by signal or a
// nonzero exit code aborts the benchmark, so the server has to shut down in order on SIGTERM.
void stop(process::Child& child) {
  child.signal_group(SIGTERM);
  auto [ctx, cancel] = with_timeout(Context(), std::chrono::seconds(15));
  auto status = child.wait(ctx);
  if (!status || !status->exited() || status->code != 0) std::abort();
}

}  // namespace tessarune::bench
