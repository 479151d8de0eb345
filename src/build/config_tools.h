// The configuration tools: six tools through which an agent edits its own configuration tree —
// config_get, config_validate, config_template, config_notices, config_tier and config_write.
// Every read, check and write goes through the configuration service, which owns paths, revisions,
// validation and marks; these tools decide what they take and what they answer.
//
// Two time frames run through the answers, and each answer names its own in `source`:
//   "disk"     the files under the configuration root now; a write earlier in this turn shows.
//   "running"  the generation this turn was built from; a write shows only once the next turn
//              rebuilds the tree (the builder reloads marked files before its next build).
//
// The tools are made once per snapshot and bound to its generation, its policy and its dependency
// table; they hold nothing mutable and take no lock.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "build/fingerprint.h"
#include "build/registry.h"
#include "framework/tool.h"
#include "framework/typed_tool.h"
#include "spec/config.h"
#include "spec/service.h"

namespace tessarune::build {

// The first provider of the registry and the only one that is not optional.
class configToolProvider final : public toolProvider {
 public:
  std::string ID() const override { return "config"; }
  bool Optional() const override { return false; }
  // The six tools in the order above; none without a configuration or a service. Never fails.
  Result<std::vector<ToolPtr>> Provide(const Context& ctx, const toolEnv& env) const override;
};

// A call's arguments as the tool's parameters declare them, by parameter name; a missing one reads
// as "" or false.
class configArgs {
 public:
  const std::string& text(std::string_view name) const;
  bool flag(std::string_view name) const;

 private:
  friend class configTool;
  std::map<std::string, std::string, std::less<>> texts_;
  std::map<std::string, bool, std::less<>> flags_;
};

// A tool's body: the arguments in, the answer record out.
using configBody = std::function<Result<json::Ordered>(const Context& ctx, const configArgs& args)>;

// One configuration tool. A call whose argument text carries the call guard's truncated or
// malformed marker runs nothing. Otherwise the text ("" counts as {}) is read as a JSON object into
// the parameters ("string" and "boolean" ones), keys matched without regard to ASCII case and
// unknown keys ignored; a text that does not read fails with "<tool>: <the reader's message>". A
// tool without parameters reads nothing. The body's answer is written with two-space indentation
// and "<", ">", "&" escaped; its errors come back unchanged.
class configTool final : public framework::Tool {
 public:
  configTool(std::string name, std::string desc, std::vector<framework::ToolField> params, configBody run);

  Result<framework::ToolInfo> info(const Context& ctx) const override;
  framework::ToolKind kind() const override { return framework::ToolKind::invokable; }

 private:
  Result<std::string> invoke(const Context& ctx, std::string args,
                             const framework::ToolOptions& opts) const override;
  Result<configArgs> read(std::string_view args) const;

  framework::ToolInfo info_;
  std::vector<framework::ToolField> params_;
  configBody run_;
};

// --- Answers -------------------------------------------------------------------------------------

// config_get without a path: the sections, the files that exist and what the running tree holds.
Result<json::Ordered> configOverview(const spec::Service& svc, const spec::Config& running);

// The two per-agent dependency tables an impact answer compares. Lists are ascending.
struct impactView {
  const depTable& running;
  const depTable& disk;

  // Agents of the disk tree the next turn builds anew: a new fingerprint, or new altogether.
  std::vector<std::string> rebuilds() const;
  // Paths whose digest differs for some agent of the disk tree (all non-empty ones of a new agent).
  std::vector<std::string> changedFiles() const;
  // Agents whose own files (not a sub-agent's) hold a non-empty digest for path in either table.
  std::vector<std::string> dependents(std::string_view path) const;
  // Some agent of the disk tree sees other content at path than the running tree did.
  bool changed(std::string_view path) const;
};

// config_get with impact: who depends on path and who the next turn rebuilds, the whole tree's
// changed files when path is empty. Loads the tree on disk and computes its table as the snapshot
// does (with mcp and skillsDir); runningDeps may be none (no agent). Fails with "config_get: no
// configuration service is wired", "the configuration on disk does not load: %w", or the read
// gate's refusal.
Result<json::Ordered> impactAnswer(const spec::Service* svc, const spec::Config& running,
                                   const depTable* runningDeps, const mcpToolsFn& mcp,
                                   std::string_view skillsDir, std::string_view path);

// config_tier's error for an agent the running tree lacks: left out of the tree, written this
// turn, or not there at all.
Error missingAgentError(const spec::Service& svc, const spec::Config& running, std::string_view id);

}  // namespace tessarune::build
