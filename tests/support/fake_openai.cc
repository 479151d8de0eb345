/*
 * Builds OpenAI-style JSON answers and serves them over a local HTTP server in the order they were
 * pushed. The handler set up in the constructor records each request and takes its reply under one
 * lock, then serve writes it, either as one body or as a paced event stream. Pauses go through
 * pause, which gives up when the destructor raises the stopping flag. The open and abandoned
 * counters are atomics, so tests can poll them while streams run.
 */
#include "support/fake_openai.h"

#include <cctype>
#include <stdexcept>

namespace tessarune::testing {
namespace {

using nlohmann::json;

json chunk_envelope(json choices) {
  return {{"id", "chatcmpl-fake"},
          {"object", "chat.completion.chunk"},
          {"created", 1700000000},
          {"model", "fake-model"},
          {"choices", std::move(choices)}};
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

FakeReply chat_message_reply(json message, const std::string& finish_reason, json usage) {
  json answer = {
      {"id", "chatcmpl-fake"},
      {"object", "chat.completion"},
      {"created", 1700000000},
      {"model", "fake-model"},
      {"choices",
       json::array({{{"index", 0}, {"message", std::move(message)}, {"finish_reason", finish_reason}}})}};
  // A null usage leaves the key out altogether instead of sending it as null.
  if (!usage.is_null()) answer["usage"] = std::move(usage);
  FakeReply r;
  r.body = answer.dump();
  return r;
}

FakeReply chat_reply(const std::string& content, const std::string& finish_reason) {
  return chat_message_reply({{"role", "assistant"}, {"content", content}}, finish_reason);
}

FakeReply stream_reply(const std::vector<json>& chunks) {
  FakeReply r;
  r.content_type = "text/event-stream";
  // Engages the optional even when chunks is empty, because serve chooses streaming by its
  // presence; such a reply sends just "[DONE]".
  r.events.emplace();
  for (const auto& c : chunks) r.events->push_back(c.dump());
  r.events->push_back("[DONE]");
  return r;
}

FakeReply error_reply(int status, const std::string& message, const std::string& type, json code) {
  FakeReply r;
  r.status = status;
  r.body =
      json{{"error", {{"message", message}, {"type", type}, {"param", nullptr}, {"code", std::move(code)}}}}
          .dump();
  return r;
}

FakeReply empty_reply(int status) {
  FakeReply r;
  r.status = status;
  // Clears the JSON default; serve leaves out the Content-Type header when this is empty.
  r.content_type = "";
  return r;
}

FakeReply body_reply(int status, std::string body, std::string content_type) {
  FakeReply r;
  r.status = status;
  r.content_type = std::move(content_type);
  r.body = std::move(body);
  return r;
}

FakeReply redirect_reply(int status, std::string location) {
  FakeReply r = body_reply(status, "");
  r.headers = {{"Location", std::move(location)}};
  return r;
}

FakeReply embeddings_reply(const std::vector<std::vector<double>>& vectors) {
  json data = json::array();
  for (size_t i = 0; i < vectors.size(); ++i) {
    data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", vectors[i]}});
  }
  FakeReply r;
  r.body = json{{"object", "list"}, {"data", std::move(data)}, {"model", "fake-embed"}}.dump();
  return r;
}

json delta_chunk(json delta, json finish_reason) {
  return chunk_envelope(json::array(
      {{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish_reason)}}}));
}

json content_chunk(const std::string& text) {
  return delta_chunk({{"role", "assistant"}, {"content", text}});
}

json reasoning_chunk(const std::string& text) {
  return delta_chunk({{"role", "assistant"}, {"reasoning_content", text}});
}

json tool_call_chunk(int index, const std::string& id, const std::string& name,
                     const std::string& arguments) {
  json call = {{"index", index}, {"function", {{"arguments", arguments}}}};
  // Later fragments pass an empty id and name, so they carry just the index and more argument
  // text, and the index ties them to their call.
  if (!id.empty()) {
    call["id"] = id;
    call["type"] = "function";
  }
  if (!name.empty()) call["function"]["name"] = name;
  return delta_chunk({{"tool_calls", json::array({call})}});
}

json finish_chunk(const std::string& reason) {
  return delta_chunk(json::object(), reason);
}

json usage_chunk(int prompt_tokens, int completion_tokens) {
  json c = chunk_envelope(json::array());
  // The total is computed here: 5 prompt and 2 completion tokens give 7.
  c["usage"] = {{"prompt_tokens", prompt_tokens},
                {"completion_tokens", completion_tokens},
                {"total_tokens", prompt_tokens + completion_tokens}};
  return c;
}

json ReceivedRequest::json() const {
  // Parses with exceptions off, so a malformed body gives a discarded value instead of throwing in
  // the test.
  return nlohmann::json::parse(body, nullptr, false);
}

std::string ReceivedRequest::header(const std::string& name) const {
  // The handler stored names in lower case, so lowering the asked name makes the lookup ignore
  // case.
  const auto it = headers.find(lower(name));
  return it == headers.end() ? std::string() : it->second;
}

FakeOpenAI::FakeOpenAI() {
  const auto handler = [this](const PlainRequest& preq, PlainReply& out) {
    ReceivedRequest req;
    req.at = std::chrono::steady_clock::now();
    req.method = preq.method;
    req.target = preq.target;
    req.path = preq.path;
    req.query = preq.query;
    for (const auto& [k, v] : preq.headers) req.headers.emplace(lower(k), v);
    req.body = preq.body;
    req.remote_port = preq.remote_port;
    FakeReply reply;
    {
      // Recording and taking the reply share one lock, so with replies queued in advance the nth
      // recorded request got the nth reply even when requests arrive together.
      std::lock_guard lock(mu_);
      received_.push_back(req);
      if (replies_.empty()) {
        reply = error_reply(500, "fake: no scripted reply", "server_error");
      } else {
        reply = std::move(replies_.front());
        replies_.pop_front();
      }
    }
    // Called with the lock released: a delayed or held-open reply must not block push, requests or
    // other requests being served.
    serve(std::move(reply), out);
  };
  // Port 0 lets the system pick a free port, so several fakes can run side by side; the port is
  // read back afterwards.
  server_ = std::make_unique<PlainHttpServer>("127.0.0.1", 0, handler);
  port_ = server_->port();
  if (port_ <= 0) throw std::runtime_error("fake openai: cannot bind 127.0.0.1: " + server_->error());
}

FakeOpenAI::~FakeOpenAI() {
  // Must come before stop(), so that replies waiting in pause give up at their next check instead
  // of sleeping out their delay or holding a stream open.
  stopping_ = true;
  server_->stop();
}

std::string FakeOpenAI::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}
std::string FakeOpenAI::base_url() const {
  return url() + "/v1";
}

void FakeOpenAI::push(FakeReply reply) {
  std::lock_guard lock(mu_);
  replies_.push_back(std::move(reply));
}

std::vector<ReceivedRequest> FakeOpenAI::requests() const {
  std::lock_guard lock(mu_);
  return received_;
}

bool FakeOpenAI::pause(std::chrono::milliseconds d) const {
  // Sleeps in steps of 5 ms to notice stopping soon. A zero duration skips the loop and just
  // reports whether the server is still running.
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    if (stopping_) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return !stopping_;
}

void FakeOpenAI::serve(FakeReply reply, PlainReply& out) {
  // When stopping during the delay, nothing is sent and neither counter changes.
  if (!pause(reply.delay)) return;
  PlainHeaders headers = reply.headers;
  if (!reply.content_type.empty()) headers.emplace_back("Content-Type", reply.content_type);
  if (!reply.events) {
    out.send(reply.status, headers, reply.body);
    return;
  }
  ++open_;
  // Returns false only when a write fails, which counts as abandoned. A stream cut short because
  // the server is stopping returns true and is not counted.
  const auto stream = [&] {
    if (!out.begin(reply.status, headers)) return false;
    for (size_t i = 0; i < reply.events->size(); ++i) {
      // The gap falls between events only: three events wait twice, and the first goes out right
      // after the headers.
      if (i > 0 && !pause(reply.event_gap)) return true;
      // The blank line ends one server-sent event, so a client can act on it before the next
      // arrives.
      if (!out.chunk("data: " + (*reply.events)[i] + "\n\n")) return false;
    }
    while (reply.hold_open) {
      // Quiet for long stretches, so a client must end a transfer without waiting for data.
      if (!pause(reply.comment_gap)) return true;
      // A comment line: harmless to the client, and fails once the client has left.
      if (!out.chunk(":\n")) return false;
    }
    return out.end();
  };
  // Raised before open_ drops, so a test that waits for its stream to leave open_streams() then
  // finds it already counted as abandoned.
  if (!stream()) ++abandoned_;
  --open_;
}

}  // namespace tessarune::testing
