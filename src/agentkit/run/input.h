// The agent's input for one query turn: a system message with the turn's context block, the
// session's history made safe for the model, and the new user message with its attachments turned
// into something the model can use (images inlined, readable files mentioned by path, the rest
// named in a note).
#pragma once

#include <string>

namespace tessarune::run {

struct InputConfig {
  std::string ProjectRoot;  // the default project root
  std::string ExamplesDir;  // the agent framework's examples; "" for none
  std::string Workspace;    // the fallback workspace path
};

}  // namespace tessarune::run
