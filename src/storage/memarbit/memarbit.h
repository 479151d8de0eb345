// The lease arbiter: one lease per session, kept in memory. A claim is granted only when no other
// run holds a lease that is still live; leases do not survive a restart (the run ledger's
// reconciliation closes the runs a restart cut off).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "storage/storage.h"

namespace tessarune::memarbit {

// The one refusal of Claim and Renew.
extern const Error ErrLeaseHeld;  // "the session's lease is held by another run"

class Arbiter final : public storage::LeaseArbiter {
 public:
  // now: the clock; expired leases stay in the table until replaced or released.
  explicit Arbiter(std::function<Time()> now);

  Result<storage::Lease> Claim(const Context& ctx, std::string_view session_id, std::string_view run_id,
                               std::string_view owner, uint64_t epoch, Duration ttl) override;
  // Renews also an expired lease that nobody has claimed since.
  Result<storage::Lease> Renew(const Context& ctx, const storage::Lease& lease, Duration ttl) override;
  Result<void> Release(const Context& ctx, const storage::Lease& lease) override;
  // The stored lease's epoch, live or expired; 0 when none.
  Result<uint64_t> Fence(const Context& ctx, std::string_view session_id) override;
  // The stored lease, live or expired.
  std::optional<storage::Lease> Held(const Context& ctx, std::string_view session_id) override;

 private:
  std::mutex mu_;  // taken last: callers may hold their own locks; only the clock runs under it
  std::map<std::string, storage::Lease, std::less<>> leases_;
  const std::function<Time()> now_;
};

// An arbiter with an empty table and the system clock.
std::shared_ptr<Arbiter> New();

}  // namespace tessarune::memarbit
