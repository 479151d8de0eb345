/*
 * Passes run events to whoever watches a session, through one publisher per session id. Announce
 * makes the publisher for the first watcher, and ReleaseAnnounce drops it once it has no
 * subscribers left, so a release made while others still watch changes nothing. Events for a
 * session without a publisher are dropped, not kept for later watchers. The map of publishers is
 * shared by all the methods and guarded by mu_.
 */
#include <algorithm>

#include "run/publisher.h"

namespace tessarune::run {

std::shared_ptr<subscription> sessionAnnouncer::Announce(const std::string& session_id) {
  // The subscription is made under the announcer's lock, so a concurrent ReleaseAnnounce never
  // drops a bus that is about to gain a subscriber.
  std::lock_guard lock(mu_);
  auto& bus = buses_[session_id];
  if (!bus) bus = publisher::make(false);
  return bus->Subscribe();
}

void sessionAnnouncer::ReleaseAnnounce(const std::string& session_id) {
  std::lock_guard lock(mu_);
  auto it = buses_.find(session_id);
  if (it != buses_.end() && it->second->empty()) buses_.erase(it);
}

size_t sessionAnnouncer::AnnounceWatchers(const std::string& session_id) {
  std::lock_guard lock(mu_);
  auto it = buses_.find(session_id);
  return it == buses_.end() ? 0 : it->second->watcherCount();
}

void sessionAnnouncer::publish(const std::string& session_id, contract::RunEvent ev) {
  std::shared_ptr<publisher> bus;
  {
    std::lock_guard lock(mu_);
    auto it = buses_.find(session_id);
    if (it == buses_.end()) return;
    // The shared pointer keeps the bus alive after the lock is let go, even if ReleaseAnnounce
    // erases it meanwhile. Publishing outside the lock keeps one session's delivery from holding
    // up the others.
    bus = it->second;
  }
  bus->Publish(std::move(ev));
}

void sessionAnnouncer::announceApprovalResolved(const std::string& session_id,
                                                std::span<const contract::PendingInterrupt> pending,
                                                std::span<const ApprovalDecision> decisions,
                                                const std::string& run_id) {
  for (const contract::PendingInterrupt& p : pending) {
    contract::RunEvent ev{.Kind = contract::RunEventKind::approval_resolved, .RunID = run_id};
    ev.InterruptID = p.InterruptID;
    auto d = std::find_if(decisions.begin(), decisions.end(),
                          [&](const ApprovalDecision& d) { return d.InterruptID == p.InterruptID; });
    // An interrupt without a matching decision is still announced as resolved, with Approved and
    // Reason left at their defaults.
    if (d != decisions.end()) {
      ev.Approved = d->Approved;
      ev.Reason = d->Reason;
    }
    publish(session_id, std::move(ev));
  }
}

}  // namespace tessarune::run
