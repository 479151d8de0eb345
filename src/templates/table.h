// The embedded starter tree as the build generates it (cmake/embed_table.cmake): every file under
// files/, by its path relative to that folder, in ascending byte order of path.
#pragma once

#include <cstddef>
#include <span>

#include "base/embedded.h"

namespace tessarune::templates::detail {

using Entry = EmbeddedFile;

// kEntryCount entries, followed by one empty entry that keeps the array non-empty.
extern const Entry kEntries[];
extern const size_t kEntryCount;

inline std::span<const Entry> entries() {
  return {kEntries, kEntryCount};
}

}  // namespace tessarune::templates::detail
