// The agent's input for one query turn: a system message with the turn's context block, the
// session's history made safe for the model, and the new user message with its attachments turned
// into something the model can use (images inlined, readable files mentioned by path, the rest
// named in a note). Nothing here fails a turn: an unreadable or too large image and an unsupported
// file become lines of the note, and a malformed history is repaired rather than refused.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "framework/message.h"

namespace tessarune::run {

// The largest image inlined into the model's input.
inline constexpr int64_t kMaxImageBytes = 5 * 1024 * 1024;

// What the framework runs the agent with; streaming is always on.
struct AgentInput {
  std::vector<framework::MessagePtr> Messages;
  bool EnableStreaming = true;
};

struct InputConfig {
  std::string ProjectRoot;  // the default project root
  std::string ExamplesDir;  // the agent framework's examples; "" for none
  std::string Workspace;    // the fallback workspace path

  // user may be null. history is the session's effective transcript; sub-agent messages never
  // reach the input. workspace: the session's workspace directory; round_root: the round's
  // project root as the caller read it from ctx.
  AgentInput buildInput(const Context& ctx, const framework::MessagePtr& user,
                        std::span<const framework::MessagePtr> history, std::string_view workspace,
                        std::string_view round_root) const;

  // The project-root block of the round root carried in ctx (else ProjectRoot), lines joined with
  // "\n"; empty when there is no root. The agent builder puts it before every sub-agent's
  // instruction.
  std::string RoundProjectRootBlock(const Context& ctx) const;
};

}  // namespace tessarune::run
