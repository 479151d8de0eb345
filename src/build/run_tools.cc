// The tool filter, the unknown-tool scope and its reply.
#include <algorithm>

#include "base/text.h"
#include "build/gate.h"

namespace tessarune::build {

namespace {

// The run's tool names, written by unknownToolScope and read by UnknownToolsReply.
const ContextKey<std::vector<std::string>> toolNamesKey{"build.tool_names"};

}  // namespace

Result<Context> filterMiddleware::before_agent(const Context& ctx, framework::AgentRunContext* run) {
  if (!table_ || run == nullptr) return ctx;
  Table::Filtered f = table_->Filter(run->tools);
  // Untouched when nothing was dropped: the same list, not a copy.
  if (!f.dropped.empty()) run->tools = std::move(f.kept);
  return ctx;
}

Result<Context> unknownToolScope::before_agent(const Context& ctx, framework::AgentRunContext* run) {
  if (run == nullptr) return ctx;
  return ctx.with_value(toolNamesKey, toolNamesOf(run->tools));
}

std::vector<std::string> toolNamesOf(const std::vector<ToolPtr>& tools) {
  std::vector<std::string> names;
  for (const ToolPtr& tool : tools) {
    if (auto info = tool->info(Context())) names.push_back(info->name);
  }
  std::ranges::sort(names);
  return names;
}

Result<std::string> UnknownToolsReply(const Context& ctx, const std::string& tool, const std::string&) {
  const std::vector<std::string>* names = ctx.value(toolNamesKey);
  if (names == nullptr || names->empty()) {
    return fmt::format(
        "[tool unavailable] {} is not available in this turn, and this turn exposes no tools. Answer from "
        "what you already have; do not call it again.",
        text::quote(tool));
  }
  return fmt::format(
      "[tool unavailable] {} is not available in this turn. Available tools: {}. Use one of those, or answer "
      "without it; do not call {} again.",
      text::quote(tool), text::join(*names, ", "), text::quote(tool));
}

}  // namespace tessarune::build
