#include "framework/run.h"

#include <system_error>
#include <thread>

#include "base/text.h"
#include "framework/catching.h"

namespace tessarune::framework {

struct RunHandle::State {
  AgentEventIterator events;
  CancelFunc cancel;
  std::thread thread;
  RunOutcome outcome;  // written by the thread, read after joining it
};

RunHandle::RunHandle(std::unique_ptr<State> s) : s_(std::move(s)) {}
RunHandle::RunHandle(RunHandle&&) noexcept = default;

RunHandle::~RunHandle() {
  if (!s_) return;
  s_->events.close();
  s_->cancel();
  if (s_->thread.joinable()) s_->thread.join();
}

AgentEventIterator& RunHandle::events() {
  return s_->events;
}

RunOutcome RunHandle::wait() {
  if (s_->thread.joinable()) s_->thread.join();
  return s_->outcome;
}

void RunHandle::cancel(Error cause) {
  s_->cancel(std::move(cause));
}

namespace {

RunResult run_catching(const Agent& agent, const Context& ctx, AgentInput input,
                       const AgentEventEmitter& events) {
  auto result = detail::call_catching("agent " + text::quote(agent.name()), [&]() -> Result<RunResult> {
    return agent.run(ctx, std::move(input), events);
  });
  if (!result) return {.error = result.error()};
  return std::move(*result);
}

}  // namespace

RunHandle start_run(const Context& ctx, std::shared_ptr<const Agent> agent, AgentInput input) {
  auto [run_ctx, cancel] = with_cancel(ctx);
  auto [events, emitter] = make_event_pipe();
  auto s = std::make_unique<RunHandle::State>();
  s->events = std::move(events);
  s->cancel = cancel;
  RunHandle::State* state = s.get();
  const std::string name = agent->name();
  try {
    s->thread =
        std::thread([state, run_ctx, agent = std::move(agent), input = std::move(input), emitter]() mutable {
          RunResult result = run_catching(*agent, run_ctx, std::move(input), emitter);
          if (result.error) {
            state->outcome = {.kind = RunOutcome::Kind::failed, .error = result.error};
            emitter.emit(AgentEvent{.agent_name = agent->name(), .error = result.error});
          }
          emitter.finish();
        });
  } catch (const std::system_error& e) {
    // No thread to run on: the run fails at once, and says so like any failed run.
    Error err = errorf("agent {}: start the run: {}", text::quote(name), e.what());
    s->outcome = {.kind = RunOutcome::Kind::failed, .error = err};
    emitter.emit(AgentEvent{.agent_name = name, .error = err});
    emitter.finish();
  }
  return RunHandle(std::move(s));
}

}  // namespace tessarune::framework
