// The agent pool: built agents keyed by agent id, tree fingerprint and the digest of the secrets
// their generation resolved, so a turn on an unchanged tree reuses its agent, a resumed run gets
// back the agent it was built from, and a key stored or removed since is never sent by an agent
// built before.
//
// Per agent id the pool keeps the entry last asked for by GetOrBuild and at most kPoolOlderPerAgent
// others; storing one more drops the least recently used of those others. A run pinned to a dropped
// tree then goes on with the current one, as after a restart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "framework/agent.h"
#include "framework/model.h"

namespace tessarune::build {

inline constexpr size_t kPoolOlderPerAgent = 8;

// An agent tree and the chat model of its entry agent.
struct built {
  std::shared_ptr<const framework::Agent> agent;
  std::shared_ptr<framework::ChatModel> model;
};

// One pooled agent; immutable.
struct entry {
  std::shared_ptr<const framework::Agent> agent;
  std::shared_ptr<framework::ChatModel> model;  // kept with the agent; read by nothing here
  std::string fingerprint;                      // the tree's, without the secrets
};
using entryPtr = std::shared_ptr<const entry>;

using buildFn = std::function<Result<built>(const Context&)>;

struct PoolStats {
  uint64_t hits = 0;
  uint64_t misses = 0;
  size_t entries = 0;  // over all agent ids
  friend bool operator==(const PoolStats&, const PoolStats&) = default;
};

class pool {
 public:
  // The entry of id, fingerprint and secrets digest; on a miss build runs with no lock held, and
  // when two callers built at once the first entry stored wins (the later caller counts a miss and a
  // hit). A failed build stores nothing.
  Result<entryPtr> GetOrBuild(const Context& ctx, const std::string& id, const std::string& fingerprint,
                              const std::string& secrets, const buildFn& build);
  // The entry, or null; the counters do not change.
  entryPtr Lookup(const std::string& id, const std::string& fingerprint, const std::string& secrets);
  PoolStats Stats() const;

 private:
  struct slot {
    entryPtr e;
    uint64_t used = 0;  // the tick of its latest use
  };
  using slots = std::map<std::pair<std::string, std::string>, slot>;  // by fingerprint and secrets

  entryPtr use(slot& s) {
    s.used = ++tick_;
    return s.e;
  }
  // Drops the least recently used entries of one agent down to the bound.
  static void trim(slots& of);

  mutable std::mutex mu_;  // guards every field below; nothing else is locked while it is held
  std::map<std::string, slots> ents_;
  uint64_t hits_ = 0;
  uint64_t misses_ = 0;
  uint64_t tick_ = 0;
};

}  // namespace tessarune::build
