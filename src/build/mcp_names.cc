/*
 * Builds the names under which agents see MCP tools and collects them into the sets for the allows
 * and writes entries. Both sets go through mcpExposedName and so share one spelling: server docs
 * with tool read.file gives mcp__docs__read_file.
 */
#include "build/mcp_names.h"

#include "base/text.h"

namespace tessarune::build {

namespace {

bool keeps(char32_t r) {
  return (r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') || r == '_' || r == '-';
}

// entries picks the member list to read, so one loop serves both sets; duplicates collapse in the
// set.
NameSet exposedNames(const decl::MCPFiles& mcps, decl::List decl::MCPServerCfg::*entries) {
  NameSet out;
  for (const auto& [server, cfg] : mcps) {
    for (const std::string& tool : cfg.*entries) out.insert(mcpExposedName(server, tool));
  }
  return out;
}

}  // namespace

std::string sanitizeMCPToolName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t at = 0; at < name.size();) {
    const text::Decoded d = text::decode_rune(name, at);
    if (d.valid && keeps(d.rune)) {
      // The cast loses nothing, as keeps admits ASCII only; a two-byte letter such as é turns into
      // a single "_".
      out += static_cast<char>(d.rune);
    } else {
      out += '_';
    }
    at += static_cast<size_t>(d.size);
  }
  return out;
}

std::string mcpExposedName(std::string_view server, std::string_view tool) {
  std::string out = "mcp__";
  out.append(server).append("__").append(sanitizeMCPToolName(tool));
  return out;
}

NameSet mcpAllowedNames(const decl::MCPFiles& mcps) {
  return exposedNames(mcps, &decl::MCPServerCfg::Allows);
}

NameSet mcpTrustedWriteNames(const decl::MCPFiles& mcps) {
  return exposedNames(mcps, &decl::MCPServerCfg::Writes);
}

std::vector<std::string> mcpServersOfConfig(const spec::Config* cfg) {
  std::vector<std::string> out;
  if (cfg == nullptr) return out;
  for (const auto& [name, decl] : cfg->MCPs) out.push_back(name);  // a map: ascending already
  return out;
}

}  // namespace tessarune::build
