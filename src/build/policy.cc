/*
 * Decides which tools run without approval and which an agent can reach at all. policyOf merges
 * the allow lists into one Policy, whose TierOf is a set look-up. A Table sorts an agent's entries
 * once into exact names, prefixes and servers; Blocked judges a name against them, and Filter
 * applies Blocked to a tool list while keeping the names for Observed. Filter and Observed share
 * state under mu_, whereas Blocked reads fixed fields and needs no lock.
 */
#include "build/policy.h"

#include <mutex>

namespace tessarune::build {

std::string layerList(std::string_view layer) {
  if (layer == LayerNotLoaded) return "tools";
  if (layer == LayerNotMounted) return "mcps";
  return {};
}

// A name that is not listed falls to ask, so a new or misspelt tool waits for approval.
Tier Policy::TierOf(std::string_view tool) const {
  return Tier(allow.contains(tool) ? TierAllow : TierAsk);
}

Policy policyOf(const spec::Config* cfg) {
  Policy p;
  auto add = [&p](std::string name) {
    p.allow.insert(name);
    p.Allow.push_back(std::move(name));
  };
  for (std::string_view name : builtinAllowedTools) add(std::string(name));
  if (cfg == nullptr) return p;
  for (std::string& name : cfg->AllowedTools()) add(std::move(name));
  for (const std::string& name : mcpAllowedNames(cfg->MCPs)) add(name);
  return p;
}

namespace {

std::vector<std::string> nonMCPEntries(const std::vector<std::string>& tools) {
  std::vector<std::string> out;
  for (const std::string& entry : tools) {
    // An MCP tool is gated by its server alone; its `tools:` entry has no effect.
    if (!decl::MCPServerOf(entry)) out.push_back(entry);
  }
  return out;
}

}  // namespace

Table::Table(std::string agent, const std::vector<std::string>& tools, const std::vector<std::string>& mcps)
    : Name(std::move(agent)), Load(nonMCPEntries(tools)) {
  for (const std::string& server : mcps) {
    if (!server.empty()) servers_.insert(server);
  }
  for (const std::string& entry : Load) {
    auto pattern = decl::ParseToolNamePattern(entry);
    if (!pattern) {
      loaded_.insert(entry);  // the configuration check reports it; here it is taken literally
    } else if (pattern->prefix) {
      // Kept without its star: web_* is stored as web_ and lets web_search through.
      loadPrefix_.push_back(pattern->name);
    } else {
      loaded_.insert(pattern->name);
    }
  }
}

Layer Table::Blocked(std::string_view tool) const {
  // An MCP name is settled by its server and does not fall through, so a wide `tools:` prefix
  // cannot admit it.
  if (auto server = decl::MCPServerOf(tool)) {
    return Layer(servers_.contains(*server) ? "" : LayerNotMounted);
  }
  if (loaded_.contains(tool)) return {};
  for (const std::string& prefix : loadPrefix_) {
    if (tool.starts_with(prefix)) return {};
  }
  return Layer(LayerNotLoaded);
}

bool Table::sameAsLastLocked(const std::vector<ToolPtr>& tools) const {
  if (!last_ || tools.size() != last_->tools.size()) return false;
  for (size_t i = 0; i < tools.size(); ++i) {
    // Compares identity and order; an expired pointer locks to null and so differs from a live
    // tool.
    if (last_->tools[i].lock() != tools[i]) return false;
  }
  return true;
}

Table::Filtered Table::Filter(const std::vector<ToolPtr>& tools) {
  {
    std::shared_lock lock(mu_);
    if (sameAsLastLocked(tools)) {
      Filtered out{.dropped = last_->dropped};
      // The stored positions are resolved in the caller's list, which was just found to hold the
      // same tools.
      for (const size_t at : last_->kept) out.kept.push_back(tools[at]);
      return out;
    }
  }
  Filtered out;
  std::vector<size_t> kept;
  std::set<std::string> seen;
  bool described = true;  // every tool's info() answered
  for (size_t at = 0; at < tools.size(); ++at) {
    auto info = tools[at]->info(Context());
    if (!info) described = false;
    if (info && !info->name.empty()) seen.insert(info->name);
    Layer layer = info ? Blocked(info->name) : Layer();
    if (layer.empty()) {
      out.kept.push_back(tools[at]);
      kept.push_back(at);
    } else {
      ++out.dropped[std::move(layer)];
    }
  }
  // Taken after the info() calls, so that no tool runs under the lock; of two concurrent calls,
  // the later to get here sets the names.
  std::unique_lock lock(mu_);
  observed_ = std::move(seen);
  last_.reset();
  // An incomplete answer is not stored, so the next call asks the tools again.
  if (described)
    last_ =
        LastFilter{.tools = {tools.begin(), tools.end()}, .kept = std::move(kept), .dropped = out.dropped};
  return out;
}

Table::ObservedNames Table::Observed() const {
  std::shared_lock lock(mu_);
  if (!observed_) return {};
  return {{observed_->begin(), observed_->end()}, true};
}

std::shared_ptr<Table> newTable(std::string agent, const std::vector<std::string>& tools,
                                const std::vector<std::string>& mcps) {
  return std::make_shared<Table>(std::move(agent), tools, mcps);
}

}  // namespace tessarune::build
