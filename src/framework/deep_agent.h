// The deep agent: a ChatModelAgent with the file tools over a backend, write_todos, and, when it has
// sub-agents, task. Its tools come in this order: the configured ones, then ls, read_file,
// write_file, edit_file, glob, grep, write_todos, task.
#pragma once

#include <memory>
#include <vector>

#include "framework/agent.h"
#include "framework/fs_backend.h"

namespace tessarune::framework {

struct DeepAgentConfig {
  ChatModelAgentConfig agent;
  std::vector<std::shared_ptr<const Agent>> sub_agents;  // in declaration order
  std::shared_ptr<const FsBackend> backend;              // null: no file tools
  // There is no general-purpose sub-agent: false is refused.
  bool without_general_sub_agent = false;
};

Result<std::shared_ptr<Agent>> new_deep_agent(const Context& ctx, DeepAgentConfig cfg);

}  // namespace tessarune::framework
