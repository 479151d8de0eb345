/*
 * Runs an agent on its own thread and gives the caller a handle to its events, outcome and
 * cancellation. start_run packs agent and input into a job; start_job makes a cancellable context
 * and an event pipe, and the thread passes the result of the job's body to its settle step. The
 * outcome is stored before the last event is emitted and the pipe is finished.
 */
#include "framework/run.h"
#include "base/workers.h"

#include <system_error>
#include <thread>

#include "base/text.h"
#include "framework/catching.h"

namespace tessarune::framework {

struct RunHandle::State {
  AgentEventIterator events;
  CancelFunc cancel;
  workers::Thread thread;
  RunOutcome outcome;  // written by the thread, read after joining it
};

RunHandle::RunHandle(std::unique_ptr<State> s) : s_(std::move(s)) {}
RunHandle::RunHandle(RunHandle&&) noexcept = default;

RunHandle::~RunHandle() {
  // A moved-from handle has no state and nothing to stop.
  if (!s_) return;
  // Closing and cancelling come before the join, which has no time limit, so the run is told to
  // stop before it is waited for.
  s_->events.close();
  s_->cancel();
  if (s_->thread.joinable()) s_->thread.join();
}

AgentEventIterator& RunHandle::events() {
  return s_->events;
}

// May be called again: the second call finds nothing to join and returns another copy of the
// outcome. It does not cancel the run.
RunOutcome RunHandle::wait() {
  if (s_->thread.joinable()) s_->thread.join();
  return s_->outcome;
}

void RunHandle::cancel(Error cause) {
  s_->cancel(std::move(cause));
}

namespace detail {

namespace {

// The run's own end, at the address the run had: its caller's and its agent's segment.
void emit_last(const AgentEventEmitter& emitter, const Context& ctx, const std::string& agent,
               const RunOutcome& outcome) {
  Address address;
  if (!agent.empty()) address = address_of(with_address_segment(ctx, {agent, "agent"}));
  switch (outcome.kind) {
    case RunOutcome::Kind::failed:
      emitter.emit(AgentEvent{.agent_name = agent, .address = std::move(address), .error = outcome.error});
      break;
    case RunOutcome::Kind::interrupted:
      emitter.emit(AgentEvent{.agent_name = agent,
                              .address = std::move(address),
                              .action = AgentAction{.interrupts = outcome.interrupts}});
      break;
    case RunOutcome::Kind::completed:
      break;
  }
}

}  // namespace

RunOutcome outcome_of(const RunResult& result) {
  if (!result.error) return {};
  // An interrupted run arrives as an error too, so it must be looked for before the error is taken
  // as a failure.
  if (const InterruptedRun* run = interrupted_run_of(*result.error)) {
    return {.kind = RunOutcome::Kind::interrupted, .interrupts = run->interrupts, .run_state = run->state};
  }
  return {.kind = RunOutcome::Kind::failed, .error = result.error};
}

RunHandle start_job(const Context& ctx, RunJob job) {
  auto [run_ctx, cancel] = with_cancel(ctx);
  auto [events, emitter] = make_event_pipe();
  auto s = std::make_unique<RunHandle::State>();
  s->events = std::move(events);
  s->cancel = cancel;
  // The thread writes through this raw pointer. The State is on the heap, so it stays put when the
  // handle moves, and the handle's destructor joins before freeing it.
  RunHandle::State* state = s.get();
  if (!job.agent) {
    s->outcome = {.kind = RunOutcome::Kind::failed, .error = errorf("run: no agent to run")};
    emit_last(emitter, run_ctx, "", s->outcome);
    emitter.finish();
    return RunHandle(std::move(s));
  }
  // Taken now because job is moved into the lambda below, and the catch branch still needs the
  // name.
  const std::string name = job.agent->name();
  try {
    s->thread = workers::Thread([state, run_ctx, job = std::move(job), emitter, name]() {
      auto result = call_catching("agent " + text::quote(name), [&]() -> Result<RunResult> {
        return job.body(*job.agent, run_ctx, emitter);
      });
      // A failed or throwing body becomes a result with an error, so settle sees failures as well
      // as successes. If settle itself fails, its error becomes the outcome.
      RunResult settled = result ? std::move(*result) : RunResult{.error = result.error()};
      auto outcome = call_catching("agent " + text::quote(name), [&]() -> Result<RunOutcome> {
        return job.settle(run_ctx, std::move(settled));
      });
      state->outcome = outcome ? std::move(*outcome)
                               : RunOutcome{.kind = RunOutcome::Kind::failed, .error = outcome.error()};
      emit_last(emitter, run_ctx, name, state->outcome);
      emitter.finish();
    });
  } catch (const std::system_error& e) {
    // No thread to run on: the run fails at once, and says so like any failed run.
    s->outcome = {.kind = RunOutcome::Kind::failed,
                  .error = errorf("agent {}: start the run: {}", text::quote(name), e.what())};
    emit_last(emitter, run_ctx, name, s->outcome);
    emitter.finish();
  }
  return RunHandle(std::move(s));
}

}  // namespace detail

// The body owns the input, since the thread may use it after this call has returned.
RunHandle start_run(const Context& ctx, std::shared_ptr<const Agent> agent, AgentInput input) {
  return detail::start_job(
      ctx, {.agent = std::move(agent),
            .body = [input = std::move(input)](const Agent& a, const Context& c,
                                               const AgentEventEmitter& e) { return a.run(c, input, e); },
            .settle = [](const Context&, RunResult r) { return detail::outcome_of(r); }});
}

}  // namespace tessarune::framework
