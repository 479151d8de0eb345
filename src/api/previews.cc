/*
 * A least-recently-used cache: recent_ holds the previews in order of use, index_ finds their list
 * nodes, and bytes_ is the sum of their sizes, all guarded by mu_.
 */
#include "api/previews.h"

namespace tessarune::api {

std::optional<std::string> PreviewCache::find(const Key& key) {
  std::lock_guard lock(mu_);
  const auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  // Splicing relinks the node in place, so the iterator in index_ stays valid.
  recent_.splice(recent_.begin(), recent_, it->second);
  return it->second->second;
}

void PreviewCache::put(const Key& key, std::string bytes) {
  if (bytes.size() > kMaxEntryBytes) return;
  std::lock_guard lock(mu_);
  if (const auto it = index_.find(key); it != index_.end()) {
    bytes_ -= it->second->second.size();
    recent_.erase(it->second);
    index_.erase(it);
  }
  bytes_ += bytes.size();
  recent_.emplace_front(key, std::move(bytes));
  index_[key] = recent_.begin();
  while (recent_.size() > kMaxEntries || bytes_ > kMaxBytes) {
    bytes_ -= recent_.back().second.size();
    index_.erase(recent_.back().first);
    recent_.pop_back();
  }
}

}  // namespace tessarune::api
