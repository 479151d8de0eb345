// The project file finder behind GET /v2/project/files: a breadth-first walk of a project root,
// bounded three ways so that no tree makes a request slow. Internal to the package and its tests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"

namespace tessarune::api {

inline constexpr size_t kMaxVisitedEntries = 50000;
inline constexpr size_t kMaxCandidates = 2000;

struct ProjectFileList {
  std::vector<std::string> files;  // relative to the root, "/" between elements
  bool truncated = false;
};

// The files below root whose lower-cased relative path contains query (every file for an empty
// query), at most limit of them. Symbolic links are never followed or listed; a directory that
// cannot be read is skipped. With a query the matches are ranked (projectMatchRank, then shorter
// paths, then byte order); without one they come in walk order.
ProjectFileList listProjectFiles(std::string_view root, std::string_view query, size_t limit);

// 0 when the lower-case name starts with query, 1 when it holds it elsewhere, 2 otherwise.
int projectMatchRank(std::string_view name, std::string_view query);

// The walk's order within a directory: directories first (those without a leading "." first),
// then by name in byte order.
void sortProjectEntries(std::vector<fs::DirEntry>& entries);

}  // namespace tessarune::api
