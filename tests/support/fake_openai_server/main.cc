// The fake OpenAI-compatible endpoint of tests/support as a program.
//
// On start it prints {"port": N} on a line of its own. Then it reads one JSON command a line on
// standard input and answers each with one JSON line:
//   {"push": {reply}}  queues a reply; answers {"ok": true}
//     reply: "status", "content_type", "body", "events" (list of "data:" payloads, "[DONE]"
//     included by the caller), "delay_ms", "event_gap_ms", "hold_open"; or, in place of body and
//     events, "stream": a streamed chat answer made of "reasoning" and "content" (lists of
//     pieces), "tool_calls" (list of {"id", "name", "arguments"}) and "usage" ([prompt,
//     completion]), finished with "tool_calls" when it has calls, else "stop"
//   {"requests": true} answers {"requests": [{"method", "path", "query", "body", "authorization"}, ...]}
// It exits when its standard input closes.
#include <chrono>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/fake_openai.h"

namespace {

using nlohmann::json;
using tessarune::testing::FakeReply;

FakeReply streamOf(const json& s) {
  using namespace tessarune::testing;
  std::vector<json> chunks;
  for (const auto& piece : s.value("reasoning", json::array())) chunks.push_back(reasoning_chunk(piece));
  for (const auto& piece : s.value("content", json::array())) chunks.push_back(content_chunk(piece));
  const json calls = s.value("tool_calls", json::array());
  for (size_t i = 0; i < calls.size(); ++i) {
    chunks.push_back(tool_call_chunk(static_cast<int>(i), calls[i].at("id"), calls[i].at("name"),
                                     calls[i].at("arguments")));
  }
  chunks.push_back(finish_chunk(calls.empty() ? "stop" : "tool_calls"));
  if (s.contains("usage")) chunks.push_back(usage_chunk(s.at("usage").at(0), s.at("usage").at(1)));
  return stream_reply(chunks);
}

FakeReply replyOf(const json& j) {
  FakeReply r = j.contains("stream") ? streamOf(j.at("stream")) : FakeReply{};
  r.status = j.value("status", 200);
  if (j.contains("content_type")) r.content_type = j.at("content_type");
  if (j.contains("body")) r.body = j.at("body");
  if (j.contains("events")) r.events = j.at("events").get<std::vector<std::string>>();
  r.delay = std::chrono::milliseconds(j.value("delay_ms", 0));
  r.event_gap = std::chrono::milliseconds(j.value("event_gap_ms", 0));
  r.hold_open = j.value("hold_open", false);
  return r;
}

json requestsOf(const tessarune::testing::FakeOpenAI& fake) {
  json out = json::array();
  for (const auto& r : fake.requests())
    out.push_back({{"method", r.method},
                   {"path", r.path},
                   {"query", r.query},
                   {"body", r.body},
                   {"authorization", r.header("authorization")}});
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
