// Shared pieces of the agent tests: messages, agents and a run read to its end.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/agent.h"
#include "framework/run.h"
#include "support/fake_model.h"

namespace tessarune::framework {

using testing::fake_call;
using testing::FakeChatModel;
using testing::FakeTool;
using testing::FakeTurn;

inline MessagePtr user_message(std::string text) {
  return std::make_shared<Message>(Message{.role = "user", .content = std::move(text)});
}

// A refused configuration is recorded with ADD_FAILURE, which does not stop the test, and the
// caller gets null. Tests that expect a refusal call new_chat_model_agent themselves.
inline std::shared_ptr<ChatModelAgent> must_agent(ChatModelAgentConfig cfg) {
  auto agent = new_chat_model_agent(Context(), std::move(cfg));
  if (!agent) ADD_FAILURE() << agent.error().message();
  return agent ? *agent : nullptr;
}

struct Ran {
  RunOutcome outcome;
  std::vector<testing::SeenEvent> events;
};

// Streams by default; pass false to have the model asked for whole replies.
inline Ran run_to_end(std::shared_ptr<const Agent> agent, std::string question, bool streaming = true,
                      const Context& ctx = Context()) {
  RunHandle run =
      start_run(ctx, std::move(agent), AgentInput{{user_message(std::move(question))}, streaming});
  // The events are read to their end first and the outcome is asked for afterwards, so both halves
  // of Ran describe a run that is over.
  auto events = testing::read_events(run.events());
  return Ran{run.wait(), std::move(events)};
}

inline std::vector<std::string> tool_names(const std::vector<ToolInfo>& tools) {
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t.name);
  return names;
}

}  // namespace tessarune::framework
