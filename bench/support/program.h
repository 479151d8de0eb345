// The server program run as the launcher runs it, for the benchmarks that measure it as a real
// process: a private HOME, a port of its own on 127.0.0.1, every proxy variable at a closed
// loopback port (the starter tree warms a remote MCP server at start) and no session bus.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "process/process.h"

namespace tessarune::bench {

// A port on 127.0.0.1 that was free a moment ago.
int freePort();
// A connection to 127.0.0.1:port; aborts when it cannot be made.
int connectTo(int port);
// One GET /v2/health on a connection of its own; true when it answered 200 with configVersion.
bool healthy(int port);

class Home {
 public:
  Home();
  ~Home();
  Home(const Home&) = delete;
  Home& operator=(const Home&) = delete;

  // Starts the program on a fresh port; the port in port.
  std::unique_ptr<process::Child> start(int& port);

 private:
  std::string dir_;
  std::map<std::string, std::string> env_;
};

// SIGTERM, then the exit with status 0 within 15 s; aborts otherwise.
void stop(process::Child& child);

}  // namespace tessarune::bench
