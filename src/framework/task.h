// Agents that run inside a tool call: the task tool over named sub-agents, and the nested run it
// (and a skill fork) is made of.
//
// A nested run gets the call's context: the system's values (depth, round root, mode, workspace,
// tool failures) and the call's address flow down. With the calling agent's tools_internal_events
// on, the nested run's output and will-retry events join the caller's events under the nested
// agent's name; its end never does. A nested run that stops on interrupts makes the call return a
// composite interrupt, and when the caller resumes that call the nested run resumes with it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "framework/agent.h"
#include "framework/tool.h"

namespace tessarune::framework {

// task{subagent_type, description}: runs the named sub-agent with [user: description] and answers
// its final assistant text. An unknown name is the call's error.
Result<std::shared_ptr<const Tool>> new_task_tool(std::vector<std::shared_ptr<const Agent>> sub_agents);

namespace detail {
// Runs agent with input as a nested run of the call in ctx, or resumes its stopped run when the call
// resumes one. The final assistant text, the run's error, or a composite interrupt.
Result<std::string> run_nested(const Context& ctx, const Agent& agent, std::vector<MessagePtr> input);
}  // namespace detail

}  // namespace tessarune::framework
