// The embedded starter tree as the build generates it (gen_table.cmake): every file under files/,
// by its path relative to that folder, in ascending byte order of path.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace tessarune::templates::detail {

struct Entry {
  const char* path;  // "agents/main.md"
  const unsigned char* data;
  size_t size;

  std::string_view content() const { return {reinterpret_cast<const char*>(data), size}; }
};

// kEntryCount entries, followed by one empty entry that keeps the array non-empty.
extern const Entry kEntries[];
extern const size_t kEntryCount;

inline std::span<const Entry> entries() {
  return {kEntries, kEntryCount};
}

}  // namespace tessarune::templates::detail
