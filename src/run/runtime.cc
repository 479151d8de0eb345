// The runtime record, its slots and what it answers about sessions and runs.
#include "run/runtime.h"

#include "run/diagnostics.h"
#include "run/slot.h"

namespace tessarune::run {

std::shared_ptr<Runtime> New(Config cfg) {
  // The constructor is private, so std::make_shared could not call it; this function is a friend
  // and uses new directly.
  return std::shared_ptr<Runtime>(new Runtime(withDefaults(std::move(cfg))));
}

Runtime::Runtime(Config cfg) : cfg_(std::move(cfg)) {}

Runtime::~Runtime() {
  // Loops still working keep the runtime alive through their tasks, so only idle loops are left;
  // stopping them lets nothing start again.
  for (auto& [id, slot] : states_) {
    std::shared_ptr<turnLoop> l;
    {
      // The loop is copied out under the lock and stopped after it is dropped, so stop_now never
      // runs with the slot locked, and the local reference keeps the loop alive during the call.
      std::lock_guard lock(slot->mu);
      l = slot->loop;
    }
    if (l) l->loop->stop_now();
  }
}

// --- Slots ----------------------------------------------------------------------------------------

void sessionState::markTurnDone(const std::shared_ptr<Turn>& t) {
  {
    // Compared by identity because a newer turn may already hold the slot; clearing without the
    // test would hide that turn from LiveRun and Status.
    std::lock_guard lock(mu);
    if (turn == t) turn.reset();
  }
  // Runs after the lock is dropped, and also when the slot no longer held t.
  t->markReleased();
}

void sessionState::releaseRound(const std::shared_ptr<Turn>& t, const std::shared_ptr<turnLoop>& l) {
  {
    // One lock covers both fields, so no reader finds this round half cleared. Each is tested on
    // its own, since either may already belong to a newer round.
    std::lock_guard lock(mu);
    if (loop == l) loop.reset();
    if (turn == t) turn.reset();
  }
  t->markReleased();
}

void sessionState::markError(const Error& err) {
  std::lock_guard lock(mu);
  lastError = err;
}

std::shared_ptr<turnLoop> sessionState::currentLoop() {
  std::lock_guard lock(mu);
  return loop;
}

std::shared_ptr<sessionState> Runtime::lookup(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = states_.find(id);
  return it == states_.end() ? nullptr : it->second;
}

std::pair<std::shared_ptr<sessionState>, std::unique_lock<std::mutex>> Runtime::lockedSlot(
    const std::string& id) {
  // The map's lock is dropped before the slot's is taken, so waiting for one busy slot does not
  // block the other sessions. In that gap removeStateIfIdle may erase the slot; the next pass then
  // finds or makes a fresh one.
  while (true) {
    std::shared_ptr<sessionState> slot;
    {
      std::lock_guard lock(mu_);
      auto& s = states_[id];
      if (!s) s = std::make_shared<sessionState>();
      slot = s;
    }
    std::unique_lock lock(slot->mu);
    // Removed between the two locks: the map may already hold a newer slot.
    if (!slot->removed) return {std::move(slot), std::move(lock)};
  }
}

void Runtime::removeStateIfIdle(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = states_.find(id);
  if (it == states_.end()) return;
  const std::shared_ptr<sessionState> slot = it->second;  // outlives its lock
  // With both locks held, no claim can slip in between the idle test and the erase. The removed
  // flag is for a thread in lockedSlot that already fetched this slot and still waits for its
  // lock.
  std::lock_guard slot_lock(slot->mu);
  if (!slot->idleLocked()) return;
  slot->removed = true;
  states_.erase(it);
}

bool Runtime::leaseExpired(const std::string& id) const {
  // The run:: qualifier selects the free function; unqualified, the name would find this member,
  // which takes only an id.
  return run::leaseExpired(cfg_.LeaseArbiter.get(), id, Time::now());
}

Result<std::shared_ptr<storage::Session>> Runtime::session(const Context& ctx, const std::string& id) const {
  if (!cfg_.SessionManager) return failf("no session manager is configured");
  return cfg_.SessionManager->Get(ctx, id);
}

// --- What the runtime answers ---------------------------------------------------------------------

std::shared_ptr<Turn> Runtime::LiveRun(const std::string& session_id, const std::string& run_id) {
  if (run_id.empty()) return nullptr;
  std::shared_ptr<sessionState> slot = lookup(session_id);
  if (!slot) return nullptr;
  std::lock_guard lock(slot->mu);
  // The slot may by now hold a turn of another run, so its run id is compared under the lock.
  return slot->turn && slot->turn->RunID == run_id ? slot->turn : nullptr;
}

std::vector<SessionStatus> Runtime::Status() {
  std::vector<std::string> ids;
  {
    // Only the ids are collected under the map's lock, and each slot is then locked by itself. A
    // session removed meanwhile is skipped, and the entries may stem from slightly different
    // moments.
    std::lock_guard lock(mu_);
    for (const auto& [id, slot] : states_) ids.push_back(id);
  }
  std::vector<SessionStatus> out;
  for (const std::string& id : ids) {
    std::shared_ptr<sessionState> slot = lookup(id);
    if (!slot) continue;
    std::lock_guard lock(slot->mu);
    SessionStatus st{.SessionID = id, .StartedAt = slot->startedAt, .LastError = slot->lastError};
    // Tells only running from idle: a pending approval lives in the session store, which is not
    // read here, so StatusOf is the one that reports waiting_approval.
    if (slot->turn) {
      st.Phase = TurnPhase::running;
      st.Kind = slot->turn->Kind;
    }
    out.push_back(std::move(st));
  }
  return out;
}

namespace {

// The session's run rows, or none without a ledger.
Result<std::vector<storage::Run>> runsOf(storage::Session& s) {
  std::shared_ptr<storage::RunLedger> ledger = s.RunLedger();
  if (!ledger) return std::vector<storage::Run>{};
  // The caller's context is not passed on, so cancelling a request does not cut this read short.
  return ledger->List(Context());
}

}  // namespace

std::optional<SessionStatus> Runtime::StatusOf(const Context& ctx, const std::string& session_id) {
  auto s = session(ctx, session_id);
  if (!s) return std::nullopt;
  auto pending = (*s)->PendingApproval();
  if (!pending) return std::nullopt;
  SessionStatus st{.SessionID = (*s)->ID()};
  if (*pending) st.Phase = TurnPhase::waiting_approval;

  auto runs = runsOf(**s);
  if (!runs) logf(log_, "session={} failed to read the run ledger: {}", session_id, runs.error());
  if (runs) {
    // A run whose closing row the ledger could not take yet is closed all the same.
    overlayRows(*runs, writeUnwritten(**s));
    // An active run overrides the phase set from the pending approval: with both an approval
    // pending and run r7 active, the answer is running with RunID r7.
    if (std::optional<storage::Run> active = storage::ActiveRun(*runs)) {
      st.Phase = TurnPhase::running;
      st.RunID = active->RunID;
      st.Kind = active->Kind;
    }
  }
  // Uses lookup and not lockedSlot, so asking for a status never creates a slot. Without one,
  // StartedAt stays zero and LastError empty.
  if (std::shared_ptr<sessionState> slot = lookup(session_id)) {
    std::lock_guard lock(slot->mu);
    st.StartedAt = slot->startedAt;
    st.LastError = slot->lastError;
  }
  return st;
}

Result<RunSnapshot> Runtime::ScanRuns(const Context& ctx, const std::string& session_id) {
  std::shared_ptr<storage::Session> s = TRY(session(ctx, session_id));
  RunSnapshot snap{.SessionID = s->ID()};
  // A ledger that cannot be read fails the whole call here, while StatusOf logs it and answers
  // without a run.
  snap.Runs = TRY(runsOf(*s));
  // Must come before the search for the active run, or a run that has ended but whose final row is
  // still unwritten could be named active.
  overlayRows(snap.Runs, writeUnwritten(*s));
  storage::SortRunsByStart(snap.Runs);
  if (std::optional<storage::Run> active = storage::ActiveRun(snap.Runs)) snap.ActiveRunID = active->RunID;
  return snap;
}

std::shared_ptr<subscription> Runtime::Announce(const std::string& session_id) {
  return announcer_.Announce(session_id);
}

void Runtime::ReleaseAnnounce(const std::string& session_id) {
  announcer_.ReleaseAnnounce(session_id);
}

size_t Runtime::AnnounceWatchers(const std::string& session_id) {
  return announcer_.AnnounceWatchers(session_id);
}

}  // namespace tessarune::run
