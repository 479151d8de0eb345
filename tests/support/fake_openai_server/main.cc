// The fake OpenAI-compatible endpoint of tests/support as a program.
//
// On start it prints {"port": N} on a line of its own. Then it reads one JSON command a line on
// standard input and answers each with one JSON line:
//   {"push": {reply}}  queues a reply; answers {"ok": true}
//     reply: "status", "content_type", "body", "events" (list of "data:" payloads, "[DONE]"
//     included by the caller), "delay_ms", "event_gap_ms", "hold_open"
//   {"requests": true} answers {"requests": [{"method", "path", "query", "body"}, ...]}
// It exits when its standard input closes.
#include <chrono>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/fake_openai.h"

namespace {

using nlohmann::json;
using tessarune::testing::FakeReply;

FakeReply replyOf(const json& j) {
  FakeReply r;
  r.status = j.value("status", 200);
  r.content_type = j.value("content_type", std::string("application/json"));
  r.body = j.value("body", std::string());
  if (j.contains("events")) r.events = j.at("events").get<std::vector<std::string>>();
  r.delay = std::chrono::milliseconds(j.value("delay_ms", 0));
  r.event_gap = std::chrono::milliseconds(j.value("event_gap_ms", 0));
  r.hold_open = j.value("hold_open", false);
  return r;
}

json requestsOf(const tessarune::testing::FakeOpenAI& fake) {
  json out = json::array();
  for (const auto& r : fake.requests())
    out.push_back({{"method", r.method}, {"path", r.path}, {"query", r.query}, {"body", r.body}});
  return out;
}

}  // namespace

int main() {
  tessarune::testing::FakeOpenAI fake;
  std::cout << json{{"port", fake.port()}}.dump() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    json answer;
    try {
      json cmd = json::parse(line);
      if (cmd.contains("push")) {
        fake.push(replyOf(cmd.at("push")));
        answer = {{"ok", true}};
      } else if (cmd.contains("requests")) {
        answer = {{"requests", requestsOf(fake)}};
      } else {
        answer = {{"error", "unknown command"}};
      }
    } catch (const std::exception& e) {
      answer = {{"error", e.what()}};
    }
    std::cout << answer.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
  }
  return 0;
}
