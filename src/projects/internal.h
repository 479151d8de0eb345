// Helpers shared by the registry's files.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "projects/projects.h"

namespace tessarune::projects {

// The table file: indented JSON and a line feed; reading ignores unknown keys and letter case.
std::string encodeTable(const Table& table);
Result<Table> decodeTable(std::string_view text);

}  // namespace tessarune::projects
