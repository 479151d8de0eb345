// A server on 127.0.0.1 that answers each path with the answer a test set for it (404 for any
// other) and records every request it was sent. Header-only: a test that includes it links
// httpserver and httpclient.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "httpclient/http.h"
#include "httpserver/server.h"
#include "support/http_serving.h"

namespace tessarune::testing {

class ScriptedHttp {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    httpclient::Headers headers;  // Location, for a redirect
  };
  struct Seen {
    std::string path;
    std::string user_agent;
    std::optional<std::string> accept;
  };

  ScriptedHttp() {
    serving_.server->set_fallback([this](httpserver::Context& c) { serve(c); });
    serving_.start();
  }

  void answer(const std::string& path, Answer a) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(a);
  }
  void redirect(const std::string& path, int status, const std::string& location) {
    answer(path, {.status = status, .content_type = "text/html", .headers = {{"Location", location}}});
  }

  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const Seen& s : seen()) out.push_back(s.path);
    return out;
  }
  std::string url(std::string_view path = "") const { return serving_.url(path); }

 private:
  void serve(httpserver::Context& c) {
    std::optional<Answer> a;
    {
      std::lock_guard lock(mu_);
      seen_.push_back({.path = c.path(),
                       .user_agent = c.header("User-Agent"),
                       .accept = c.has_header("Accept") ? std::optional(c.header("Accept")) : std::nullopt});
      if (auto it = answers_.find(c.path()); it != answers_.end()) a = it->second;
    }
    if (!a) return c.data(404, "text/plain", "not found");
    for (const auto& [name, value] : a->headers) c.set_header(name, value);
    c.data(a->status, a->content_type, a->body);
  }

  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<Seen> seen_;
  httpserver::testing::Serving serving_;  // last: it stops before the table goes
};

}  // namespace tessarune::testing
