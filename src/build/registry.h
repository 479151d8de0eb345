// The tool registry: the built-in tools that every agent of one configuration generation is offered,
// gathered from an ordered list of tool providers. Which of them an agent sees, and which ask for
// approval, is decided per agent later (policy.h, gate.h).
//
// Every batch a provider returns is checked before it is accepted: names present, each tool
// runnable, unique across providers, and none taking a name that belongs to the agent itself (its
// file tools, `execute`, the deep agent's tools, `skill`) or to the configuration tools.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "build/fingerprint.h"
#include "framework/tool.h"
#include "spec/config.h"
#include "spec/service.h"

namespace tessarune::build {

using ToolPtr = std::shared_ptr<const framework::Tool>;

// Closes a resource that a provider opened; the builder runs it once, at its own close.
using Closer = std::function<void()>;
// Hands a closer to the builder.
using TrackFn = std::function<void(Closer)>;
// Loads the tree again when files were written through the configuration service, and makes it the
// generation in force (the builder's reload of marked files).
using ReloadFn = std::function<void()>;

// What every provider receives; built by the snapshot from its own fields.
struct toolEnv {
  spec::ConfigPtr cfg;
  std::string projectRoot;  // the server's default project root
  std::string dataDir;
  logging::Logger log;  // discards unless the builder has a logger
  TrackFn track;        // may be empty: nothing is handed on
  ReloadFn reload;      // may be empty: a write waits for the next build or the watcher
  std::shared_ptr<spec::Service> svc;
  std::shared_ptr<const depTable> deps;  // the snapshot's per-agent dependency records
  mcpToolsFn mcp;                        // may be empty
  std::string skillsDir;                 // empty when there is none
};

// A source of built-in tools. Providers are shared by every snapshot of a builder and called one
// after the other, never at once.
class toolProvider {
 public:
  virtual ~toolProvider() = default;
  // Names the provider in messages; the owner key of reserved names.
  virtual std::string ID() const = 0;
  // Whether a failure only switches this provider's tools off for the snapshot.
  virtual bool Optional() const = 0;
  virtual Result<std::vector<ToolPtr>> Provide(const Context& ctx, const toolEnv& env) const = 0;
};

class toolRegistry {
 public:
  explicit toolRegistry(std::vector<std::shared_ptr<const toolProvider>> providers)
      : providers_(std::move(providers)) {}

  // The accepted tools in provider order. A non-optional provider's failure, or any rejected batch,
  // fails with "tool provider <ID>: <cause>"; an optional provider's failure is logged as
  // "[agent] tool provider disabled" and its tools are left out.
  Result<std::vector<ToolPtr>> Build(const Context& ctx, const toolEnv& env) const;

 private:
  std::vector<std::shared_ptr<const toolProvider>> providers_;
};

// The batch's names in order, or the first refusal. seen maps every name accepted from earlier
// providers to the provider that gave it.
Result<std::vector<std::string>> validateBatch(const Context& ctx, std::string_view provider,
                                               const std::vector<ToolPtr>& tools,
                                               const std::map<std::string, std::string>& seen);

// A text longer than maxBytes cut to at most maxBytes on a character boundary, followed by
// "\n\n[truncated: %d more bytes]" with the count of bytes cut: how a capped tool result ends.
std::string truncatedText(std::string_view text, size_t maxBytes);

// A name that belongs to a component of the agent, or to one provider alone.
struct reservedTool {
  std::string owner;  // the only provider that may supply it; empty: none may
  std::string label;  // how messages name the owner
};
const std::map<std::string, reservedTool, std::less<>>& reservedTools();

// The tools that never ask for approval; every policy starts from them. The write tools
// (write_file, edit_file, execute) are not among them.
inline constexpr std::array<std::string_view, 7> builtinAllowedTools = {"ls",   "read_file",   "glob", "grep",
                                                                        "task", "write_todos", "skill"};

}  // namespace tessarune::build
