// Publishers carry run events to their readers without ever blocking the producer.
//
// A turn's publisher keeps a replay window of its latest 1000 events, so a reader that attaches
// late first receives what it missed and then the live events; each event reaches a subscriber
// exactly once, either in the replay or live. A subscriber whose 1064-slot queue is full when an
// event arrives is dropped: its queue closes and Truncated() tells it from a finished turn. After
// Close the window stays readable: a new subscriber gets the window, then the end of its queue.
//
// The session announcer keeps one bus per watched session, a publisher without replay, for the
// session-level announcements (approval pending, approval resolved, run started).
//
// Lock order: the announcer's lock, then a publisher's lock, then what the progress hook takes.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync.h"
#include "contract/contract.h"
#include "run/run.h"

namespace tessarune::run {

inline constexpr size_t kReplayWindow = 1000;
inline constexpr size_t kSubscriberQueue = 1064;  // above the window, so a replay always fits

class publisher;

// One reader of a publisher.
class subscription {
 public:
  explicit subscription(std::weak_ptr<publisher> p) : p_(std::move(p)) {}

  // The reader's end of the queue; it closes when the subscription ends.
  Channel<contract::RunEvent> Events() const { return ch_; }
  // True once the subscription was dropped for falling behind; safe without any lock.
  bool Truncated() const { return truncated_.load(std::memory_order_acquire); }
  // Leaves the publisher and closes the queue; safe after the publisher dropped or closed it, and
  // after the publisher is gone.
  void Close();

 private:
  friend class publisher;
  std::weak_ptr<publisher> p_;
  Channel<contract::RunEvent> ch_{kSubscriberQueue};
  std::atomic<bool> truncated_{false};
};

class publisher : public std::enable_shared_from_this<publisher> {
 public:
  // Called for every published event, under the publisher's lock; it must take no publisher lock.
  using Progress = std::function<void()>;

  // replay: new subscribers first receive the window.
  static std::shared_ptr<publisher> make(bool replay);

  // Installs the progress hook (the turn's lease renewal).
  void setProgress(Progress hook);

  // Never blocks. Dropped after Close.
  void Publish(contract::RunEvent ev);
  std::shared_ptr<subscription> Subscribe();
  // Ends every subscription; later events are dropped.
  void Close();
  // Publishes terminal, unless a run error went out already (that one ends the run), then closes.
  void Finish(std::optional<contract::RunEvent> terminal);

  void remove(const subscription* s);
  bool empty() const;
  size_t watcherCount() const;

 private:
  explicit publisher(bool replay) : replay_(replay) {}
  void dropLocked(size_t i);
  void publishLocked(contract::RunEvent ev);
  void closeLocked();

  mutable std::mutex mu_;  // held for the whole of every operation
  std::deque<contract::RunEvent> window_;
  std::vector<std::shared_ptr<subscription>> subs_;
  bool closed_ = false;
  bool errorPublished_ = false;
  const bool replay_;
  Progress onProgress_;
};

// The session buses. A bus lives from the first Announce of its session until a ReleaseAnnounce
// finds it without subscribers; it is never closed.
class sessionAnnouncer {
 public:
  // A subscription on the session's bus, made on first use.
  std::shared_ptr<subscription> Announce(const std::string& session_id);
  // Drops the session's bus when nobody watches it any more.
  void ReleaseAnnounce(const std::string& session_id);
  // The bus's subscribers; 0 without a bus.
  size_t AnnounceWatchers(const std::string& session_id);
  // One approval-resolved event per pending interrupt, in order: Approved and Reason from the first
  // decision with that interrupt id (not approved and no reason when none matches).
  void announceApprovalResolved(const std::string& session_id,
                                std::span<const contract::PendingInterrupt> pending,
                                std::span<const ApprovalDecision> decisions, const std::string& run_id);
  // Publishes on the session's bus; dropped when nobody watches.
  void publish(const std::string& session_id, contract::RunEvent ev);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<publisher>, std::less<>> buses_;
};

}  // namespace tessarune::run
