// Internal: the members of TurnLoop (turn_loop.h).
#pragma once

#include <atomic>
#include <system_error>

#include "framework/catching.h"

namespace tessarune::framework {

template <class Item>
TurnLoop<Item>::~TurnLoop() {
  // Nothing to join when no worker was ever spawned.
  if (!worker_.joinable()) return;
  // The worker holds the loop while it works, so it may be the one letting it go.
  if (worker_.get_id() == std::this_thread::get_id()) {
    worker_.detach();
  } else {
    worker_.join();
  }
}

template <class Item>
void TurnLoop<Item>::start(Context ctx) {
  {
    std::lock_guard lock(mu_);
    // A second start does nothing, so ctx_ is set once, and before the worker that reads it
    // exists.
    if (phase_ != Phase::created) return;
    ctx_ = std::move(ctx);
    phase_ = Phase::working;
    // A failed spawn has already ended the loop with its error, so there is no context end left to
    // watch for.
    if (!spawn_locked()) return;
  }
  // ctx_done_, a member of the loop, keeps the registration, so a shared pointer in the callback
  // could keep the loop alive through itself. Registering happens without mu_, because
  // on_context_done takes that lock and would deadlock if the callback ran at once.
  std::weak_ptr<TurnLoop> weak = this->weak_from_this();
  DoneRegistration reg = ctx_.on_done([weak] {
    if (auto self = weak.lock()) self->on_context_done();
  });
  std::lock_guard lock(mu_);
  ctx_done_ = std::move(reg);
}

template <class Item>
bool TurnLoop<Item>::push(Item item, PushOptions opts) {
  workers::Thread old;
  bool accepted = true;
  {
    std::lock_guard lock(mu_);
    // Pushing before start is allowed: the item waits for the first worker. The capacity test
    // needs >=, not ==, because next_turn can put leftover items back on top of ones pushed
    // meanwhile.
    if (phase_ == Phase::ended || stop_asked_ || sealed_ || queue_.size() >= cfg_.capacity) return false;
    queue_.push_back(std::move(item));
    // The flag exists only while run_turn has an agent step going; at other times a preempting
    // push just queues its item.
    if (opts.preempt == Preempt::after_tool_calls && agent_preempt_) agent_preempt_->store(true);
    if (phase_ == Phase::idle) {
      // The finished worker's handle is moved out because spawn_locked assigns worker_, and a
      // thread that is still joinable must not be overwritten.
      old = std::move(worker_);
      phase_ = Phase::working;
      // If the spawn fails the loop has ended and push answers false, although the item was
      // already queued.
      accepted = spawn_locked();
    }
  }
  // A callback that pushes from the worker finds the phase working, not idle, so a worker never
  // comes here to join itself.
  if (old.joinable()) old.join();  // it went idle and is on its way out
  return accepted;
}

template <class Item>
void TurnLoop<Item>::stop_now() {
  CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    if (phase_ == Phase::ended) return;
    stop_asked_ = true;
    // work_turns reads this flag under the same lock that publishes turn_cancel_, so a stop
    // landing before a turn has its cancel still cancels that turn.
    stop_now_ = true;
    // With no worker running, nobody else would end the loop, so it ends here, without a reason.
    if (phase_ != Phase::working) return finish_locked(std::nullopt);
    cancel = turn_cancel_;
  }
  // Outside the lock: cancelling runs the step's own wake-ups.
  cancel(ErrLoopStopped);
}

template <class Item>
void TurnLoop<Item>::stop(std::string cause) {
  std::lock_guard lock(mu_);
  // The first stop wins: a later one cannot change the cause, nor can one that follows stop_now.
  if (phase_ == Phase::ended || stop_asked_) return;
  stop_asked_ = true;
  if (!cause.empty()) stop_cause_ = std::move(cause);
  // A working loop is left to finish its current step; go_on then sees stop_asked_ and ends it
  // with the same reason.
  if (phase_ != Phase::working) finish_locked(stop_reason_locked());
}

template <class Item>
ExitState TurnLoop<Item>::exit_state() const {
  std::lock_guard lock(mu_);
  // An empty reason does not tell a running loop from one that ended without an error.
  return {reason_};
}

template <class Item>
bool TurnLoop<Item>::spawn_locked() {
  try {
    worker_ = workers::Thread([self = this->shared_from_this()] { self->work(); });
    return true;
  } catch (const std::system_error& e) {
    finish_locked(errorf("turn loop: start a worker: {}", e.what()));
    return false;
  }
}

template <class Item>
void TurnLoop<Item>::on_context_done() {
  std::lock_guard lock(mu_);
  // A working loop notices at its next step; an idle one has no worker to notice.
  if (phase_ == Phase::idle) finish_locked(context_error(ctx_));
}

template <class Item>
void TurnLoop<Item>::finish(std::optional<Error> reason) {
  std::lock_guard lock(mu_);
  finish_locked(std::move(reason));
}

template <class Item>
void TurnLoop<Item>::finish_locked(std::optional<Error> reason) {
  // The first end wins: later reasons are dropped and done_ is closed once. This lets work() or a
  // callback's failure path call finish without checking whether a stop got there first.
  if (phase_ == Phase::ended) return;
  phase_ = Phase::ended;
  reason_ = std::move(reason);
  done_.close();
}

template <class Item>
std::optional<Error> TurnLoop<Item>::stop_reason_locked() const {
  if (!stop_cause_) return std::nullopt;
  return detail::loop_stopped(*stop_cause_);
}

template <class Item>
bool TurnLoop<Item>::go_on() {
  std::lock_guard lock(mu_);
  return go_on_locked();
}

template <class Item>
bool TurnLoop<Item>::go_on_locked() {
  // Whenever this returns false the phase is ended, so callers can simply leave. A stop is tested
  // before the context: if both have happened, the loop ends with the stop's reason, not the
  // context's error.
  if (phase_ == Phase::ended) return false;
  if (stop_asked_) {
    finish_locked(stop_reason_locked());
    return false;
  }
  if (ctx_.done()) {
    finish_locked(context_error(ctx_));
    return false;
  }
  return true;
}

template <class Item>
Result<bool> TurnLoop<Item>::load() {
  if (!cfg_.store || cfg_.checkpoint_id.empty()) return false;
  auto c = TRY(load_checkpoint(ctx_, *cfg_.store, cfg_.checkpoint_id));
  if (!c) return false;
  if (!cfg_.cb.gen_resume) return failf("turn loop: a checkpoint to resume and no gen_resume callback");
  // Both item lists are decoded before mu_ is taken, so a codec failure leaves resume_ untouched
  // and pushes are not held up by decoding.
  Resume r{.run = std::move(c->run)};
  r.interrupted = TRY(detail::decode_items(cfg_.codec, c->interrupted));
  r.unhandled = TRY(detail::decode_items(cfg_.codec, c->unhandled));
  std::lock_guard lock(mu_);
  resume_ = std::move(r);
  return true;
}

template <class Item>
void TurnLoop<Item>::work() {
  // Nothing a callback or a codec throws may leave the worker: it ends the loop instead.
  auto worked = detail::call_catching("turn loop", [&]() -> Result<void> {
    work_turns();
    return ok();
  });
  if (!worked) finish(worked.error());
}

template <class Item>
void TurnLoop<Item>::work_turns() {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    // Every worker spawned after an idle spell comes through here too; only the first may load, or
    // the checkpoint would be resumed again.
    first = !loaded_;
    loaded_ = true;
  }
  if (first) {
    if (auto loaded = load(); !loaded) return finish(loaded.error());
  }
  while (go_on()) {
    // Each turn gets its own child context, so cancelling it leaves ctx_ usable.
    auto [turn_ctx, cancel] = with_cancel(ctx_);
    bool now = false;
    {
      std::lock_guard lock(mu_);
      turn_cancel_ = cancel;
      now = stop_now_;
    }
    if (now) cancel(ErrLoopStopped);                 // it came before the cancel existed
    std::optional<Turn> turn = next_turn(turn_ctx);  // going idle also forgets the cancel
    // The second go_on catches a stop that came while the input callback ran, before an agent is
    // prepared for nothing.
    if (!turn || !go_on() || !run_turn(turn_ctx, std::move(*turn))) return;
    std::lock_guard lock(mu_);
    turn_cancel_ = CancelFunc();
  }
}

template <class Item>
std::optional<typename TurnLoop<Item>::Turn> TurnLoop<Item>::next_turn(const Context& turn_ctx) {
  std::vector<Item> taken;
  std::optional<Resume> resume;
  {
    std::lock_guard lock(mu_);
    resume = std::move(resume_);
    // A moved-from optional still holds a value; without the reset the following turn would resume
    // again.
    resume_.reset();
    if (!resume && queue_.empty()) {
      // Checked under the same lock: a stop or the context's end that came since the last check
      // finds no worker to notice it once the loop is idle.
      if (go_on_locked()) phase_ = Phase::idle;  // a push spawns the next worker
      turn_cancel_ = CancelFunc();
      return std::nullopt;
    }
    // The callback is given the whole queue and decides what this turn consumes. It runs without
    // mu_, so it may push to the loop it receives.
    taken.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
    queue_.clear();
  }
  Turn turn;
  std::vector<Item> remaining;
  if (resume) {
    // load() refused a checkpoint without this callback.
    auto got = cfg_.cb.gen_resume(turn_ctx, *this, std::move(resume->interrupted),
                                  std::move(resume->unhandled), std::move(taken));
    if (!got) {
      finish(got.error());
      return std::nullopt;
    }
    turn = {.run_state = std::move(resume->run),
            .consumed = std::move(got->consumed),
            .targets = std::move(got->targets)};
    remaining = std::move(got->remaining);
  } else {
    auto got = cfg_.cb.gen_input ? cfg_.cb.gen_input(turn_ctx, *this, std::move(taken))
                                 : failf("turn loop: no gen_input callback");
    if (!got) {
      finish(got.error());
      return std::nullopt;
    }
    turn = {.consumed = std::move(got->consumed),
            .messages = std::move(got->messages),
            .streaming = got->streaming};
    remaining = std::move(got->remaining);
  }
  std::lock_guard lock(mu_);
  // Leftovers go to the front to keep arrival order. With a, b, c taken, a consumed and d pushed
  // during the callback, the queue becomes b, c, d.
  queue_.insert(queue_.begin(), std::make_move_iterator(remaining.begin()),
                std::make_move_iterator(remaining.end()));
  return turn;
}

template <class Item>
bool TurnLoop<Item>::run_turn(const Context& turn_ctx, Turn turn) {
  auto agent = cfg_.cb.prepare_agent ? cfg_.cb.prepare_agent(turn_ctx, *this, turn.consumed)
                                     : failf("turn loop: no prepare_agent callback");
  if (agent && !*agent) agent = failf("turn loop: prepare_agent gave no agent");
  if (!agent) {
    finish(agent.error());
    return false;
  }
  // prepare_agent may have taken long enough for a stop or the context's end to arrive.
  if (!go_on()) return false;
  // A fresh flag for each turn, so a preemption meant for an earlier step cannot reach this one.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(mu_);
    agent_preempt_ = flag;
  }
  // Copied because turn.consumed is moved into tc below, while the snapshot callback needs the
  // items during the step.
  const std::vector<Item> consumed = turn.consumed;
  const bool resume = turn.run_state.has_value();
  detail::AgentStep step{.resume_state = std::move(turn.run_state),
                         .messages = std::move(turn.messages),
                         .targets = std::move(turn.targets),
                         .runner = {.agent = std::move(*agent),
                                    .streaming = turn.streaming,
                                    .store = cfg_.store,
                                    .checkpoint_key = cfg_.checkpoint_id,
                                    .checkpoint_items = [this, consumed] { return snapshot(consumed); },
                                    .log = cfg_.log}};
  TurnContext tc{.resume = resume, .consumed = std::move(turn.consumed)};
  detail::StepEnd end = detail::run_agent_step(detail::with_preemption(turn_ctx, flag), std::move(step),
                                               [&](AgentEventIterator& events) -> Result<void> {
                                                 if (!cfg_.cb.on_agent_events) return ok();
                                                 return cfg_.cb.on_agent_events(turn_ctx, tc, events);
                                               });
  {
    std::lock_guard lock(mu_);
    agent_preempt_.reset();
    // A snapshot whose run did not stop on interrupts went into no stored checkpoint.
    if (end.outcome.kind != RunOutcome::Kind::interrupted) sealed_ = false;
  }
  // On interrupts the checkpoint is already stored and the loop ends, with the callback's error if
  // it gave one.
  if (end.outcome.kind != RunOutcome::Kind::interrupted && !end.failed) return true;
  // An interrupted run without a callback error ends the loop with no reason; a failed run ends it
  // with its error. Only a run that did neither lets work_turns take another turn.
  finish(std::move(end.failed));
  return false;
}

template <class Item>
Result<Checkpoint> TurnLoop<Item>::snapshot(const std::vector<Item>& consumed) {
  std::vector<Item> queued;
  {
    std::lock_guard lock(mu_);
    // Copied, not moved: if the run does not stop on interrupts, the queue is still needed for the
    // next turn. Copying and sealing share one lock, so no push can fall between them. With a
    // consumed and b queued, a is stored as interrupted and b as unhandled, the two lists load()
    // decodes for gen_resume.
    queued.assign(queue_.begin(), queue_.end());
    sealed_ = true;  // the checkpoint holds the queue as it stands: a later push would be lost
  }
  Checkpoint c;
  c.interrupted = TRY(detail::encode_items(cfg_.codec, consumed));
  c.unhandled = TRY(detail::encode_items(cfg_.codec, queued));
  return c;
}

}  // namespace tessarune::framework
