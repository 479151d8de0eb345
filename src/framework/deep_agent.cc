/*
 * Builds a chat-model agent by appending tools to the caller's configured list and passing that
 * config on.
 */
#include "framework/deep_agent.h"

#include "base/text.h"
#include "framework/file_tools.h"
#include "framework/task.h"
#include "framework/todos.h"

namespace tessarune::framework {

Result<std::shared_ptr<Agent>> new_deep_agent(const Context& ctx, DeepAgentConfig cfg) {
  const std::string agent = text::quote(cfg.agent.name);
  if (!cfg.without_general_sub_agent) {
    return failf("agent {}: there is no general-purpose sub-agent; set without_general_sub_agent", agent);
  }
  // A reference into cfg.agent, so every tool must be added before cfg.agent is moved away below.
  auto& tools = cfg.agent.tools;
  if (cfg.backend) {
    for (auto& t : new_file_tools(cfg.backend)) tools.push_back(std::move(t));
  }
  tools.push_back(new_write_todos_tool());
  if (!cfg.sub_agents.empty()) {
    auto task = new_task_tool(std::move(cfg.sub_agents));
    // A failure here ends the build under the agent's name, before any agent is made.
    if (!task) return fail(wrapf(task.error(), "agent {}", agent));
    tools.push_back(std::move(*task));
  }
  return std::shared_ptr<Agent>(TRY(new_chat_model_agent(ctx, std::move(cfg.agent))));
}

}  // namespace tessarune::framework
