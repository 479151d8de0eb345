// A server of the httpserver adapter on 127.0.0.1 for one test, and a plain client for it.
// Header-only: a test that includes it links httpserver and httpclient.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "httpclient/http.h"
#include "httpserver/server.h"

namespace tessarune::httpserver::testing {

class Serving {
 public:
  Serving() : server(std::make_unique<Server>("127.0.0.1:0")) {}
  ~Serving() { stop(); }

  // Starts serving what was registered; returns once the server runs.
  void start() {
    thread_ = std::thread([this] { result_ = server->listen(); });
    for (int i = 0; i < 10000 && !server->running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(server->running());
    // The port is set before the engine runs.
    ASSERT_NE(server->port(), 0);
  }
  void stop() {
    if (!thread_.joinable()) return;
    server->stop();
    thread_.join();
    EXPECT_TRUE(result_.has_value()) << result_.error().message();
  }

  int port() const { return server->port(); }
  std::string url(std::string_view target) const {
    return "http://127.0.0.1:" + std::to_string(port()) + std::string(target);
  }

  struct Answer {
    int status = 0;
    httpclient::Headers headers;
    std::string body;
    std::string header(std::string_view name) const {
      return httpclient::header_value(headers, name).value_or("");
    }
  };
  // One request over the project's own client (no proxy, redirects not followed).
  Answer send(std::string method, std::string_view target, std::string body = "",
              httpclient::Headers headers = {}) const {
    auto req =
        httpclient::make_request(tessarune::Context(), std::move(method), url(target), std::move(body));
    req.headers = std::move(headers);
    httpclient::HttpClient client{
        httpclient::curl_transport(httpclient::Proxy{httpclient::Proxy::Mode::none})};
    auto res = client.send(std::move(req));
    EXPECT_TRUE(res.has_value()) << (res ? "" : res.error().message());
    if (!res) return {};
    auto bytes = httpclient::read_all(*res->body);
    return Answer{res->status, res->headers, bytes.value_or("")};
  }

  std::unique_ptr<Server> server;

 private:
  std::thread thread_;
  Result<void> result_;
};

}  // namespace tessarune::httpserver::testing
