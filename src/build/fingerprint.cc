/*
 * Computes for each agent a digest of what it depends on: its own file, model provider file, tool
 * files, MCP servers, skills and sub-agents. computeDeps runs one depWalker over all agents; the
 * walker goes depth first, finishes the sub-agents before the agent and remembers finished agents
 * and file digests. A sub-agent's fingerprint feeds its parent's, so a change deep in the tree
 * reaches every agent above it.
 */
#include "build/fingerprint.h"

#include <algorithm>
#include <set>

#include "base/fs.h"
#include "base/ids.h"
#include "base/path.h"
#include "base/text.h"
#include "spec/decl/decl.h"
#include "spec/parsers.h"

namespace tessarune::build {
namespace {

// The patterns of an agent's `tools:` entries; entries that do not parse are skipped.
std::vector<decl::ToolNamePattern> patternsOf(const decl::List& tools) {
  std::vector<decl::ToolNamePattern> out;
  for (const std::string& entry : tools) {
    if (auto p = decl::ParseToolNamePattern(entry)) out.push_back(std::move(*p));
  }
  return out;
}

// Whether the patterns name a tool that file configures. Prefixes expand against the built-in
// tool names only.
bool configures(const std::vector<decl::ToolNamePattern>& patterns, const std::string& file) {
  for (const auto& p : patterns) {
    if (!p.prefix) {
      if (spec::ToolConfigFile(p.name) == file) return true;
      continue;
    }
    for (std::string_view name : decl::BuiltinAndConfigToolNames) {
      if (name.starts_with(p.name) && spec::ToolConfigFile(name) == file) return true;
    }
  }
  return false;
}

// Unlike configures, this compares a prefix with the allow entry directly: the prefix "read_" uses
// the entry "read_file".
bool uses(const std::vector<decl::ToolNamePattern>& patterns, const std::string& allow) {
  return std::ranges::any_of(
      patterns, [&](const auto& p) { return p.prefix ? allow.starts_with(p.name) : allow == p.name; });
}

// The configuration, the service and the MCP function are held by reference or pointer and must
// outlive the walker.
class depWalker {
 public:
  depWalker(const spec::Config& cfg, const spec::Service* svc, std::string_view skillsDir,
            const mcpToolsFn& mcpTools)
      : cfg_(cfg), svc_(svc), skillsDir_(skillsDir), mcpTools_(mcpTools), allows_(cfg.ToolAllows()) {}

  // walking holds the ids on the path from the starting agent down to this one, while table_ holds
  // finished agents. An agent shared by two parents is therefore computed once and is not mistaken
  // for a cycle.
  agentDeps of(const std::string& id, std::set<std::string>& walking) {
    if (auto done = table_.find(id); done != table_.end()) return done->second;
    const auto declared = cfg_.Agents.find(id);
    // An undeclared sub-agent gives an empty fingerprint, so its parent's changes once the agent
    // is declared.
    if (declared == cfg_.Agents.end()) return {};
    // Ends the recursion. If a lists b and b lists a, a walk from a feeds b the child line
    // "a=cycle:a". This marker is not stored in the table.
    if (walking.contains(id)) return {.fingerprint = "cycle:" + id, .files = {}, .live = {}};
    walking.insert(id);
    const decl::Agent& agent = declared->second;

    agentDeps rec;
    if (!agent.File.empty()) rec.files[agent.File] = configHash(agent.File);
    if (auto ref = spec::ParseRef(agent.ModelRef)) {
      const std::string file = "llm/" + ref->ProviderID + ".yaml";
      rec.files[file] = configHash(file);
    }
    addToolFiles(rec.files, agent);
    for (const std::string& server : agent.MCPServers) {
      const std::string file = "mcps/" + server + ".yaml";
      // The file is recorded even if the server offers no tools or there is no function to ask for
      // them.
      rec.files[file] = configHash(file);
      if (!mcpTools_) continue;
      auto tools = mcpTools_(server);
      if (tools.empty()) continue;
      // Sorted so that the order in which a server reports its tools does not change the
      // fingerprint. Tools "write" and "read" of server "files" give "mcp files read,write".
      std::ranges::sort(tools);
      rec.live.push_back("mcp " + server + " " + text::join(tools, ","));
    }
    for (const std::string& skill : agent.Skills)
      rec.files["skills/" + skill + "/SKILL.md"] = skillHash(skill);

    std::vector<std::string> children;
    for (const std::string& sub : agent.SubAgents)
      children.push_back(sub + "=" + of(sub, walking).fingerprint);
    rec.fingerprint = fingerprintOf(id, rec.files, rec.live, std::move(children));

    // The id leaves the path only after its sub-agents are done; from then on the table answers
    // for it.
    walking.erase(id);
    table_[id] = rec;
    return rec;
  }

  // Moves the table out, so it must be the last call on the walker.
  depTable take() { return std::move(table_); }

 private:
  // Every tool file gets an entry: its contribution to this agent, replaced by the digest of the
  // whole file when the agent names one of the file's tools exactly.
  void addToolFiles(std::map<std::string, std::string>& files, const decl::Agent& agent) {
    const auto patterns = patternsOf(agent.Tools);
    // This loop must come first: the next one overwrites entries with whole-file digests, and the
    // reverse order would undo that.
    for (const std::string& file : spec::ToolConfigFiles()) files[file] = contribution(patterns, file);
    for (const std::string& entry : agent.Tools) {
      const std::string file = spec::ToolConfigFile(entry);
      if (!file.empty()) files[file] = configHash(file);
    }
  }

  // Digests only what in the file concerns this agent. If the file allows "x" and "y" and the
  // patterns match just "x", the only line is "allow x", so removing "y" leaves the digest as it
  // was. No lines give "", meaning that the agent takes nothing from the file.
  std::string contribution(const std::vector<decl::ToolNamePattern>& patterns, const std::string& file) {
    std::vector<std::string> lines;
    if (configures(patterns, file)) lines.push_back("config " + configHash(file));
    if (auto allows = allows_.find(file); allows != allows_.end()) {
      for (const std::string& allow : allows->second) {
        if (uses(patterns, allow)) lines.push_back("allow " + allow);
      }
    }
    if (lines.empty()) return {};
    std::ranges::sort(lines);
    return hashBytes(text::join(lines, "\n"));
  }

  // An existing file, empty or not, has a digest; an absent or unreadable one has none. Every agent
  // asks for the tool files, so each file is read and hashed once per walk.
  const std::string& configHash(const std::string& rel) {
    // A failed read is remembered too, as "", so a walk does not try the file again and all agents
    // see the same digest.
    auto [it, fresh] = configDigests_.try_emplace(rel);
    if (fresh && svc_ != nullptr && !rel.empty()) {
      auto file = svc_->ReadFile(rel);
      if (file && !file->Revision.empty()) it->second = hashBytes(file->Content);
    }
    return it->second;
  }

  const std::string& skillHash(const std::string& name) {
    auto [it, fresh] = skillDigests_.try_emplace(name);
    if (fresh && !skillsDir_.empty() && !name.empty()) {
      auto content = fs::read_file(path::join(skillsDir_, name, "SKILL.md"));
      if (content) it->second = hashBytes(*content);
    }
    return it->second;
  }

  const spec::Config& cfg_;
  const spec::Service* svc_;
  const std::string skillsDir_;
  const mcpToolsFn& mcpTools_;
  const std::map<std::string, std::vector<std::string>> allows_;
  depTable table_;                                    // also the memo of finished agents
  std::map<std::string, std::string> configDigests_;  // by path under the config root
  std::map<std::string, std::string> skillDigests_;   // by skill name
};

}  // namespace

// Without a configuration the result is a null pointer, not an empty table. Each agent starts with
// a fresh path set, while the table carries over, so agents already reached as sub-agents cost one
// lookup.
std::shared_ptr<const depTable> computeDeps(const spec::Config* cfg, const spec::Service* svc,
                                            std::string_view skillsDir, const mcpToolsFn& mcpTools) {
  if (cfg == nullptr) return nullptr;
  depWalker walker(*cfg, svc, skillsDir, mcpTools);
  for (const auto& [id, agent] : cfg->Agents) {
    std::set<std::string> walking;
    walker.of(id, walking);
  }
  return std::make_shared<const depTable>(walker.take());
}

// Builds a text of one line per item and hashes it. Files arrive ordered by the map; live and
// children are taken by value and sorted here, so the callers' order has no effect. A file without
// a digest still adds its line, so the fingerprint changes when the file appears.
std::string fingerprintOf(std::string_view id, const std::map<std::string, std::string>& files,
                          std::vector<std::string> live, std::vector<std::string> children) {
  std::string feed = "agent " + std::string(id) + "\n";
  for (const auto& [path, digest] : files) feed += "file " + path + " " + digest + "\n";
  std::ranges::sort(live);
  for (const std::string& line : live) feed += "live " + line + "\n";
  std::ranges::sort(children);
  for (const std::string& line : children) feed += "child " + line + "\n";
  return hashBytes(feed);
}

std::string hashBytes(std::string_view bytes) {
  return sha256_hex(bytes);
}

}  // namespace tessarune::build
