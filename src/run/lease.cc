#include "run/lease.h"

#include "run/diagnostics.h"
#include "run/run.h"

namespace tessarune::run {

runLease::runLease(std::shared_ptr<storage::LeaseArbiter> arbiter, Duration ttl, logging::Logger log,
                   Clock now)
    : arbiter_(std::move(arbiter)),
      ttl_(ttl > Duration::zero() ? ttl : kDefaultLeaseTTL),
      log_(std::move(log)),
      now_(std::move(now)) {}

Result<void> runLease::claim(const std::string& session_id, const std::string& run_id,
                             const std::string& owner, uint64_t epoch) {
  if (!arbiter_) return ok();
  storage::Lease lease = TRY(arbiter_->Claim(Context(), session_id, run_id, owner, epoch, ttl_));
  std::lock_guard lock(mu_);
  lease_ = std::move(lease);
  renewed_ = now_();
  return ok();
}

bool runLease::renew() {
  if (!arbiter_) return true;
  storage::Lease lease;
  {
    std::lock_guard lock(mu_);
    const Time now = now_();
    if (now.since(renewed_) < ttl_ / 4) return true;
    // Also a failed attempt waits a quarter of the time to live before the next one.
    renewed_ = now;
    lease = lease_;
  }
  if (lease.SessionID.empty()) return true;  // released
  // The table matches leases by run and owner, so the lease it hands back need not be kept.
  return arbiter_->Renew(Context(), lease, ttl_).has_value();
}

void runLease::release() {
  if (!arbiter_) return;
  storage::Lease lease;
  {
    std::lock_guard lock(mu_);
    lease = std::exchange(lease_, storage::Lease{});
  }
  if (lease.SessionID.empty()) return;
  if (auto r = arbiter_->Release(Context(), lease); !r) {
    log_.warn(std::string(kLogPrefix) + "failed to release the lease",
              {{"session", lease.SessionID}, {"err", r.error()}});
  }
}

bool leaseExpired(storage::LeaseArbiter* arbiter, std::string_view session_id, const Time& now) {
  if (arbiter == nullptr) return false;
  std::optional<storage::Lease> held = arbiter->Held(Context(), session_id);
  return held && held->Expired(now);
}

}  // namespace tessarune::run
