// Inside the runtime: a session's slot, and the loop of one turn with the bookkeeping of who waits
// for its end. None of it is the package's contract.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/time.h"
#include "framework/turn_loop.h"
#include "run/loop_item.h"
#include "run/turn.h"

namespace tessarune::run {

using loopPtr = std::shared_ptr<framework::TurnLoop<loopItem>>;

// One turn's loop. Its end is handled exactly once (loopExited), on a task that waits for it: the
// turn's bridge while the loop works, or, once the loop went idle and its bridge left, a task the
// runtime starts when it stops the loop. An idle loop thus holds no thread.
struct turnLoop {
  turnLoop(std::string session_id, std::shared_ptr<Turn> t, loopPtr l)
      : sessionID(std::move(session_id)), turn(std::move(t)), loop(std::move(l)) {}

  const std::string sessionID;
  const std::shared_ptr<Turn> turn;
  const loopPtr loop;

  std::mutex mu;          // watched, stopping, handled, idle, letGo
  bool watched = false;   // a task waits for the loop's end
  bool stopping = false;  // the runtime stopped the loop: its watcher waits for the end
  bool handled = false;   // the end is being handled, or was
  Signal exited;          // the end was handled
  Context idle;           // once its turn completed: ends when the idle loop may go
  DoneRegistration letGo;
};

// A session's slot: its current turn loop, its current turn, when that turn claimed the slot, the
// last failure of a turn on the session, and whether a compaction holds it. Every field is guarded
// by mu.
struct sessionState {
  std::mutex mu;
  std::shared_ptr<turnLoop> loop;
  std::shared_ptr<Turn> turn;
  Time startedAt;
  std::optional<Error> lastError;
  bool compacting = false;
  bool removed = false;  // dropped from the runtime's map: a claim must take the new slot
  // Final rows of ended runs that the ledger could not take yet.
  std::vector<storage::Run> unwritten;

  // The slot's turn is cleared when it is t; then t is released.
  void markTurnDone(const std::shared_ptr<Turn>& t);
  // The slot's loop is cleared when it is l, its turn when it is t; then t is released.
  void releaseRound(const std::shared_ptr<Turn>& t, const std::shared_ptr<turnLoop>& l);
  void markError(const Error& err);
  std::shared_ptr<turnLoop> currentLoop();

  bool idleLocked() const { return !loop && !turn && !compacting && unwritten.empty(); }
};

// The runs with the unwritten final rows put over the ledger's.
void overlayRows(std::vector<storage::Run>& runs, const std::vector<storage::Run>& unwritten);

// A turn that claimed its session's slot, and what the slot held before.
struct claim {
  std::shared_ptr<Turn> turn;
  std::shared_ptr<turnLoop> loop;
  std::shared_ptr<Turn> prevTurn;
  std::shared_ptr<turnLoop> prevLoop;
};

}  // namespace tessarune::run
