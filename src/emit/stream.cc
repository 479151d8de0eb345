// A streamed message: run events as its chunks arrive, then the one message to keep.
//
// Per stream the text block and the reasoning block are never open together: opening one closes
// the other, a new tool call closes both, and the end closes both. Every block a stream opened is
// closed however the stream ends, so a run's last event never leaves one open. A stream that fails
// publishes no run error of its own: the run's own error follows, once, as its last event (a
// cancelled or failed model call), or its tool reports it (a sub-agent's).
#include <map>

#include "base/ids.h"
#include "emit/deriver.h"
#include "message/message.h"

namespace tessarune::emit::detail {
namespace {

using contract::RunEventKind;

int64_t now_ms() {
  return Time::now().unix_nanos() / 1'000'000;
}

class StreamState {
 public:
  StreamState(const Publisher& out, const Origin& origin, const std::string& role)
      : out_(out), origin_(origin), role_(shown_role(role)), id_(new_uuid()) {}

  fw::MessagePtr render(fw::MessageStream& stream) {
    while (true) {
      Result<std::optional<fw::MessagePtr>> item = stream.recv();
      if (!item) {
        const Error& err = item.error();
        if (helpers::IsModelRetryInProgress(err)) {
          close_blocks();
          out_.model_retry(err, "");
          return nullptr;  // the retried reply comes as a stream of its own
        }
        if (!is(err, ErrCanceled)) out_.log().error("[emit] stream recv failed", {{"err", err}});
        break;
      }
      if (!*item) break;
      if (**item) consume(std::move(**item));
    }
    return finish();
  }

 private:
  struct OpenCall {
    std::string id;           // the id events use
    std::string external_id;  // the last non-empty id the model sent
    std::string name;
    std::string args;
  };

  void consume(fw::MessagePtr chunk) {
    for (const fw::ToolCall& call : chunk->tool_calls) on_call(call);
    if (std::string reasoning = message::AssistantDeltaReasoning(chunk); !reasoning.empty()) {
      on_reasoning(reasoning);
    } else {
      on_text(message::AssistantDeltaText(chunk));
    }
    chunks_.push_back(std::move(chunk));
  }

  void on_call(const fw::ToolCall& call) {
    const int index = call.index.value_or(0);
    auto [it, fresh] = calls_.try_emplace(index);
    OpenCall& open = it->second;
    if (fresh) {
      open.id = call.id.empty() ? id_ + ":tc" + std::to_string(index) : call.id;
      open.name = call.function.name;
      order_.push_back(index);
      close_reasoning();
      close_text();
      opened_ = true;
      out_.publish({.Kind = RunEventKind::tool_call_start,
                    .MsgID = id_,
                    .ToolID = open.id,
                    .ToolName = open.name,
                    .Sub = origin_.sub});
    }
    if (open.name.empty()) open.name = call.function.name;
    if (!call.id.empty()) open.external_id = call.id;
    if (!call.function.arguments.empty()) {
      out_.publish({.Kind = RunEventKind::tool_call_args,
                    .Text = call.function.arguments,
                    .ToolID = open.id,
                    .Sub = origin_.sub});
      open.args += call.function.arguments;
    }
  }

  void on_reasoning(const std::string& delta) {
    if (!reasoning_open_) {
      close_text();
      opened_ = true;
      if (!reasoning_start_) reasoning_start_ = now_ms();
      out_.publish({.Kind = RunEventKind::reasoning_start, .MsgID = id_});
      reasoning_open_ = true;
    }
    out_.publish({.Kind = RunEventKind::reasoning_delta, .MsgID = id_, .Text = delta});
  }

  void on_text(const std::string& delta) {
    if (delta.empty()) return;
    if (!text_open_) {
      close_reasoning();
      out_.publish({.Kind = RunEventKind::text_start, .MsgID = id_, .Role = role_, .Owner = origin_.agent});
      text_open_ = text_seen_ = opened_ = true;
    }
    text_ += delta;
    out_.publish({.Kind = RunEventKind::text_delta, .MsgID = id_, .Text = delta, .Sub = origin_.sub});
  }

  void close_text() {
    if (!text_open_) return;
    text_open_ = false;
    out_.publish({.Kind = RunEventKind::text_end, .MsgID = id_});
  }

  void close_reasoning() {
    if (!reasoning_open_) return;
    reasoning_open_ = false;
    reasoning_end_ = now_ms();
    out_.publish({.Kind = RunEventKind::reasoning_end, .MsgID = id_});
  }

  // Closes the reasoning and text blocks and ends every open call.
  void close_blocks() {
    close_reasoning();
    close_text();
    for (int index : order_) {
      out_.publish({.Kind = RunEventKind::tool_call_end, .ToolID = calls_[index].id, .Sub = origin_.sub});
    }
  }

  fw::MessagePtr finish() {
    close_blocks();
    if (opened_ && !text_seen_) {
      out_.publish(
          {.Kind = RunEventKind::message_announce, .MsgID = id_, .Role = role_, .Owner = origin_.agent});
    }
    fw::MessagePtr m = message();
    if (!m) return nullptr;
    if (reasoning_start_ && reasoning_end_) message::StampReasoningMs(m, *reasoning_end_ - *reasoning_start_);
    message::StampMessageID(m, id_);
    return m;
  }

  // The chunks joined; rebuilt from what was buffered when they cannot be joined or hold nothing.
  fw::MessagePtr message() const {
    if (chunks_.empty()) return nullptr;
    if (Result<fw::MessagePtr> joined = message::ConcatChunks(chunks_);
        joined && message::HasContent(*joined)) {
      return *joined;
    }
    std::vector<message::ToolCall> calls;
    for (int index : order_) {
      const OpenCall& open = calls_.at(index);
      calls.push_back({.ID = open.external_id.empty() ? open.id : open.external_id,
                       .Name = open.name,
                       .Args = open.args,
                       .Index = index});
    }
    return message::NewAssistant(text_, calls);
  }

  const Publisher& out_;
  const Origin& origin_;
  const std::string role_;  // as shown
  const std::string id_;    // the stream's message id
  bool text_open_ = false, reasoning_open_ = false, text_seen_ = false, opened_ = false;
  std::string text_;
  std::vector<fw::MessagePtr> chunks_;
  std::map<int, OpenCall> calls_;                           // by index
  std::vector<int> order_;                                  // the indexes as they first appeared
  std::optional<int64_t> reasoning_start_, reasoning_end_;  // Unix milliseconds
};

}  // namespace

fw::MessagePtr render_stream(const Publisher& out, const Origin& origin, const std::string& role,
                             fw::MessageStream& stream) {
  return StreamState(out, origin, role).render(stream);
}

}  // namespace tessarune::emit::detail
