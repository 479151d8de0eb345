// One run of an agent on a session, as Submit, Resume and LiveRun hand it to the API.
//
// The API waits on a turn until its agent starts (Wait), reads its events (Subscribe: the replay
// window, then the live events until the turn ends), and at the end waits until the turn's messages
// are in the transcript (WaitArchived) and the turn gave up its session slot (WaitReleased).
//
// A turn's signals move one way: ready closes when the agent starts streaming or the turn fails;
// archived once the turn's messages were appended or it failed; released when it leaves its slot or
// failed. A failure replaces an earlier one, closes every signal and closes the turn's run row; it
// does not stop the turn's loop (the runtime does that).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/time.h"
#include "contract/contract.h"
#include "helpers/helpers.h"
#include "run/lease.h"
#include "run/publisher.h"
#include "run/row.h"

namespace tessarune::run {

class Runtime;
struct sessionState;

// How long WaitArchived and WaitReleased wait at most.
inline constexpr Duration kTurnEndWait = std::chrono::seconds(30);

class Turn {
 public:
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  const std::string RunID;
  const contract::TurnKind Kind;

  const std::string& SessionID() const { return sessionID_; }

  // Once the agent started or the turn failed: the turn's failure at that moment, if any. A
  // timeout above 0 bounds the wait: past it the turn fails (and stops) with ErrTurnStartTimeout,
  // which is returned. 0 or less waits without limit.
  Result<void> Wait(Duration timeout);
  // The turn's recent events, then the live ones, until the turn's publisher closes.
  std::shared_ptr<subscription> Subscribe();
  // Until the turn's messages are archived, at most kTurnEndWait.
  void WaitArchived();
  // Until the turn released its slot, at most kTurnEndWait.
  void WaitReleased();
  // The signals behind the two waits, for a waiter that holds no thread.
  const Signal& Archived() const { return archived_; }
  const Signal& Released() const { return released_; }

 private:
  friend class Runtime;
  friend struct sessionState;

  // The lease is made with the lease table (may be null), its time to live and the logger.
  Turn(std::string session_id, contract::TurnKind kind, std::string run_id,
       std::shared_ptr<storage::LeaseArbiter> arbiter, Duration lease_ttl, logging::Logger log);

  // Stores err as the failure, closes every signal (abort too) and closes the row with err.
  void fail(const Error& err);
  std::optional<Error> failure() const;
  void signalReady() { ready_.close(); }
  void markArchived() { archived_.close(); }
  void markReleased() { released_.close(); }

  // Attaches the opened row; a failure that came first closes it at once.
  void setRow(runRow row);
  runRow row() const;
  // Closes the attached row by err, or remembers err for the row to come.
  void closeRow(const Error& err);

  // The cancel function of the turn's context, kept for the turn's failures and its loop's end.
  void setCancel(CancelFunc cancel);
  void cancelContext();

  // Ends the turn's events with the one event that says how the run ended, then closes the
  // publisher: none for a run that completed or stopped for approval (the end of the stream says
  // so), else a run error that agrees with the closed row ("aborted" with "stopped" for a stop),
  // unless a run error, the model's, already went out. Without a closed row, the error the run
  // ended with (else the turn's failure) decides as it would have decided the row.
  void closeEvents(const std::optional<Error>& ended_with);

  // The interrupts the turn stopped for, to persist once its loop has ended.
  void holdPending(std::vector<contract::PendingInterrupt> pending);
  std::vector<contract::PendingInterrupt> takePending();
  void setAwaitingApproval();
  // True once: the turn was awaiting approval; the flag is cleared.
  bool takeAwaitingApproval();

  // Closed when the turn completed and its loop goes idle: nobody needs to wait for its end.
  const Context& parked() const { return parked_; }
  void park() { park_(); }

  const std::string sessionID_;
  Signal ready_, archived_, released_;
  Context abort_;  // ends when the turn fails: the event deriver stops reading at it
  CancelFunc abortCancel_;
  Context parked_;
  CancelFunc park_;

  mutable std::mutex failMu_;  // failErr_, cancel_
  std::optional<Error> failErr_;
  CancelFunc cancel_;

  const std::shared_ptr<publisher> publisher_ = publisher::make(true);
  const std::shared_ptr<helpers::ToolFailures> toolFailures_ = helpers::NewToolFailures();
  runLease lease_;
  std::atomic<bool> leaseLost_{false};  // set under the publisher's lock, acted on after it
  std::atomic<bool> storageFailed_{false};

  mutable std::mutex rowMu_;  // row_, rowErr_
  runRow row_;
  std::optional<Error> rowErr_;  // a failure that came before the row

  std::string pin_;  // set before the loop starts

  std::mutex pendingMu_;  // pending_, awaitingApproval_
  std::vector<contract::PendingInterrupt> pending_;
  bool awaitingApproval_ = false;
};

}  // namespace tessarune::run
