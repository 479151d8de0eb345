// Running an agent on a producer thread of its own, with its events read through an iterator.
//
// The run's last event is an error event when it failed (cancelled: an error that `is`
// ErrCanceled); a completed run ends without one. Read the events to their end, or close them,
// before wait(): a run blocks on its last event until it is read or the iterator is closed.
#pragma once

#include <memory>
#include <optional>

#include "framework/agent.h"

namespace tessarune::framework {

struct RunOutcome {
  enum class Kind { completed, failed };
  Kind kind = Kind::completed;
  std::optional<Error> error;
};

class RunHandle {
 public:
  RunHandle(RunHandle&&) noexcept;
  RunHandle& operator=(RunHandle&&) = delete;
  // Closes the events, cancels the run and waits for its thread.
  ~RunHandle();

  AgentEventIterator& events();
  // After the run's thread ended, its last event produced.
  RunOutcome wait();
  void cancel(Error cause);

 private:
  friend RunHandle start_run(const Context&, std::shared_ptr<const Agent>, AgentInput);
  struct State;
  explicit RunHandle(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

RunHandle start_run(const Context& ctx, std::shared_ptr<const Agent> agent, AgentInput input);

}  // namespace tessarune::framework
