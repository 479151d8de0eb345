// Running an agent on a producer thread of its own, with its events read through an iterator.
//
// The run's last event is an error event when it failed (cancelled: an error that `is`
// ErrCanceled) and an action event listing its interrupts when it stopped on them; a completed run
// ends without one. Read the events to their end, or close them, before wait(): a run blocks on its
// last event until it is read or the iterator is closed.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "framework/agent.h"

namespace tessarune::framework {

struct RunOutcome {
  enum class Kind { completed, failed, interrupted };
  Kind kind = Kind::completed;
  std::optional<Error> error;
  std::vector<InterruptContext> interrupts;  // of an interrupted run
  json::Ordered run_state;                   // of an interrupted run: what Runner::resume takes
};

class RunHandle;

namespace detail {
// What a starter runs on the producer thread, and how it settles the result (a checkpoint to store
// or to drop) before the run's last event.
struct RunJob {
  std::shared_ptr<const Agent> agent;
  std::function<RunResult(const Agent&, const Context&, const AgentEventEmitter&)> body;
  std::function<RunOutcome(const Context&, RunResult)> settle;
};
RunHandle start_job(const Context& ctx, RunJob job);
// The outcome of a result as it stands: completed, failed, or interrupted with its interrupts.
RunOutcome outcome_of(const RunResult& result);
}  // namespace detail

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
  friend RunHandle detail::start_job(const Context&, detail::RunJob);
  struct State;
  explicit RunHandle(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// A run without a checkpoint store (runner.h has the one with).
RunHandle start_run(const Context& ctx, std::shared_ptr<const Agent> agent, AgentInput input);

}  // namespace tessarune::framework
