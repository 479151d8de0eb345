// Shared pieces of the run package's tests: a real session folder, a manual clock, a lease table
// that counts what it is asked, and readers of the session's JSON-lines files.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "run/run.h"
#include "storage/filestore/filestore.h"
#include "storage/memarbit/memarbit.h"
#include "support/log_records.h"
#include "support/temp_dir.h"

namespace tessarune::run::testing {

using tessarune::testing::LogRecords;
using tessarune::testing::TempDir;

// A clock that moves only when told to.
class ManualClock {
 public:
  Time now() const {
    std::lock_guard lock(mu_);
    return now_;
  }
  void advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ = now_.add(d);
  }
  Clock fn() {
    return [this] { return now(); };
  }

 private:
  mutable std::mutex mu_;
  Time now_ = Time::from_unix(1'700'000'000, 0);
};

// A session in a real session folder under a temporary directory.
struct SessionFixture {
  TempDir dir;
  std::shared_ptr<filestore::FileManager> manager;
  std::shared_ptr<storage::Session> session;

  SessionFixture() {
    auto m = filestore::NewFileManager(dir / "sessions");
    EXPECT_TRUE(m) << m.error().message();
    manager = *m;
    auto s = manager->Create(Context(), "main");
    EXPECT_TRUE(s) << s.error().message();
    session = *s;
  }
  std::string file(std::string_view name) const { return path::join(dir / "sessions", session->ID(), name); }
  // One parsed JSON object per line of a file of the session folder.
  std::vector<json::Ordered> lines(std::string_view name) const {
    std::vector<json::Ordered> out;
    auto text = fs::read_file(file(name));
    if (!text) return out;
    for (const std::string& line : text::split(*text, "\n")) {
      if (line.empty()) continue;
      auto v = json::parse_ordered(line);
      EXPECT_TRUE(v) << line;
      if (v) out.push_back(std::move(*v));
    }
    return out;
  }
};

// The real arbiter, counting the calls that reach it; a release can be made to fail once.
class CountingArbiter final : public storage::LeaseArbiter {
 public:
  explicit CountingArbiter(Clock now) : real_(std::move(now)) {}

  std::atomic<int> claims{0}, renews{0}, releases{0};
  std::optional<Error> fail_release;

  Result<storage::Lease> Claim(const Context& ctx, std::string_view session_id, std::string_view run_id,
                               std::string_view owner, uint64_t epoch, Duration ttl) override {
    ++claims;
    return real_.Claim(ctx, session_id, run_id, owner, epoch, ttl);
  }
  Result<uint64_t> Fence(const Context& ctx, std::string_view session_id) override {
    return real_.Fence(ctx, session_id);
  }
  std::optional<storage::Lease> Held(const Context& ctx, std::string_view session_id) override {
    return real_.Held(ctx, session_id);
  }
  Result<void> Release(const Context& ctx, const storage::Lease& lease) override {
    ++releases;
    if (fail_release) return fail(*std::exchange(fail_release, std::nullopt));
    return real_.Release(ctx, lease);
  }
  Result<storage::Lease> Renew(const Context& ctx, const storage::Lease& lease, Duration ttl) override {
    ++renews;
    return real_.Renew(ctx, lease, ttl);
  }

 private:
  memarbit::Arbiter real_;
};

struct Log {
  std::shared_ptr<LogRecords> records = std::make_shared<LogRecords>();
  logging::Logger logger{records};
};

}  // namespace tessarune::run::testing
