/*
 * Looks up front-end files in the table compiled into the program. Files hands out one shared
 * EmbeddedFS, which finds a path by binary search and returns a copy of its bytes.
 */
#include "webui/dist/dist.h"

#include <algorithm>
#include <span>

#include "base/text.h"

namespace tessarune::webui::dist {

namespace {

// Serves the embedded table without copying it; the table is sorted by path.
class EmbeddedFS final : public FileSystem {
 public:
  Result<std::string> ReadFile(std::string_view name) const override {
    if (!ValidPath(name)) return failf("webui: invalid path {}", text::quote(name));
    std::span<const EmbeddedFile> files(detail::kEntries, detail::kEntryCount);
    // The table must be sorted in the byte order that string_view compares by, or existing files
    // would be missed.
    auto it = std::lower_bound(
        files.begin(), files.end(), name,
        [](const EmbeddedFile& f, std::string_view n) { return std::string_view(f.path) < n; });
    // lower_bound gives the first path not less than name, so "b.js" may land on "c.js"; hence the
    // test for equality.
    if (it == files.end() || it->path != name) return failf("webui: {} does not exist", text::quote(name));
    return std::string(it->content());
  }
};

}  // namespace

std::shared_ptr<const FileSystem> Files() {
  static const auto fs = std::make_shared<const EmbeddedFS>();
  return fs;
}

}  // namespace tessarune::webui::dist
