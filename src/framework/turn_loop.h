// The turn loop: one per session, it turns pushed items into agent runs, one turn at a time.
//
// On a worker of its own the loop:
//   1. With a store and an id, loads the checkpoint (a load or decode failure ends the loop with it);
//      when there is one, the first turn resumes it.
//   2. A resume turn hands gen_resume the checkpoint's interrupted and unhandled items and every
//      item queued by then (pushes under way finish first); a query turn hands gen_input every queued
//      item. The queue then holds the callback's remaining items, then what was pushed meanwhile.
//   3. A stop asked for by then (also from inside the callback) ends the loop before any agent is
//      prepared; then prepare_agent, and the same check again.
//   4. A Runner (with the store, the id and the items as they stand) runs or resumes the agent on the
//      turn's context, and on_agent_events reads its events. When the callback returns, the events
//      are closed and a run still going is cancelled ("the event consumer returned") and awaited.
//   5. A run that stopped on interrupts has stored its checkpoint: the loop ends. A resumed run that
//      did not has deleted it. A callback error ends the loop; queued items start the next query
//      turn; with none the loop is idle, holding no thread, until the next push.
//
// push is accepted before start and while idle (it wakes the loop); it is refused once a stop was
// asked, after the end, with `capacity` items waiting, and once an interrupted turn's checkpoint took
// the queue (the loop then ends without running what came later). A push that preempts after tool
// calls makes a running agent stop once its current round of calls finished (its run ends with an
// error that `is` ErrCanceled and ErrPreempted); with no agent running it has no effect. stop_now cancels
// the running step at once; stop(cause) lets no further step start; neither stores anything. A loop
// stopped before start ends at the stop, and a later start does nothing. done fires once, after the
// worker's last step. The exit reason is the callback's error, the load or decode error, the loop
// context's error when it was cancelled, ErrLoopStopped with the cause, or none (stopped without a
// cause, or ended on interrupts without a callback error). Callbacks run on the worker, the agent
// on a producer thread of its own: never assume two callbacks share a thread.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/sync.h"
#include "base/workers.h"
#include "framework/checkpoint.h"
#include "framework/run.h"
#include "framework/run_scope.h"
#include "framework/runner.h"

namespace tessarune::framework {

extern const Error ErrLoopStopped;  // "turn loop stopped"

enum class Preempt { none, after_tool_calls };
struct PushOptions {
  Preempt preempt = Preempt::none;
};

struct ExitState {
  std::optional<Error> reason;
};

// How the loop's items are written into checkpoints and read back.
template <class Item>
struct ItemCodec {
  std::function<Result<json::Ordered>(const Item&)> encode;
  std::function<Result<Item>(const json::Ordered&)> decode;
};

namespace detail {

// One turn's agent step: run or resume, hand the events to consume, close them, cancel and await a
// run still going.
struct AgentStep {
  std::optional<json::Ordered> resume_state;  // none: a run of messages
  std::vector<MessagePtr> messages;
  ResumeTargets targets;
  RunnerConfig runner;
};
struct StepEnd {
  std::optional<Error> failed;  // the run could not start, or the callback failed
  RunOutcome outcome;
};
StepEnd run_agent_step(const Context& ctx, AgentStep step,
                       const std::function<Result<void>(AgentEventIterator&)>& consume);

Error loop_stopped(const std::string& cause);

template <class Item>
Result<json::Ordered> encode_items(const ItemCodec<Item>& codec, const std::vector<Item>& items) {
  if (!codec.encode) return failf("turn loop: no item codec to write the items with");
  json::Ordered out = json::Ordered::array();
  for (const Item& item : items) out.push_back(TRY(codec.encode(item)));
  return out;
}

template <class Item>
Result<std::vector<Item>> decode_items(const ItemCodec<Item>& codec, const json::Ordered& list) {
  if (list.empty()) return std::vector<Item>{};
  if (!codec.decode) return failf("turn loop: no item codec to read the checkpoint's items with");
  std::vector<Item> out;
  for (const json::Ordered& j : list) out.push_back(TRY(codec.decode(j)));
  return out;
}

}  // namespace detail

template <class Item>
class TurnLoop : public std::enable_shared_from_this<TurnLoop<Item>> {
 public:
  struct GenInput {
    std::vector<MessagePtr> messages;
    bool streaming = true;
    std::vector<Item> consumed, remaining;
  };
  struct GenResume {
    ResumeTargets targets;
    std::vector<Item> consumed, remaining;
  };
  struct TurnContext {
    bool resume = false;
    std::vector<Item> consumed;
  };
  struct Callbacks {
    std::function<Result<GenInput>(const Context&, TurnLoop&, std::vector<Item> queued)> gen_input;
    // Needed only with a store.
    std::function<Result<GenResume>(const Context&, TurnLoop&, std::vector<Item> interrupted,
                                    std::vector<Item> unhandled, std::vector<Item> fresh)>
        gen_resume;
    std::function<Result<std::shared_ptr<const Agent>>(const Context&, TurnLoop&,
                                                       const std::vector<Item>& consumed)>
        prepare_agent;
    std::function<Result<void>(const Context&, TurnContext&, AgentEventIterator&)> on_agent_events;
  };
  struct Config {
    Callbacks cb;
    std::shared_ptr<CheckpointStore> store;  // null: no checkpoints
    std::string checkpoint_id;
    ItemCodec<Item> codec;
    std::size_t capacity = 64;
    logging::Logger log;  // failures that end nothing (a checkpoint that could not be deleted)
  };

  static std::shared_ptr<TurnLoop> make(Config cfg) {
    return std::shared_ptr<TurnLoop>(new TurnLoop(std::move(cfg)));
  }
  ~TurnLoop();

  // Returns at once; the loop runs on its own worker.
  void start(Context ctx);
  bool push(Item item, PushOptions opts = {});
  void stop_now();
  void stop(std::string cause);
  const Signal& done() const { return done_; }
  // After done.
  ExitState exit_state() const;

 private:
  enum class Phase { created, working, idle, ended };
  struct Resume {
    std::vector<Item> interrupted, unhandled;
    json::Ordered run;
  };
  struct Turn {
    std::optional<json::Ordered> run_state;  // the run a resume turn resumes; none for a query
    std::vector<Item> consumed;
    std::vector<MessagePtr> messages;
    bool streaming = true;
    ResumeTargets targets;
  };

  explicit TurnLoop(Config cfg) : cfg_(std::move(cfg)) {}

  void work();
  void work_turns();
  Result<bool> load();  // true: a checkpoint to resume
  // The next turn's input, nullopt when the loop went idle or ended.
  std::optional<Turn> next_turn(const Context& turn_ctx);
  // False when a stop (or the loop context's end) ended the loop.
  bool go_on();
  bool go_on_locked();
  std::optional<Error> stop_reason_locked() const;
  bool run_turn(const Context& turn_ctx, Turn turn);
  Result<Checkpoint> snapshot(const std::vector<Item>& consumed);
  void finish(std::optional<Error> reason);
  void finish_locked(std::optional<Error> reason);
  bool spawn_locked();
  void on_context_done();

  const Config cfg_;
  Signal done_;
  mutable std::mutex mu_;  // guards everything below
  Phase phase_ = Phase::created;
  std::deque<Item> queue_;
  bool stop_asked_ = false;
  bool stop_now_ = false;
  std::optional<std::string> stop_cause_;
  Context ctx_;  // set once by start, before the first worker
  DoneRegistration ctx_done_;
  workers::Thread worker_;
  bool loaded_ = false;
  std::optional<Resume> resume_;
  bool sealed_ = false;                // a checkpoint is being written from the queue: push refuses
  CancelFunc turn_cancel_;             // of the turn under way
  detail::PreemptFlag agent_preempt_;  // set while its agent runs
  std::optional<Error> reason_;
};

}  // namespace tessarune::framework

#include "framework/turn_loop_impl.h"
