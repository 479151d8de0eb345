// How full an agent's context may get: its model's context window, its compaction threshold in
// tokens, its provider and its model.
#pragma once

#include <string_view>

#include "contract/contract.h"
#include "spec/config.h"

namespace tessarune::build {

// The window, provider and model of a reference; all empty or 0 when cfg is none or the reference
// does not resolve. SummarizeAt is always 0.
contract::AgentContext modelContextOf(const spec::Config* cfg, std::string_view ref);
// modelContextOf with SummarizeAt from the `summarize_at` of the agent's declaration in cfg (an
// agent cfg does not declare counts as not declared).
contract::AgentContext agentContextOf(const spec::Config* cfg, std::string_view id, std::string_view ref);

}  // namespace tessarune::build
