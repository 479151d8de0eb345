// An API server on 127.0.0.1 for one test: the real engine, a Spin on a thread of its own, the
// records it logs, and raw requests to it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "api/server.h"
#include "support/log_records.h"
#include "support/raw_http.h"

namespace tessarune::api::testing {

class ApiServer {
 public:
  // setup fills the Server (and may add routes to the engine) before Spin.
  explicit ApiServer(const std::function<void(Server&, httpserver::Server&)>& setup = {},
                     std::shared_ptr<storage::SessionManager> sm = nullptr,
                     std::shared_ptr<run::Runtime> rt = nullptr)
      : engine(std::make_shared<httpserver::Server>("127.0.0.1:0")),
        logs(std::make_shared<::tessarune::testing::LogRecords>()),
        api(Server::New(std::move(rt), std::move(sm), engine, logging::Logger(logs))) {
    if (setup) setup(*api, *engine);
    thread_ = std::thread([this] { result_ = api->Spin(); });
    for (int i = 0; i < 10000 && !api->Running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(api->Running());
  }
  ~ApiServer() {
    engine->stop();
    thread_.join();
    EXPECT_TRUE(result_.has_value());
  }

  int port() const { return engine->port(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }

  // One request with exactly these header lines ("Name: value\r\n" each) and Host, answered whole.
  ::tessarune::testing::RawAnswer raw(std::string_view method, std::string_view target,
                                      std::string_view host_header, std::string headers = "",
                                      std::string_view body = "") const {
    ::tessarune::testing::RawConnection conn(port());
    const std::string host_line = host_header.empty() ? "" : "Host: " + std::string(host_header) + "\r\n";
    EXPECT_TRUE(conn.send(std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n" + host_line +
                          headers + "Connection: close\r\n" +
                          (body.empty() ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n") +
                          "\r\n" + std::string(body)));
    return ::tessarune::testing::parse_raw_answer(conn.read_to_end());
  }

  std::shared_ptr<httpserver::Server> engine;
  std::shared_ptr<::tessarune::testing::LogRecords> logs;
  std::unique_ptr<Server> api;

 private:
  std::thread thread_;
  Result<void> result_;
};

}  // namespace tessarune::api::testing
