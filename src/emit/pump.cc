// The pump: the task that moves a turn's agent events into the deriver's queue, and reads the rest
// of them to the end once the deriver finished, so no producer waits on an unread iterator.
#include <mutex>
#include <system_error>

#include "emit/deriver.h"

namespace tessarune::emit {
namespace detail {

struct PumpState {
  PumpState(fw::AgentEventIterator& events, Context abort_ctx, Context done_ctx,
            Channel<fw::AgentEvent> events_queue, std::optional<Signal> drained_signal)
      : source(&events),
        abort(std::move(abort_ctx)),
        done(std::move(done_ctx)),
        queue(std::move(events_queue)),
        drained(std::move(drained_signal)) {}

  // Closing may come from the caller, from abort's callback and from the pump itself; the pump
  // clears source under mu before it stops, so no close reaches an iterator that is gone.
  void close_source() {
    std::lock_guard lock(mu);
    if (source != nullptr) source->close();
  }

  std::mutex mu;
  fw::AgentEventIterator* source;
  const Context abort;
  const Context done;  // ends with the deriver's main loop, or with abort
  Channel<fw::AgentEvent> queue;
  std::optional<Signal> drained;
};

struct PumpAccess {
  static Pump make(std::shared_ptr<PumpState> state, workers::Thread thread) {
    Pump p;
    p.state_ = std::move(state);
    p.thread_ = std::move(thread);
    return p;
  }
};

namespace {

void forward(PumpState& st, fw::AgentEventIterator& events) {
  while (std::optional<fw::AgentEvent> event = events.next()) {
    if (st.queue.send(st.done, std::move(*event))) continue;
    if (st.abort.done()) {
      st.close_source();  // wakes every producer blocked on the iterator
      return;
    }
    while (events.next()) {
    }
    return;
  }
}

// Everything after the last read: nothing touches the source from here on.
void stop(PumpState& st) {
  {
    std::lock_guard lock(st.mu);
    st.source = nullptr;
  }
  if (st.drained) st.drained->close();
  st.queue.close();
}

void pump(const std::shared_ptr<PumpState>& st) {
  fw::AgentEventIterator& events = *st->source;
  {
    DoneRegistration on_abort = st->abort.on_done([st] { st->close_source(); });
    forward(*st, events);
  }
  stop(*st);
}

}  // namespace

Result<Pump> start_pump(fw::AgentEventIterator& source, const Context& abort, const Context& done,
                        Channel<fw::AgentEvent> queue, std::optional<Signal> drained) {
  auto st = std::make_shared<PumpState>(source, abort, done, std::move(queue), std::move(drained));
  try {
    return PumpAccess::make(st, workers::Thread([st] { pump(st); }));
  } catch (const std::system_error& e) {
    st->close_source();
    stop(*st);
    return failf("emit: start the event pump: {}", e.what());
  }
}

}  // namespace detail

Pump& Pump::operator=(Pump&& other) noexcept {
  if (this != &other) {
    Close();
    Join();
    state_ = std::move(other.state_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Pump::~Pump() {
  Close();
  Join();
}

void Pump::Close() {
  if (state_) state_->close_source();
}

void Pump::Join() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace tessarune::emit
