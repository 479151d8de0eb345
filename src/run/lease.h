// The lease a live run holds on its session, in the runtime's lease table.
//
// A turn claims the lease after its row opened, with the row's epoch; every event it publishes
// may renew it, but the table is asked at most once per quarter of the time to live; the lease is
// released when the turn ends. Without a lease table every claim succeeds and the lease is never
// lost. The lease's own lock is released before the table is asked, so the lock order is the
// publisher's, then the lease's, then the table's.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "run/run.h"
#include "storage/records.h"
#include "storage/storage.h"

namespace tessarune::run {

class runLease {
 public:
  // ttl 0 or less: kDefaultLeaseTTL. arbiter may be null.
  runLease(std::shared_ptr<storage::LeaseArbiter> arbiter, Duration ttl, logging::Logger log,
           Clock now = &Time::now);

  // The table's refusal is returned as it is.
  Result<void> claim(const std::string& session_id, const std::string& run_id, const std::string& owner,
                     uint64_t epoch);
  // False only when the table refused the renewal: the run lost its lease.
  bool renew();
  // Gives the lease back; a second release does nothing.
  void release();

  Duration ttl() const { return ttl_; }

 private:
  const std::shared_ptr<storage::LeaseArbiter> arbiter_;
  const Duration ttl_;
  const logging::Logger log_;
  const Clock now_;
  std::mutex mu_;
  storage::Lease lease_;  // as claimed; empty once released
  Time renewed_;          // the claim or the latest renewal attempt
};

// True when the table holds a lease for the session that does not expire after now; false without
// a table or without a lease.
bool leaseExpired(storage::LeaseArbiter* arbiter, std::string_view session_id, const Time& now);

}  // namespace tessarune::run
