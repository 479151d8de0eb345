/*
 * Turns run events into AG-UI events and writes each as one JSON line. A single Renderer serves
 * both streams: a run stream goes through run_event and ends with finish, which picks the closing
 * event from the state kept so far, while a session stream goes through session_event and has no
 * closing event. RenderStream and RenderSession are blocking loops over the same classes that a
 * callback-driven caller feeds itself. Nothing here locks, so calls on one renderer must not
 * overlap.
 */
#include "transport/render.h"

#include <chrono>
#include <optional>
#include <vector>

#include "agui/agui.h"
#include "base/ids.h"
#include "base/json_record.h"

namespace tessarune::transport {

const Error ErrRunFailed("the run failed");

namespace {

using contract::RunEvent;
using Kind = contract::RunEventKind;

// Converting to UTC first puts the timestamps in one zone, whatever zone the Time was in.
std::string time_text(const Time& t) {
  return t.utc().rfc3339();
}

json::Ordered context_usage_value(const contract::ContextUsage& u) {
  return json::Ordered{{"agent", u.Agent},
                       {"provider", u.Provider},
                       {"model", u.Model},
                       {"used_tokens", u.UsedTokens},
                       {"context_window", u.ContextWindow},
                       {"summarize_at", u.SummarizeAt},
                       {"updated_at", time_text(u.UpdatedAt)}};
}

json::Ordered approval_pending_value(const contract::PendingInterrupt& p, std::string_view run_id) {
  json::Ordered v{{"interrupt_id", p.InterruptID}, {"reason", "tool_call"}, {"run_id", run_id}};
  if (!p.Detail) return v;
  const contract::InterruptDetail& d = *p.Detail;
  v["message"] = d.Message;
  v["tool_call_id"] = d.ToolCallID;
  v["tool_name"] = d.ToolName;
  v["requested_by_agent"] = d.RequestedByAgent;
  v["subagent_run_id"] = d.SubagentRunID;
  // Empty arguments and an unset creation time leave their keys out, while the string fields above
  // are sent even when empty.
  if (!d.Arguments.empty()) v["arguments"] = contract::shown_arguments(d.Arguments);
  if (!d.CreatedAt.is_zero()) v["created_at"] = time_text(d.CreatedAt);
  return v;
}

agui::Interrupt interrupt_of(const contract::Interrupt& in) {
  return agui::Interrupt{in.ID, in.Reason, in.Message, in.Metadata, in.SubagentRunID};
}

class Renderer {
 public:
  Renderer(Writer& w, std::string thread_id, std::string run_id)
      : w_(w), thread_id_(std::move(thread_id)), run_id_(std::move(run_id)) {}

  // A failed write sets failed_ but is not recorded in first_error_, so result() does not report
  // it. The flag has to stay set because an SSEStream fails only the write that breaks it and
  // reports success afterwards.
  void emit(const agui::Event& e) {
    if (failed_) return;
    // The line feed completes the event: an SSEStream would hold the text back without it.
    if (!w_.Write(json::encode(e.to_json()) + "\n")) failed_ = true;
  }
  void note(const Error& err) {
    if (!first_error_) first_error_ = err;
  }

  // The events of kinds 16 and 17, which both kinds of stream send.
  bool announcement(const RunEvent& ev) {
    if (ev.Kind == Kind::approval_resolved) {
      emit(agui::Custom("approval_resolved", json::Ordered{{"interrupt_id", ev.InterruptID},
                                                           {"approved", ev.Approved},
                                                           {"reason", ev.Reason},
                                                           {"run_id", ev.RunID}}));
      return true;
    }
    if (ev.Kind == Kind::run_started) {
      emit(agui::Custom("run_started",
                        json::Ordered{{"run_id", ev.RunID}, {"kind", contract::String(ev.TurnKind)}}));
      return true;
    }
    return false;
  }

  void run_event(const RunEvent& ev);
  void finish(const std::function<bool()>& truncated);
  void session_event(const RunEvent& ev);

  Result<void> result() const {
    if (first_error_) return fail(*first_error_);
    return ok();
  }

 private:
  // Held by reference, so the writer must outlive the renderer.
  Writer& w_;
  const std::string thread_id_;
  const std::string run_id_;
  bool failed_ = false;
  bool ended_ = false;
  std::optional<Error> first_error_;
  std::vector<agui::Interrupt> interrupts_;
};

void Renderer::run_event(const RunEvent& ev) {
  if (ended_) return;  // a RUN_ERROR ends the run: nothing follows it
  switch (ev.Kind) {
    case Kind::text_start:
      return emit(agui::TextMessageStart(ev.MsgID, ev.Role, ev.Owner));
    case Kind::text_delta:
      return emit(agui::TextMessageContent(ev.MsgID, ev.Text, ev.Sub));
    case Kind::text_end:
      return emit(agui::TextMessageEnd(ev.MsgID));
    case Kind::reasoning_start:
      // The reasoning block and the message inside it open under one id; reasoning_end closes them
      // in the reverse order.
      emit(agui::ReasoningStart(ev.MsgID));
      return emit(agui::ReasoningMessageStart(ev.MsgID));
    case Kind::reasoning_delta:
      return emit(agui::ReasoningMessageContent(ev.MsgID, ev.Text));
    case Kind::reasoning_end:
      emit(agui::ReasoningMessageEnd(ev.MsgID));
      return emit(agui::ReasoningEnd(ev.MsgID));
    case Kind::tool_call_start:
      return emit(agui::ToolCallStart(ev.ToolID, ev.ToolName, ev.MsgID, ev.Sub));
    case Kind::tool_call_args:
      return emit(agui::ToolCallArgs(ev.ToolID, ev.Text, ev.Sub));
    case Kind::tool_call_end:
      return emit(agui::ToolCallEnd(ev.ToolID, ev.Sub));
    case Kind::tool_result:
      return emit(agui::ToolCallResult(ev.MsgID.empty() ? new_uuid() : ev.MsgID,
                                       ev.ToolID.empty() ? new_uuid() : ev.ToolID, ev.Text, ev.Sub));
    case Kind::tool_failed: {
      json::Ordered v{{"tool_call_id", ev.ToolID}, {"error", ev.Text}};
      json::put_nonempty(v, "tool_name", ev.ToolName);
      return emit(agui::Custom("tool_failed", std::move(v)));
    }
    case Kind::message_announce:
      emit(agui::TextMessageStart(ev.MsgID, ev.Role, ev.Owner));
      return emit(agui::TextMessageEnd(ev.MsgID));
    case Kind::compaction:
      return emit(agui::Custom(
          "context_compacted",
          json::Ordered{{"agent", ev.Agent}, {"at", time_text(ev.At.is_zero() ? Time::now() : ev.At)}}));
    case Kind::context_usage:
      return emit(agui::Custom("context_usage", context_usage_value(ev.Usage)));
    case Kind::interrupt:
      // Interrupts are only collected here, possibly over several events, and go out together in
      // the closing event that finish sends.
      for (const auto& in : ev.Interrupts) interrupts_.push_back(interrupt_of(in));
      return;
    case Kind::model_retry: {
      json::Ordered v{{"message", ev.Text}};
      json::put_nonempty(v, "agent", ev.Agent);
      // The cast cuts toward zero, so a wait of 2.9 ms is sent as 2. An absent wait leaves the key
      // out.
      if (ev.Wait) v["wait_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(*ev.Wait).count();
      return emit(agui::Custom("model_retry", std::move(v)));
    }
    case Kind::run_error:
      emit(agui::RunError(ev.Code, ev.Text, run_id_));
      // Set even when the write above failed: the run still counts as failed, and finish then adds
      // no closing event.
      ended_ = true;
      return note(ErrRunFailed);
    default:
      announcement(ev);  // 16 and 17; 15 travels on the session stream only
  }
}

void Renderer::finish(const std::function<bool()>& truncated) {
  // The order of the checks decides the ending. A RUN_ERROR has already closed the run, so
  // truncated is not even asked; a truncated stream gets no closing event, since events are
  // missing from it; collected interrupts then win over success.
  if (ended_ || (truncated && truncated())) return;
  if (!interrupts_.empty()) return emit(agui::RunFinishedInterrupt(thread_id_, run_id_, interrupts_));
  if (!first_error_) emit(agui::RunFinishedSuccess(thread_id_, run_id_));
}

void Renderer::session_event(const RunEvent& ev) {
  if (announcement(ev) || ev.Kind != Kind::approval_pending) return;
  // One event with three pending interrupts becomes three "approval_pending" events. The run id
  // comes from the event because a session's renderer has an empty one.
  for (const auto& p : ev.Pending)
    emit(agui::Custom("approval_pending", approval_pending_value(p, ev.RunID)));
}

}  // namespace

struct StreamRenderer::Impl {
  Renderer r;
};

StreamRenderer::StreamRenderer(Writer& w, std::string_view thread_id, std::string run_id) {
  // Settled before the Renderer is built, so that RUN_STARTED, RUN_ERROR and RUN_FINISHED carry
  // the same id, generated or not.
  if (run_id.empty()) run_id = new_uuid();
  impl_.reset(new Impl{Renderer(w, std::string(thread_id), run_id)});
  impl_->r.emit(agui::RunStarted(thread_id, run_id));
}

// Defined here because unique_ptr can destroy an Impl only where that type is complete.
StreamRenderer::~StreamRenderer() = default;

void StreamRenderer::Feed(const RunEvent& ev) {
  impl_->r.run_event(ev);
}

Result<void> StreamRenderer::Finish(const std::function<bool()>& truncated) {
  impl_->r.finish(truncated);
  return impl_->r.result();
}

struct SessionRenderer::Impl {
  Renderer r;
};

SessionRenderer::SessionRenderer(Writer& w, std::string_view thread_id)
    : impl_(new Impl{Renderer(w, std::string(thread_id), "")}) {}

SessionRenderer::~SessionRenderer() = default;

void SessionRenderer::Feed(const RunEvent& ev) {
  impl_->r.session_event(ev);
}

Result<void> SessionRenderer::Finish() {
  return impl_->r.result();
}

// Blocks the calling thread in recv until the queue is closed. The loop keeps reading after a
// RUN_ERROR or a failed write, and the renderer drops what arrives.
Result<void> RenderStream(Writer& w, std::string_view thread_id, std::string run_id, Channel<RunEvent> queue,
                          std::function<bool()> truncated) {
  StreamRenderer r(w, thread_id, std::move(run_id));
  while (auto ev = queue.recv()) r.Feed(*ev);
  return r.Finish(truncated);
}

Result<void> RenderSession(Writer& w, std::string_view thread_id, Channel<RunEvent> queue) {
  SessionRenderer r(w, thread_id);
  while (auto ev = queue.recv()) r.Feed(*ev);
  return r.Finish();
}

}  // namespace tessarune::transport
