/*
 * Serves built agents from a map per agent id and builds missing ones on demand. GetOrBuild looks
 * up, builds unlocked, then looks again before storing and trimming. Returned entries are shared
 * pointers, so one that trim drops lives on for its holders. A hit, through Lookup as well, moves
 * the entry's tick forward, and trim picks what to drop by that tick.
 */
#include "build/pool.h"

#include <algorithm>

namespace tessarune::build {

Result<entryPtr> pool::GetOrBuild(const Context& ctx, const std::string& id, const std::string& fingerprint,
                                  const std::string& secrets, const buildFn& build) {
  const std::pair key(fingerprint, secrets);
  {
    std::lock_guard lock(mu_);
    if (auto of = ents_.find(id); of != ents_.end()) {
      if (auto it = of->second.find(key); it != of->second.end()) {
        ++hits_;
        return use(it->second);
      }
    }
    ++misses_;
  }
  built b = TRY(build(ctx));
  auto made = std::make_shared<const entry>(entry{std::move(b.agent), std::move(b.model), fingerprint});

  std::lock_guard lock(mu_);
  slots& of = ents_[id];
  if (auto it = of.find(key); it != of.end()) {
    ++hits_;
    return use(it->second);
  }
  // use() must stamp the slot before trim runs: a fresh slot has tick 0 and would be the first to
  // go.
  entryPtr out = use(of[key] = slot{.e = std::move(made)});
  trim(of);
  return out;
}

// Nine entries fit; a tenth drops the one with the smallest tick.
void pool::trim(slots& of) {
  // The entry just stored is the most recently used, so it is never the one dropped.
  while (of.size() > kPoolOlderPerAgent + 1) {
    of.erase(std::ranges::min_element(of, {}, [](const auto& kv) { return kv.second.used; }));
  }
}

entryPtr pool::Lookup(const std::string& id, const std::string& fingerprint, const std::string& secrets) {
  std::lock_guard lock(mu_);
  auto of = ents_.find(id);
  if (of == ents_.end()) return nullptr;
  auto it = of->second.find(std::pair(fingerprint, secrets));
  return it == of->second.end() ? nullptr : use(it->second);
}

PoolStats pool::Stats() const {
  std::lock_guard lock(mu_);
  PoolStats s{.hits = hits_, .misses = misses_, .entries = 0};
  for (const auto& [id, of] : ents_) s.entries += of.size();
  return s;
}

}  // namespace tessarune::build
