// Stopping turns (Abort, Cleanup, Shutdown) and compaction while it holds a session's slot.
#include <fmt/format.h>

#include "base/text.h"
#include "framework/checkpoint.h"
#include "run/diagnostics.h"
#include "run/runtime.h"
#include "run/slot.h"

namespace tessarune::run {

namespace {

// How long Abort waits for an aborted loop and its end handling: a tool that ignores cancellation
// must not hold the caller for ever.
constexpr Duration kAbortWait = std::chrono::seconds(30);

}  // namespace

struct Runtime::stopped {
  std::string id;
  std::shared_ptr<sessionState> slot;
  std::shared_ptr<turnLoop> loop;
  std::shared_ptr<Turn> turn;  // null for an idle loop
};

std::optional<Runtime::stopped> Runtime::stopSession(const std::string& id) {
  std::shared_ptr<sessionState> slot = lookup(id);
  if (!slot) return std::nullopt;
  stopped s{.id = id, .slot = slot};
  {
    std::lock_guard lock(slot->mu);
    s.loop = slot->loop;
    s.turn = slot->turn;
  }
  if (!s.loop) return std::nullopt;
  // Failed before the loop stops, so its end handling finds the turn aborted.
  if (s.turn) s.turn->fail(ErrCanceled);
  stopLoop(s.loop);
  return s;
}

void Runtime::settleStopped(const stopped& s) {
  {
    std::lock_guard lock(s.slot->mu);
    if (s.slot->turn == s.turn) {  // not a turn that claimed the slot since
      s.slot->turn.reset();
      s.slot->startedAt = Time();
    }
  }
  removeStateIfIdle(s.id);
}

void Runtime::clearVoidApproval(const Context& ctx, const std::string& id) {
  auto s = session(ctx, id);
  if (!s) return;
  auto pending = (*s)->PendingApproval();
  if (!pending || !*pending || (*pending)->Interrupts.empty()) return;
  if (auto r = (*s)->ClearPendingApproval(); !r) {
    logf(log_, "session={} failed to clear the void approval on abort: {}", id, r.error());
  }
}

void Runtime::Abort(const Context& ctx, const std::string& session_id) {
  if (std::optional<stopped> s = stopSession(session_id)) {
    if (!s->loop->exited.wait_for(kAbortWait)) {
      logf(log_, "session={} the aborted turn's loop did not end within {}", session_id,
           text::format_duration(kAbortWait));
    }
    settleStopped(*s);
  }
  clearVoidApproval(ctx, session_id);
}

Result<void> Runtime::Cleanup(const Context& ctx, const std::string& session_id) {
  Abort(ctx, session_id);
  if (auto s = session(ctx, session_id)) {
    if (std::shared_ptr<framework::CheckpointStore> store = (*s)->GetCheckPointStore()) {
      if (auto r = store->del(Context(), (*s)->ID()); !r) {
        logf(log_, "session={} checkpoint delete failed during cleanup: {}", session_id, r.error());
      }
    }
  }
  std::lock_guard lock(mu_);
  if (auto it = states_.find(session_id); it != states_.end()) {
    const std::shared_ptr<sessionState> slot = it->second;  // outlives its lock
    std::lock_guard slot_lock(slot->mu);
    slot->removed = true;
    states_.erase(it);
  }
  return ok();
}

void Runtime::Shutdown(const Context& ctx) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, slot] : states_) ids.push_back(id);
  }
  // Every loop is stopped before any is waited for, so the stops do not queue behind one another.
  std::vector<stopped> all;
  for (const std::string& id : ids) {
    if (std::optional<stopped> s = stopSession(id)) all.push_back(std::move(*s));
  }
  for (const stopped& s : all) {
    if (!s.loop->exited.wait(ctx))
      logf(log_, "session={} the turn's loop did not end before shutdown gave up", s.id);
  }
  for (const stopped& s : all) settleStopped(s);
  for (const std::string& id : ids) clearVoidApproval(ctx, id);
}

Result<CompactResult> Runtime::Compact(const Context& ctx, const std::string& session_id,
                                       std::shared_ptr<Summarizer> summarizer) {
  std::shared_ptr<storage::Session> s = TRY(session(ctx, session_id));
  TRY(ensureIdle(*s));
  std::shared_ptr<sessionState> held;
  {
    auto [slot, lock] = lockedSlot(s->ID());
    if (auto refused = refusalLocked(s->ID(), *slot, contract::TurnKind::query, true)) {
      lock.unlock();
      removeStateIfIdle(s->ID());
      return fail(*refused);
    }
    slot->compacting = true;
    held = slot;
  }
  Result<CompactResult> done = run::Compact(ctx, s, std::move(summarizer));
  {
    std::lock_guard lock(held->mu);
    held->compacting = false;
  }
  removeStateIfIdle(s->ID());
  return done;
}

}  // namespace tessarune::run
