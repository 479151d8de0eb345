/*
 * Describes the two secret groups and picks the name rule and the entities by ID: "mcp" selects
 * the MCP servers, any other ID the providers.
 */
#include "spec/secret_groups.h"

namespace tessarune::spec {
namespace {

template <class Map>
std::vector<std::string> keys(const Map& m) {
  std::vector<std::string> out;
  out.reserve(m.size());
  for (const auto& [name, value] : m) out.push_back(name);
  return out;
}

}  // namespace

bool SecretGroup::ValidName(std::string_view name) const {
  return ID == "mcp" ? decl::ValidMCPServerName(name) : decl::ValidProviderName(name);
}

// std::map orders its keys by byte already.
std::vector<std::string> SecretGroup::Entities(const Config& cfg) const {
  return ID == "mcp" ? keys(cfg.MCPs) : keys(cfg.Providers);
}

const std::vector<SecretGroup>& SecretGroups() {
  // Built once and kept for the program's life, so the pointers FindSecretGroup returns into it
  // stay valid.
  static const std::vector<SecretGroup> groups = {{"llm", "Providers"}, {"mcp", "MCP servers"}};
  return groups;
}

const SecretGroup* FindSecretGroup(std::string_view id) {
  for (const SecretGroup& g : SecretGroups()) {
    if (g.ID == id) return &g;
  }
  return nullptr;
}

}  // namespace tessarune::spec
