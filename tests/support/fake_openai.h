// A scripted fake OpenAI-compatible endpoint on 127.0.0.1 for tests.
//
// Replies are queued in order; each request takes the next one, whatever its route (an empty queue
// answers 500 "fake: no scripted reply"). Every request is recorded as it arrives, before any delay.
//
//   FakeOpenAI fake;
//   fake.push(chat_reply("hello"));
//   fake.push(stream_reply({content_chunk("he"), content_chunk("llo"), finish_chunk("stop")}));
//   ... point the client at fake.base_url() ...
//   EXPECT_EQ(fake.requests()[0].json()["model"], "m");
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/plain_http/plain_http.h"

namespace tessarune::testing {

struct FakeReply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;                                // the answer, unless events are given
  std::optional<std::vector<std::string>> events;  // a server-sent event stream: one "data:" each
  std::chrono::milliseconds delay{0};              // before the status line
  std::chrono::milliseconds event_gap{0};          // between events
  bool hold_open = false;  // after the events, keep the stream open until the client leaves
  std::vector<std::pair<std::string, std::string>> headers;  // further answer headers ("Location")
  std::chrono::milliseconds comment_gap{1000};  // between the keep-alive comments of a held stream
};

// A chat completion with this assistant text.
FakeReply chat_reply(const std::string& content, const std::string& finish_reason = "stop");
// A chat completion whose message is this JSON object (for tool calls, reasoning, usage...).
FakeReply chat_message_reply(nlohmann::json message, const std::string& finish_reason = "stop",
                             nlohmann::json usage = nullptr);
// A stream of these chunks, then "[DONE]".
FakeReply stream_reply(const std::vector<nlohmann::json>& chunks);
// An error answer with an OpenAI error object; code may be text, a number or null.
FakeReply error_reply(int status, const std::string& message, const std::string& type = "",
                      nlohmann::json code = nullptr);
// An answer with this status and no body at all.
FakeReply empty_reply(int status);
// An answer with this status, body and content type.
FakeReply body_reply(int status, std::string body, std::string content_type = "text/plain");
// A redirect to location.
FakeReply redirect_reply(int status, std::string location);
// An embeddings answer listing the vectors in the order given, with their indexes.
FakeReply embeddings_reply(const std::vector<std::vector<double>>& vectors);

// Stream chunks ("chat.completion.chunk") with one choice whose delta is given.
nlohmann::json delta_chunk(nlohmann::json delta, nlohmann::json finish_reason = nullptr);
nlohmann::json content_chunk(const std::string& text);
nlohmann::json reasoning_chunk(const std::string& text);
// A tool-call fragment: id and name only in the first fragment of a call, as endpoints send them.
nlohmann::json tool_call_chunk(int index, const std::string& id, const std::string& name,
                               const std::string& arguments);
nlohmann::json finish_chunk(const std::string& reason);
// A chunk with no choices and the usage counts, as endpoints send last.
nlohmann::json usage_chunk(int prompt_tokens, int completion_tokens);

struct ReceivedRequest {
  std::string method;
  std::string target;  // as the request line has it: a proxy gets the absolute URI
  std::string path;
  std::string query;                                // raw, without "?"
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  int remote_port = 0;                       // the client's end of the connection
  std::chrono::steady_clock::time_point at;  // when it arrived

  nlohmann::json json() const;                        // the body parsed; null when it is not JSON
  std::string header(const std::string& name) const;  // "" when absent
};

class FakeOpenAI {
 public:
  FakeOpenAI();
  ~FakeOpenAI();
  FakeOpenAI(const FakeOpenAI&) = delete;
  FakeOpenAI& operator=(const FakeOpenAI&) = delete;

  int port() const { return port_; }
  std::string url() const;       // http://127.0.0.1:<port>
  std::string base_url() const;  // url() + "/v1"

  void push(FakeReply reply);
  std::vector<ReceivedRequest> requests() const;
  // Requests whose stream the client left before the end (hold_open replies included).
  int abandoned_streams() const { return abandoned_.load(); }
  // Event streams being served now; one the client left counts until a write to it fails.
  int open_streams() const { return open_.load(); }

 private:
  void serve(FakeReply reply, PlainReply& out);
  bool pause(std::chrono::milliseconds d) const;  // false when the server is stopping

  std::unique_ptr<PlainHttpServer> server_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> abandoned_{0};
  std::atomic<int> open_{0};
  mutable std::mutex mu_;
  std::deque<FakeReply> replies_;
  std::vector<ReceivedRequest> received_;
};

}  // namespace tessarune::testing
