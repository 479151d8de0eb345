// Derive: the main loop over a turn's agent events, and what each kind of event contributes.
#include "emit/deriver.h"
#include "framework/agent.h"
#include "message/message.h"

namespace tessarune::emit {
namespace {

using detail::fw::AgentEvent;
using detail::fw::MessagePtr;

// Turns the events of one turn into published run events and a DeriveResult. Derive starts the
// pump that fills the queue, then run takes events off it one at a time and handle sorts each into
// an error, a compaction, an interrupt or an output. Kept messages, pending approvals and the
// summary gather in the members until take_result moves them out, so it is called once, after run.
// Everything here runs on the thread that called Derive, so the members need no lock.
class Deriver {
 public:
  Deriver(Sink* sink, Options opts) : opts_(std::move(opts)), out_(sink, opts_.RunID, opts_.Logger) {}

  // Until the queue closes (the source ended), an event ends the turn, or abort ends.
  std::optional<Error> run(Channel<AgentEvent>& queue, const Context& abort) {
    while (true) {
      std::optional<AgentEvent> event = queue.recv(abort);
      // Tested before the event, because an empty recv may mean either a closed queue or an ended
      // abort; in the other order an abort could pass for a normal end.
      if (abort.done()) return context_error(abort);
      if (!event) return std::nullopt;
      // The outer optional says that the turn ends, the inner one whether it ends with an error:
      // an exit or interrupt gives End{} and so returns no error.
      if (std::optional<End> end = handle(*event)) return std::move(end->error);
    }
  }

  DeriveResult take_result() {
    // Summed before messages_ is moved from below.
    contract::Usage usage = SumUsage(messages_);
    return DeriveResult{.Messages = std::move(messages_),
                        .Pending = std::move(pending_),
                        .Usage = usage,
                        .Compaction = std::move(compaction_),
                        .Stopped = stopped_};
  }

 private:
  struct End {
    std::optional<Error> error;
  };

  // The order matters: an interrupt ends the turn before the event's output is looked at, while an
  // exit is tested last, so the output it came with is still published and kept.
  std::optional<End> handle(AgentEvent& event) {
    if (event.error) return on_error(*event.error, event.agent_name);
    const detail::Origin origin = origin_of(event);
    const detail::fw::AgentAction* action = event.action ? &*event.action : nullptr;
    // A nested run's compaction changes that run's context only, never the session's.
    if (action && action->customized && origin.sub.empty()) on_compaction(*action->customized);
    if (action && !action->interrupts.empty()) {
      on_interrupts(action->interrupts);
      return End{};
    }
    if (event.output) keep(on_output(origin, *event.output), origin);
    publish_context_usage();
    if (action && action->exit) return End{};
    return std::nullopt;
  }

  // A retry notice lets the derivation go on; any other error ends it.
  std::optional<End> on_error(const Error& err, const std::string& agent) {
    // A cancel is recorded in stopped_ and returned without a run_error event.
    if (is(err, ErrCanceled)) {
      stopped_ = true;
      return End{err};
    }
    if (helpers::IsModelRetryInProgress(err)) {
      out_.model_retry(err, agent);
      return std::nullopt;
    }
    out_.publish({.Kind = contract::RunEventKind::run_error,
                  .Text = err.message(),
                  .Agent = agent,
                  .Code = ErrorCode(err)});
    return End{err};
  }

  void on_compaction(const detail::fw::CustomizedAction& action) {
    MessagePtr summary = detail::compaction_from(action, out_.log());
    if (!summary) return;
    // Called before the move below empties summary. A later compaction in the same turn replaces
    // compaction_.
    if (opts_.OnCompaction) opts_.OnCompaction(summary);
    compaction_ = std::move(summary);
    out_.publish(
        {.Kind = contract::RunEventKind::compaction, .Agent = opts_.RootAgent, .At = Time::now().utc()});
  }

  void on_interrupts(std::span<const detail::fw::InterruptContext> contexts) {
    detail::Interrupts found = detail::interrupts_of(contexts, opts_.RootAgent);
    // Copied into pending_ first, since the publish below moves the same list into the event.
    pending_.insert(pending_.end(), found.pending.begin(), found.pending.end());
    out_.publish({.Kind = contract::RunEventKind::interrupt,
                  .Interrupts = std::move(found.list),
                  .Pending = std::move(found.pending)});
  }

  MessagePtr on_output(const detail::Origin& origin, const detail::fw::MessageVariant& output) {
    // Tested before streaming, so a tool result takes this path even when its variant is marked as
    // a stream.
    if (message::VariantIsToolResult(&output)) {
      return detail::emit_tool_result(out_, origin, output, opts_.ToolFailures.get());
    }
    if (output.is_streaming && output.stream) {
      return detail::render_stream(out_, origin, output.role, *output.stream);
    }
    return detail::emit_message(out_, origin, output.message);
  }

  // Stamped before it is kept, so the context usage already sees its agent.
  void keep(MessagePtr m, const detail::Origin& origin) {
    if (!m) return;
    message::Provenance{.Agent = origin.agent, .TS = Time::now(), .Subagent = !origin.sub.empty()}.Stamp(m);
    if (opts_.OnMessage) opts_.OnMessage(m);
    messages_.push_back(std::move(m));
  }

  void publish_context_usage() {
    if (messages_.empty()) return;
    if (auto usage = detail::context_usage_of_message(messages_.back(), opts_.Contexts)) {
      out_.publish({.Kind = contract::RunEventKind::context_usage, .Usage = std::move(*usage)});
    }
  }

  // With root "main", an unnamed event whose address holds one agent segment gets agent "main" and
  // an empty sub; with two agent segments it is nested and sub is "main" too.
  detail::Origin origin_of(const AgentEvent& event) const {
    const std::string agent = event.agent_name.empty() ? opts_.RootAgent : event.agent_name;
    return {agent, detail::is_nested(event.address, agent, opts_.RootAgent) ? agent : ""};
  }

  // Must stay declared before out_, whose initializer reads RunID and Logger from this member
  // after the constructor's parameter was moved from.
  Options opts_;
  detail::Publisher out_;
  std::vector<MessagePtr> messages_;
  std::vector<contract::PendingInterrupt> pending_;
  MessagePtr compaction_;
  bool stopped_ = false;
};

}  // namespace

void detail::Publisher::model_retry(const Error& err, std::string agent) const {
  // Logged here rather than by the callers, so the warning appears even when publish has no sink.
  log_.warn("[emit] model retry", {{"err", err}});
  publish({.Kind = contract::RunEventKind::model_retry,
           .Text = err.message(),
           .Agent = std::move(agent),
           .Wait = framework::retry_wait(err)});
}

Derived Derive(framework::AgentEventIterator& source, Sink* sink, const Context& abort, Options options) {
  Channel<AgentEvent> queue(detail::kQueueCapacity);
  // done ends with abort or with end_turn, whichever comes first; the pump uses it to tell that
  // nobody reads the queue any more.
  auto [done, end_turn] = with_cancel(abort);
  Derived out;
  // Drained is copied here, before options is moved into the Deriver.
  Result<Pump> pump = detail::start_pump(source, abort, done, queue, options.Drained);
  if (!pump) {
    out.error = std::move(pump).error();
    return out;
  }
  out.pump = std::move(*pump);
  Deriver deriver(sink, std::move(options));
  out.error = deriver.run(queue, abort);
  // Releases a pump blocked in send: with 64 events queued and no reader it would otherwise wait
  // on, and joining it would hang. Its failed send makes it discard the rest of the source.
  end_turn();
  out.result = deriver.take_result();
  return out;
}

}  // namespace tessarune::emit
