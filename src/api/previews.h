// Recent previews of workspace pictures, by file, its size and modification time, and the edge
// asked for: a picture is decoded once for as long as it stays the same. Internal to the package.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace tessarune::api {

class PreviewCache {
 public:
  struct Key {
    std::string path;  // the resolved file
    uint64_t size = 0;
    int64_t modified_ns = 0;
    int edge = 0;
    friend auto operator<=>(const Key&, const Key&) = default;
  };

  // The bytes sent for key last time, if they are still held.
  std::optional<std::string> find(const Key& key);
  // Keeps bytes for key, dropping the least recently used previews beyond the bounds; a preview
  // larger than kMaxEntryBytes is not kept.
  void put(const Key& key, std::string bytes);

  static constexpr size_t kMaxEntries = 64;
  static constexpr size_t kMaxBytes = size_t{32} << 20;
  static constexpr size_t kMaxEntryBytes = size_t{4} << 20;

 private:
  using Entry = std::pair<Key, std::string>;

  std::mutex mu_;
  std::list<Entry> recent_;  // most recently used first
  std::map<Key, std::list<Entry>::iterator> index_;
  size_t bytes_ = 0;
};

}  // namespace tessarune::api
