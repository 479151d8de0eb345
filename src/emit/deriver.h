// What the files of one derivation share; none of it is the package's contract.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "emit/emit.h"
#include "framework/message.h"

namespace tessarune::emit::detail {

namespace fw = framework;

inline constexpr std::size_t kQueueCapacity = 64;

// Starts the pump over source. When no thread can be had, the source and drained are closed
// and the error is returned.
Result<Pump> start_pump(fw::AgentEventIterator& source, const Context& abort, const Context& done,
                        Channel<fw::AgentEvent> queue, std::optional<Signal> drained);

// Who sent an event: the agent it names (the root agent when it names none) and, when it comes
// from a nested run, that agent's name as the events' Sub.
struct Origin {
  std::string agent;
  std::string sub;
};

// Whether agent, at this run address, is a nested run (a task sub-agent, a skill fork): the
// address holds more than one agent run, or the agent is not the root. A fork of the root agent
// carries the root's name, so the address decides; an empty address leaves the name to decide.
bool is_nested(const fw::Address& address, std::string_view agent, std::string_view root_agent);

// Publishes run events of one run to the sink, or nowhere without one.
class Publisher {
 public:
  Publisher(Sink* sink, std::string run_id, logging::Logger log)
      : sink_(sink), run_id_(std::move(run_id)), log_(std::move(log)) {}

  void publish(contract::RunEvent event) const {
    if (sink_ == nullptr) return;
    event.RunID = run_id_;
    sink_->Publish(std::move(event));
  }
  // Kind 18, after the warning every retry notice gets.
  void model_retry(const Error& err, std::string agent) const;
  const logging::Logger& log() const { return log_; }

 private:
  Sink* sink_;
  std::string run_id_;
  logging::Logger log_;
};

// The role shown for a message of this role: "tool", "user", "developer" for "system", else
// "assistant".
std::string shown_role(std::string_view role);

// Publishes a finished message's reasoning, text and tool calls; the message to keep (stamped with
// its message id), or null when it holds nothing.
fw::MessagePtr emit_message(const Publisher& out, const Origin& origin, const fw::MessagePtr& m);
// Publishes a tool result (and its recorded failure, taken from failures); the tool message.
fw::MessagePtr emit_tool_result(const Publisher& out, const Origin& origin, const fw::MessageVariant& output,
                                helpers::ToolFailures* failures);
// Publishes a streamed message as its chunks arrive; the message to keep, or null (no chunk, or a
// stream that ended in a retry).
fw::MessagePtr render_stream(const Publisher& out, const Origin& origin, const std::string& role,
                             fw::MessageStream& stream);

struct Interrupts {
  std::vector<contract::Interrupt> list;
  std::vector<contract::PendingInterrupt> pending;
};
Interrupts interrupts_of(std::span<const fw::InterruptContext> contexts, const std::string& root_agent);

// The summary an automatic compaction announced, or null.
fw::MessagePtr compaction_from(const fw::CustomizedAction& action, const logging::Logger& log);

std::optional<contract::ContextUsage> context_usage_of_message(
    const fw::MessagePtr& m, const std::map<std::string, contract::AgentContext>& contexts);

}  // namespace tessarune::emit::detail
