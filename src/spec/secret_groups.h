// The two groups of secrets a user manages, one table for every place that lists, stores or
// removes them (the secret command and the API's secret routes):
//
//   id   label          entities                  variable            keyring user  file marked
//   llm  "Providers"    the declared providers    LLM_<NAME>_API_KEY  llm:<name>    llm/<name>.yaml
//   mcp  "MCP servers"  the declared MCP servers  MCP_<NAME>_TOKEN    mcp:<name>    mcps/<name>.yaml
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "spec/config.h"

namespace tessarune::spec {

struct SecretGroup {
  std::string_view ID;
  std::string_view Label;

  // The name rule of the group's entities, "^[a-z0-9]+(_[a-z0-9]+)*$".
  bool ValidName(std::string_view name) const;
  std::string EnvVar(std::string_view name) const { return SecretEnvName(ID, name); }
  std::string User(std::string_view name) const { return SecretUser(ID, name); }
  std::string File(std::string_view name) const { return SecretFile(ID, name); }
  // The entities the configuration declares, in ascending byte order.
  std::vector<std::string> Entities(const Config& cfg) const;
};

// llm, then mcp.
const std::vector<SecretGroup>& SecretGroups();
// The group with this id exactly; nullptr for any other text.
const SecretGroup* FindSecretGroup(std::string_view id);

}  // namespace tessarune::spec
