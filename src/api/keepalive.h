// The keep-alive events of an open event stream, sent for as long as a keepalive object lives.
// Internal to the package.
#pragma once

#include <thread>

#include "base/sync.h"
#include "base/time.h"
#include "transport/sse.h"

namespace tessarune::api {

class keepalive {
 public:
  keepalive(transport::SSEStream& stream, Duration interval)
      : thread_([&stream, interval, done = done_] { stream.Keepalive(done, interval); }) {}
  ~keepalive() {
    done_.close();
    thread_.join();
  }
  keepalive(const keepalive&) = delete;
  keepalive& operator=(const keepalive&) = delete;

 private:
  Signal done_;
  std::thread thread_;
};

}  // namespace tessarune::api
