/*
 * Holds the turn loop's parts that do not depend on the item type: making the stop error, and
 * running one agent step from start or resume to its awaited outcome.
 */
#include "framework/turn_loop.h"

namespace tessarune::framework {

const Error ErrLoopStopped("turn loop stopped");

namespace detail {

Error loop_stopped(const std::string& cause) {
  return Error::with_cause(fmt::format("{}: {}", ErrLoopStopped.message(), cause), ErrLoopStopped);
}

StepEnd run_agent_step(const Context& ctx, AgentStep step,
                       const std::function<Result<void>(AgentEventIterator&)>& consume) {
  Runner runner(std::move(step.runner));
  std::optional<RunHandle> handle;
  if (step.resume_state) {
    auto resumed = runner.resume(ctx, *step.resume_state, std::move(step.targets));
    if (!resumed) return {.failed = resumed.error(), .outcome = {}};
    handle.emplace(std::move(*resumed));
  } else {
    handle.emplace(runner.run(ctx, std::move(step.messages)));
  }
  auto consumed = consume(handle->events());
  handle->events().close();
  handle->cancel(Error("the event consumer returned"));  // nothing when the run is over
  // Reached also when consume failed, so a started run is awaited either way and the step can
  // carry both the failure and the outcome.
  StepEnd end{.failed = std::nullopt, .outcome = handle->wait()};
  if (!consumed) end.failed = consumed.error();
  return end;
}

}  // namespace detail
}  // namespace tessarune::framework
