// How the tools of MCP servers are named for agents, and the name sets that the tool policy and the
// trusted scope read from the MCP declarations.
//
// An MCP tool is exposed as "mcp__<server>__<tool>": the server name as declared (the tree admits
// only lower-case letters, digits and single underscores) and the server's own tool name with every
// character outside A-Z, a-z, 0-9, "_" and "-" turned into one "_".
#pragma once

#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "spec/config.h"
#include "spec/decl/decl.h"

namespace tessarune::build {

// The longest exposed name, in bytes; a longer one is not mounted.
inline constexpr size_t kMCPExposedNameMax = 64;

using NameSet = std::set<std::string, std::less<>>;

// Per code point; each byte that is not valid UTF-8 counts as one character.
std::string sanitizeMCPToolName(std::string_view name);
// "mcp__" + server + "__" + the sanitised tool name; may exceed kMCPExposedNameMax.
std::string mcpExposedName(std::string_view server, std::string_view tool);

// The exposed names of every declaration's `allows` entries (mounted by an agent or not): these run
// without approval.
NameSet mcpAllowedNames(const decl::MCPFiles& mcps);
// The exposed names of every declaration's `writes` entries: the "trusted" mode lets them run.
NameSet mcpTrustedWriteNames(const decl::MCPFiles& mcps);
// The names of all declared servers, ascending; empty for no configuration.
std::vector<std::string> mcpServersOfConfig(const spec::Config* cfg);

}  // namespace tessarune::build
