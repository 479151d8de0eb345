/*
 * Keeps leases in one map keyed by session id, guarded by one mutex. A run claims a session, then
 * passes the returned lease back to extend or drop it. Those later calls match the stored entry on
 * run id and owner, so a former holder cannot touch its successor's lease. Expiry matters only
 * when claiming, since nothing here sweeps out old entries.
 */
#include "storage/memarbit/memarbit.h"

namespace tessarune::memarbit {

const Error ErrLeaseHeld("the session's lease is held by another run");

Arbiter::Arbiter(std::function<Time()> now) : now_(std::move(now)) {}

std::shared_ptr<Arbiter> New() {
  return std::make_shared<Arbiter>([] { return Time::now(); });
}

Result<storage::Lease> Arbiter::Claim(const Context&, std::string_view session_id, std::string_view run_id,
                                      std::string_view owner, uint64_t epoch, Duration ttl) {
  if (session_id.empty() || run_id.empty()) return fail(ErrLeaseHeld);
  std::lock_guard lock(mu_);
  // Read once, so the expiry test and the new deadline share one instant.
  const Time now = now_();
  auto it = leases_.find(session_id);
  if (it != leases_.end() && !it->second.Expired(now)) {
    storage::Lease& held = it->second;
    if (held.RunID != run_id || held.Owner != owner) return fail(ErrLeaseHeld);
    held.Epoch = epoch;
    held.ExpiresAt = now.add(ttl);
    return held;
  }
  storage::Lease lease{.RunID = std::string(run_id),
                       .SessionID = std::string(session_id),
                       .Epoch = epoch,
                       .Owner = std::string(owner),
                       .ExpiresAt = now.add(ttl)};
  // Must overwrite, because an expired lease of another run may still sit under this key.
  leases_.insert_or_assign(std::string(session_id), lease);
  return lease;
}

Result<storage::Lease> Arbiter::Renew(const Context&, const storage::Lease& lease, Duration ttl) {
  std::lock_guard lock(mu_);
  auto it = leases_.find(lease.SessionID);
  if (it == leases_.end() || it->second.RunID != lease.RunID || it->second.Owner != lease.Owner) {
    return fail(ErrLeaseHeld);
  }
  it->second.Epoch = lease.Epoch;
  // Counted from now, not from the old deadline: with a ttl of 30, a lease due at 130 and renewed
  // at 120 ends at 150.
  it->second.ExpiresAt = now_().add(ttl);
  return it->second;
}

Result<void> Arbiter::Release(const Context&, const storage::Lease& lease) {
  std::lock_guard lock(mu_);
  auto it = leases_.find(lease.SessionID);
  // A mismatch is left alone and still reported as success, so releasing twice is harmless.
  if (it != leases_.end() && it->second.RunID == lease.RunID && it->second.Owner == lease.Owner) {
    leases_.erase(it);
  }
  return ok();
}

Result<uint64_t> Arbiter::Fence(const Context&, std::string_view session_id) {
  std::lock_guard lock(mu_);
  auto it = leases_.find(session_id);
  return it == leases_.end() ? 0 : it->second.Epoch;
}

std::optional<storage::Lease> Arbiter::Held(const Context&, std::string_view session_id) {
  std::lock_guard lock(mu_);
  auto it = leases_.find(session_id);
  if (it == leases_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tessarune::memarbit
