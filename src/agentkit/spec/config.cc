/*
 * Holds the fixed table of configuration categories with the lookups derived from it, and the
 * values a Config works out from what was loaded: its notices as text, the default agent and the
 * depth limit.
 */
#include "agentkit/spec/config.h"

#include <algorithm>

namespace tessarune::spec {

const std::vector<Category>& Categories() {
  static const std::vector<Category> table = {
      {"llm", "Providers", "llm", ".yaml", true, true, false},
      {"agents", "Agents", "agents", ".md", true, true, false},
      {"server", "Server", "server", ".yaml", false, false, false},
      {"tools", "Tools", "tools", ".yaml", true, true, false},
      {"mcps", "MCP servers", "mcps", ".yaml", true, true, false},
      {"skills", "Skills", "skills", ".md", true, true, true},
  };
  return table;
}

std::optional<Category> CategoryByDir(std::string_view dir) {
  for (const Category& c : Categories()) {
    if (c.Dir == dir) return c;
  }
  return std::nullopt;
}

// Built once, on the first call. A folder shared by several hot categories is listed once.
const std::vector<std::string>& HotDirs() {
  static const std::vector<std::string> dirs = [] {
    std::vector<std::string> out;
    for (const Category& c : Categories()) {
      if (c.Hot() && std::find(out.begin(), out.end(), c.Dir) == out.end()) out.push_back(c.Dir);
    }
    std::sort(out.begin(), out.end());
    return out;
  }();
  return dirs;
}

// A notice with a path reads "path: message", one without is the message alone.
std::vector<std::string> Config::Deferred() const {
  std::vector<std::string> out;
  out.reserve(notices_.size());
  for (const Notice& n : notices_) out.push_back(n.Path.empty() ? n.Message : n.Path + ": " + n.Message);
  return out;
}

// A "main" that was left out still gives "main", so another agent does not quietly take its place.
std::string Config::DefaultAgent() const {
  if (Agents.contains("main") || leftOut_.contains("main") || Agents.empty()) return "main";
  return Agents.begin()->first;
}

// Zero or a negative value counts as unset and gives 1.
int64_t Config::MaxDepth() const {
  return Server.Agent.MaxDepth > 0 ? Server.Agent.MaxDepth : 1;
}

}  // namespace tessarune::spec
