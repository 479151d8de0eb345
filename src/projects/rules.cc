// The pure rules of the registry: roots, names, ids and the snapshot view.
#include <algorithm>
#include <cstdlib>

#include <unicode/uchar.h>

#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"
#include "projects/internal.h"

namespace tessarune::projects {

std::string Location(std::string_view data_dir) {
  if (const char* env = std::getenv("TESSARUNE_PROJECTS_FILE")) {
    const std::string_view trimmed = text::trim_space(env);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return path::join(data_dir, "projects.json");
}

const Error ErrInvalidRoot("invalid project root");

Result<std::string> resolveRoot(std::string_view root) {
  const std::string_view trimmed = text::trim_space(root);
  if (trimmed.empty()) return fail(Error::with_cause("the project root must not be empty", ErrInvalidRoot));
  // The system reads a path only up to a NUL: the project would live somewhere else.
  if (trimmed.find('\0') != std::string_view::npos) {
    return fail(Error::with_cause("the project root must not hold a NUL byte", ErrInvalidRoot));
  }
  auto abs = fs::absolute(trimmed);
  if (!abs) return fail(wrapf(abs.error(), "projects: resolve the root {}", text::quote(trimmed)));
  return *abs;
}

std::string defaultName(std::string_view root) {
  const std::string name = path::base(path::clean(root));
  if (name.empty() || name == "." || name == "/") return "project";
  return name;
}

// Byte equality after cleaning: on Linux two roots that differ in letter case are two directories.
bool sameRoot(std::string_view a, std::string_view b) {
  return path::clean(a) == path::clean(b);
}

std::string slug(std::string_view s) {
  std::string out;
  bool gap = false;  // a run of other characters waits to become one "-"
  for (size_t i = 0; i < s.size();) {
    const text::Decoded d = text::decode_rune(s, i);
    i += static_cast<size_t>(d.size);
    const UChar32 lower = u_tolower(static_cast<UChar32>(d.rune));
    if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9')) {
      if (gap && !out.empty()) out += '-';
      gap = false;
      out += static_cast<char>(lower);
    } else {
      gap = true;
    }
  }
  return out;
}

Snapshot::Snapshot(const Table& table) : projects_(table.Projects) {
  std::stable_sort(projects_.begin(), projects_.end(), [](const Project& a, const Project& b) {
    if (a.Order != b.Order) return a.Order < b.Order;
    return a.ID < b.ID;
  });
  for (const Project& p : table.Projects) {
    byID_[p.ID] = p;
    for (const std::string& s : p.Sessions) bySess_[s] = p;
  }
}

std::optional<Project> Snapshot::Get(std::string_view id) const {
  auto it = byID_.find(id);
  if (it == byID_.end()) return std::nullopt;
  return it->second;
}

std::optional<Project> Snapshot::ProjectOf(std::string_view session_id) const {
  if (session_id.empty()) return std::nullopt;
  auto it = bySess_.find(session_id);
  if (it == bySess_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tessarune::projects
