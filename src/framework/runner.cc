/*
 * Packs an agent's run or resumption into a job for start_job: a body that calls the agent, and a
 * settle step that turns its result into an outcome and updates the checkpoint. The body owns its
 * input and the settle step shares the config, so neither refers back to the runner. Without a
 * store, settling only converts the result.
 */
#include "framework/runner.h"

#include "base/text.h"
#include "framework/run_state.h"

namespace tessarune::framework {

namespace {

Result<void> store_checkpoint(const RunnerConfig& cfg, const Context& ctx, const RunOutcome& outcome) {
  Checkpoint c;
  if (cfg.checkpoint_items) c = TRY(cfg.checkpoint_items());
  // Set after the items, so a run that checkpoint_items filled in is overwritten.
  c.run = outcome.run_state;
  return cfg.store->set(ctx, cfg.checkpoint_key, encode_checkpoint(c));
}

RunOutcome settle(const RunnerConfig& cfg, const Context& ctx, const RunResult& result, bool resumed) {
  RunOutcome outcome = detail::outcome_of(result);
  if (!cfg.store) return outcome;
  if (outcome.kind == RunOutcome::Kind::interrupted) {
    if (auto stored = store_checkpoint(cfg, ctx.detach(), outcome); !stored) {
      // A fresh outcome, so the interrupts and run state that could not be stored are not handed
      // on.
      return {.kind = RunOutcome::Kind::failed, .error = wrap("store checkpoint", stored.error())};
    }
  } else if (resumed) {
    // A resumed run that failed loses its checkpoint as well, not just a completed one. The
    // context is detached because a cancelled run comes this way too.
    if (auto gone = cfg.store->del(ctx.detach(), cfg.checkpoint_key); !gone) {
      cfg.log.warn("[framework] failed to delete the resumed run's checkpoint",
                   {{"key", cfg.checkpoint_key}, {"err", gone.error()}});
    }
  }
  return outcome;
}

}  // namespace

RunHandle Runner::run(const Context& ctx, std::vector<MessagePtr> input) const {
  AgentInput in{std::move(input), cfg_->streaming};
  return detail::start_job(
      ctx, {.agent = cfg_->agent,
            .body = [in = std::move(in)](const Agent& a, const Context& c,
                                         const AgentEventEmitter& e) { return a.run(c, in, e); },
            .settle = [cfg = cfg_](const Context& c, RunResult r) { return settle(*cfg, c, r, false); }});
}

Result<RunHandle> Runner::resume(const Context& ctx, const json::Ordered& run_state,
                                 ResumeTargets targets) const {
  if (!cfg_->agent) return failf("resume: no agent to resume");
  // Decoded only to check it before a thread starts; the agent is given the original JSON.
  auto state = detail::run_state_from_json(run_state);
  if (!state) return fail(wrapf(state.error(), "resume agent {}", text::quote(cfg_->agent->name())));
  if (state->agent != cfg_->agent->name()) {
    return failf("resume agent {}: the run to resume is agent {}'s", text::quote(cfg_->agent->name()),
                 text::quote(state->agent));
  }
  ResumeInput in{.state = run_state, .targets = std::move(targets), .streaming = cfg_->streaming};
  return detail::start_job(
      ctx, {.agent = cfg_->agent,
            .body = [in = std::move(in)](const Agent& a, const Context& c,
                                         const AgentEventEmitter& e) { return a.resume(c, in, e); },
            .settle = [cfg = cfg_](const Context& c, RunResult r) { return settle(*cfg, c, r, true); }});
}

}  // namespace tessarune::framework
