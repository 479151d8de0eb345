/*
 * Holds the section table that drives loading and the getters that turn raw settings into usable
 * values. Numeric settings at 0 or below fall back to defaults here, so readers should use the
 * getters rather than the fields. Secrets are resolved through resolveSecret, which keeps only a
 * digest of each for later comparison.
 */
#include "spec/config.h"

#include <algorithm>

#include "base/ids.h"

namespace tessarune::spec {

const std::vector<Category>& Categories() {
  // Built once, on first use. Row order is load order, and CategoryByDir returns the first match.
  static const std::vector<Category> table = {
      {"llm", "Providers", "llm", ".yaml", true, true, &Config::loadProvider, false},
      {"agents", "Agents", "agents", ".md", true, true, &Config::loadAgent, false},
      {"server", "Server", "server", ".yaml", false, false, &Config::loadServer, false},
      {"tools", "Tools", "tools", ".yaml", true, true, &Config::loadTool, false},
      {"mcps", "MCP servers", "mcps", ".yaml", true, true, &Config::loadMCP, false},
      {"skills", "Skills", "skills", ".md", true, true, nullptr, true},
  };
  return table;
}

std::optional<Category> CategoryByDir(std::string_view dir) {
  for (const Category& c : Categories()) {
    if (c.Dir == dir) return c;
  }
  return std::nullopt;
}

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

std::vector<std::string> Config::Deferred() const {
  std::vector<std::string> out;
  out.reserve(notices_.size());
  for (const Notice& n : notices_) out.push_back(n.Path.empty() ? n.Message : n.Path + ": " + n.Message);
  return out;
}

Result<SecretResolution> Config::resolveSecret(std::string_view var) {
  SecretResolution r = TRY(secrets().resolve(var));
  // Reached only on success, since TRY returns early on an error; resolving the same variable
  // again overwrites its digest.
  secretDigests_[std::string(var)] = SecretDigest(r);
  return r;
}

std::string Config::SecretsDigest() const {
  std::string feed;
  // The map iterates by variable name, so the order in which secrets were resolved does not change
  // the result.
  for (const auto& [var, digest] : secretDigests_) feed += var + "=" + digest + "\n";
  return sha256_hex(feed);
}

std::string Config::DefaultAgent() const {
  // A left-out "main" is still named, so another agent does not silently take its place.
  if (Agents.contains("main") || leftOut_.contains("main") || Agents.empty()) return "main";
  return Agents.begin()->first;
}

int64_t Config::MaxDepth() const {
  // With 1, AgentSpecs still lists an agent's direct sub-agents, but those get none of their own.
  return Server.Agent.MaxDepth > 0 ? Server.Agent.MaxDepth : 1;
}

int64_t Config::MaxRetries() const {
  return Server.Retry.MaxRetries > 0 ? Server.Retry.MaxRetries : 5;
}

decl::Nanos Config::Debounce() const {
  const decl::Nanos d = Server.Watch.Debounce.value();
  return d.count() > 0 ? d : std::chrono::milliseconds(200);
}

bool Config::WatchEnabled() const {
  return Server.Watch.Enabled.value_or(true);
}

}  // namespace tessarune::spec
