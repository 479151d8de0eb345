// Event derivation: one turn's agent events become the run's events, and what the turn keeps.
//
// Derive reads the framework's event iterator of a turn through a pump task that fills a queue of
// 64 events, and derives on the caller's task: it publishes run events (text, reasoning, tool
// calls and results, retries, errors, compaction, context usage, interrupts) and collects the
// messages to archive, the approvals the turn stopped for, the token usage and the summary of an
// automatic compaction. Only the caller's task calls the sink.
//
// The pump outlives Derive: after the turn's end it reads the source to its end, discarding, so
// the framework never blocks on an unread iterator; on abort it closes the source at once. The
// source must outlive the pump: close and join it (Pump) before the iterator goes.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/sync.h"
#include "base/workers.h"
#include "contract/contract.h"
#include "framework/events.h"
#include "helpers/helpers.h"

namespace tessarune::emit {

// Where run events go; in the system the turn's publisher. Publish must not block.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Publish(contract::RunEvent event) = 0;
};

struct Options {
  std::string RunID;                                       // copied into every event
  std::string RootAgent;                                   // the session's agent id
  std::map<std::string, contract::AgentContext> Contexts;  // by agent id, for context usage
  std::shared_ptr<helpers::ToolFailures> ToolFailures;     // the turn's; may be null
  logging::Logger Logger;                                  // default: discards
  std::optional<Signal> Drained;                           // closed when the pump stops reading
  // Called on the deriving thread with each message as it is kept (stamped, with the message id
  // its events used), and with an automatic compaction's summary as it arrives, before the event
  // that carried it is let go: a reply kept here is kept before its tool calls run
  // (framework::with_replies_kept). Either may be empty.
  std::function<void(const framework::MessagePtr&)> OnMessage;
  std::function<void(const framework::MessagePtr&)> OnCompaction;
};

struct DeriveResult {
  std::vector<framework::MessagePtr> Messages;  // to archive, in arrival order
  std::vector<contract::PendingInterrupt> Pending;
  contract::Usage Usage;             // summed over Messages
  framework::MessagePtr Compaction;  // the summary of an automatic compaction, or null
  bool Stopped = false;              // the framework reported the turn cancelled
};

namespace detail {
struct PumpState;
struct PumpAccess;
}  // namespace detail

// The task that moves the source's events to the deriver. Destroying it closes and joins it.
class Pump {
 public:
  Pump() = default;
  Pump(Pump&&) noexcept = default;
  Pump& operator=(Pump&& other) noexcept;
  ~Pump();

  // Closes the source from any thread: the pump stops at its next read, and every producer
  // blocked on the source wakes and drops its event. Harmless once the pump stopped.
  void Close();
  // Waits until the pump stopped; from then on nothing touches the source.
  void Join();

 private:
  friend struct detail::PumpAccess;
  std::shared_ptr<detail::PumpState> state_;
  workers::Thread thread_;
};

struct Derived {
  DeriveResult result;         // filled on every way out
  std::optional<Error> error;  // none on a normal end (source exhausted, exit, interrupt)
  Pump pump;                   // may still read the source: close and join it before the source goes
};

// Derives one turn on the calling thread until its events end, an event ends the turn (an exit,
// an interrupt, an error) or abort ends. The error is the framework's when an event carried one,
// and abort's error (ErrCanceled, with its cause) on abort. A null sink skips every publish.
Derived Derive(framework::AgentEventIterator& source, Sink* sink, const Context& abort, Options options);

// The run error code of a model error, from substrings of its text tried in a fixed order (quota,
// auth, rate limit, overload, network, timeout, bad request, upstream); "model_unknown" when none
// matches or there is no error.
std::string ErrorCode(const std::optional<Error>& err);

// The token counts of every message that carries response usage, summed (cached: the prompt's).
contract::Usage SumUsage(std::span<const framework::MessagePtr> messages);

// Per agent name, the context usage of that agent's latest counted message.
std::map<std::string, contract::ContextUsage> ContextUsageOf(
    std::span<const framework::MessagePtr> messages,
    const std::map<std::string, contract::AgentContext>& contexts);

}  // namespace tessarune::emit
