// Agent events and the pipe that carries them from a run's producers to one consumer.
//
// A run emits an output event per model reply (a message, or a stream whose event goes out before
// its chunks are complete) and per tool result (role "tool"), error events for model calls that
// will be retried, and, last, an error event when it failed or an action event with its interrupts
// when it stopped on them. Events of one run keep their order.
// An emitted message belongs to the consumer: producers emit a copy and never touch it again.
// Event message streams are unbounded, so they never block their producer, and always end.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "framework/address.h"
#include "framework/interrupt.h"
#include "framework/message.h"

namespace tessarune::framework {

struct CustomizedAction {
  std::string type;  // "after_summarize"
  std::vector<MessagePtr> after_messages;
};

struct AgentAction {
  bool exit = false;
  std::vector<InterruptContext> interrupts;  // of a run that stopped on them: its leaves
  std::optional<CustomizedAction> customized;
};

struct AgentEvent {
  std::string agent_name;  // always filled by the framework
  // The run that emitted it: one agent segment for the run a turn started, more for the runs
  // nested in its tool calls (task, a skill fork). Empty when not known.
  Address address;
  std::optional<MessageVariant> output;
  std::optional<AgentAction> action;
  std::optional<Error> error;
  // Set on a reply's output event in a run that keeps its replies (with_replies_kept): the run
  // waits until every copy of the event is gone, handled or dropped, before the reply's tool calls
  // run.
  std::shared_ptr<const void> hold;
};

// A context whose runs (and the runs nested in them) keep each reply before its tool calls run:
// a consumer that stores a reply while it handles its event has it stored before any of its calls
// has an effect. The consumer must read the events while the run goes on.
Context with_replies_kept(const Context& ctx);
bool replies_kept(const Context& ctx);

inline constexpr std::size_t kEventCapacity = 32;

namespace detail {
struct EventQueue;
}

// The consumer's end. Destroying it closes it.
class AgentEventIterator {
 public:
  AgentEventIterator() = default;
  AgentEventIterator(AgentEventIterator&&) noexcept = default;
  AgentEventIterator& operator=(AgentEventIterator&& other) noexcept;
  ~AgentEventIterator() { close(); }

  // Blocks for the next event; nullopt once the producers finished and everything was read, or
  // once the iterator was closed.
  std::optional<AgentEvent> next();
  // From any thread, at any time, more than once: wakes a blocked next() and every blocked emit;
  // later emits drop their events. It does not stop the run.
  void close();

 private:
  friend std::pair<AgentEventIterator, class AgentEventEmitter> make_event_pipe(std::size_t capacity);
  explicit AgentEventIterator(std::shared_ptr<detail::EventQueue> q) : q_(std::move(q)) {}
  std::shared_ptr<detail::EventQueue> q_;
};

// The producers' end; copies share it, and the pipe finishes when the last copy goes. A default
// emitter drops every event.
class AgentEventEmitter {
 public:
  AgentEventEmitter() = default;

  // Blocks while the pipe is full; false (the event dropped) once the consumer closed or ctx ended.
  bool emit(const Context& ctx, AgentEvent event) const;
  // The same, waiting on no context: for a run's last event.
  bool emit(AgentEvent event) const;
  // No more events: the consumer reads what is queued, then the end.
  void finish() const;

 private:
  friend std::pair<AgentEventIterator, AgentEventEmitter> make_event_pipe(std::size_t capacity);
  struct Producer;
  explicit AgentEventEmitter(std::shared_ptr<Producer> p) : p_(std::move(p)) {}
  std::shared_ptr<Producer> p_;
};

std::pair<AgentEventIterator, AgentEventEmitter> make_event_pipe(std::size_t capacity = kEventCapacity);

}  // namespace tessarune::framework
