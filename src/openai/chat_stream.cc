// The streamed call: one pump thread per stream reads the event stream and hands on one chunk per
// event. It ends at "[DONE]", at the end of the body, on an error (handed on as the last item), when
// the call's Context ends, or when the reader has left (which ends the transfer at once).
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "base/workers.h"
#include "httpclient/sse.h"
#include "openai/chat.h"

namespace tessarune::openai {
namespace {

using framework::MessagePtr;
using Json = nlohmann::json;

constexpr size_t kStreamRoom = 16;
constexpr size_t kDetailBytes = 400;  // of a body quoted in an error, as rejections are logged

// A chunk worth handing on: it carries text, reasoning, tool-call fragments, a finish or usage.
bool carries_something(const framework::Message& m) {
  return !m.content.empty() || !m.reasoning_content.empty() || !m.tool_calls.empty() || m.response_meta;
}

Error not_an_object(std::string_view data) {
  return errorf("openai: chat stream: a chunk is not a JSON object: {}", text::cut_utf8(data, kDetailBytes));
}

// The chunk a JSON object that is not an error carries; none when it carries nothing.
std::optional<MessagePtr> chunk_of_object(const Json& v) {
  const auto choices = v.find("choices");
  const Json choice =
      choices != v.end() && choices->is_array() && !choices->empty() && choices->front().is_object()
          ? choices->front()
          : Json();
  const auto usage = v.find("usage");
  // A chunk has a delta; a whole completion, answered to a stream request, has a message.
  const Json body = !choice.is_object() ? Json() : choice.value("delta", choice.value("message", Json()));
  MessagePtr m = detail::message_of_choice(body, choice, usage == v.end() ? Json() : *usage);
  if (!carries_something(*m)) return std::nullopt;
  return m;
}

// Turns one event's data into a chunk; sets done at "[DONE]".
Result<std::optional<MessagePtr>> chunk_of(int status, const std::string& data, bool& done) {
  if (data == "[DONE]") {
    done = true;
    return std::optional<MessagePtr>();
  }
  auto v = json::parse(data);
  if (!v || !v->is_object()) return fail(not_an_object(data));
  if (auto err = stream_error(status, *v)) return fail(*err);
  return chunk_of_object(*v);
}

void pump(int status, httpclient::BodyPtr body, StreamWriter<MessagePtr>& out) {
  std::optional<Error> failure;
  bool done = false;
  bool reader_gone = false;
  const auto on_event = [&](const httpclient::SseEvent& e) {
    auto chunk = chunk_of(status, e.data, done);
    if (!chunk) {
      failure = chunk.error();
    } else if (*chunk && !out.send(std::move(**chunk))) {
      reader_gone = true;
    }
    return !done && !failure && !reader_gone;
  };
  httpclient::SseParser parser;
  while (!done && !failure && !reader_gone) {
    auto piece = body->read();
    if (!piece) {
      failure = piece.error();
    } else if (piece->empty()) {
      parser.finish(on_event);
      break;
    } else {
      parser.feed(*piece, on_event);
    }
  }
  body.reset();  // ends the transfer before the reader sees the end
  if (failure) out.send_error(*failure);
}

}  // namespace

Result<StreamReader<MessagePtr>> ChatClient::stream(const Context& ctx, std::span<const MessagePtr> messages,
                                                    const framework::CallOptions& opts) {
  std::string body = TRY(request_body(ctx, messages, opts, true));
  // The transfer's own context: the reader leaving ends it, as cancelling does, also while the
  // server sends nothing but keep-alive comments and the pump has no event to offer.
  auto [transfer_ctx, end_transfer] = with_cancel(ctx);
  httpclient::Response resp = TRY(detail::post(cfg_.client, transfer_ctx, "/chat/completions",
                                               std::move(body), opts.extra_headers, true));
  const std::string type =
      text::to_lower(httpclient::header_value(resp.headers, "content-type").value_or(""));
  if (type.find("text/event-stream") == std::string::npos) {
    // An endpoint that answers a stream request with one JSON document: an error, or the whole answer.
    const std::string text = TRY(httpclient::read_all(*resp.body));
    auto v = json::parse(text);
    if (!v || !v->is_object()) return StreamReader<MessagePtr>::from({}, not_an_object(text));
    if (auto err = stream_error(resp.status, *v)) return fail(*err);
    std::vector<MessagePtr> chunks;
    if (auto chunk = chunk_of_object(*v)) chunks.push_back(std::move(*chunk));
    return StreamReader<MessagePtr>::from(std::move(chunks));
  }
  auto [reader, writer] = make_stream<MessagePtr>(kStreamRoom);
  writer.on_close([end = end_transfer] { end(); });
  workers::Thread([status = resp.status, b = std::move(resp.body), w = std::move(writer)]() mutable {
    try {
      pump(status, std::move(b), w);
    } catch (const std::exception& e) {
      w.send_error(errorf("openai: chat stream: {}", e.what()));
    }
  }).detach();
  return std::move(reader);
}

}  // namespace tessarune::openai
