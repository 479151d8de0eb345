// The two middlewares of node assembly: the depth guard and the round block.
#include <algorithm>

#include "base/text.h"
#include "build/assemble.h"

namespace tessarune::build {
namespace {

const ContextKey<int64_t> kDepthKey{"agent depth"};

}  // namespace

int64_t depthOf(const Context& ctx) {
  const int64_t* depth = ctx.value(kDepthKey);
  return depth == nullptr ? 0 : *depth;
}

// The depth tested is that of the agent now starting; the returned context carries one more for
// whatever runs under it. With max_ at 2, depths 0 and 1 keep task and depth 2 loses it.
Result<Context> depthGuard::before_agent(const Context& ctx, framework::AgentRunContext* run) {
  const int64_t depth = depthOf(ctx);
  if (run != nullptr && depth >= max_) {
    std::erase_if(run->tools, [&](const ToolPtr& tool) {
      // Null tools and tools whose info() fails stay in the list.
      if (!tool) return false;
      auto info = tool->info(ctx);
      return info && info->name == "task";
    });
  }
  return ctx.with_value(kDepthKey, depth + 1);
}

Result<Context> roundBlockMiddleware::before_agent(const Context& ctx, framework::AgentRunContext* run) {
  if (!block_ || run == nullptr) return ctx;
  const std::string text(text::trim_space(block_(ctx)));
  // A blank block leaves the instruction as it was, without stray empty lines in front.
  if (!text.empty()) run->instruction = text + "\n\n" + run->instruction;
  return ctx;
}

}  // namespace tessarune::build
