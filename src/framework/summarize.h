// The summarisation middleware: before a model call, once the conversation's estimated size reaches
// the trigger, the conversation is replaced by a summary the model writes, and the run goes on from
// [system messages..., summary, the latest user message]: the request under way stays word for word,
// as after a compaction on request, unless it alone reaches the trigger. summarize does the same on
// request, whatever the size, and keeps no message besides the summary.
//
// The estimate is bytes / 4 over the instruction and the messages' texts, reasoning and tool-call
// arguments. The summary is written by model calls without tools over a text rendering of every
// non-system message. When the middleware triggers by itself, each call reads at most the call
// budget (three quarters of the model's window, or the trigger when the window is not known): a
// longer conversation is summarised in chunks, oldest first, each call reading the summary so far
// and the next chunk; a single message longer than the budget is a chunk of its own. With internal
// events on, each summary is announced as an action event {customized "after_summarize", what
// finalize made (the summary its last message)} under the running agent's name. A failed summary
// call fails the model step.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "framework/middleware.h"

namespace tessarune::framework {

using SummaryFinalize = std::function<Result<std::vector<MessagePtr>>(
    const Context&, std::span<const MessagePtr> summarized, MessagePtr summary)>;

struct SummarizationConfig {
  std::shared_ptr<ChatModel> model;
  std::int64_t trigger_tokens = 0;  // at least 1
  bool internal_events = false;
  SummaryFinalize finalize;        // empty: default_finalize
  std::int64_t window_tokens = 0;  // the model's context window; 0: not known
};

class SummarizationMiddleware final : public Middleware {
 public:
  explicit SummarizationMiddleware(SummarizationConfig cfg) : cfg_(std::move(cfg)) {}

  // Keeps the run's instruction for the estimate.
  Result<Context> before_agent(const Context& ctx, AgentRunContext* rc) override;
  Result<Context> before_model_rewrite_state(const Context& ctx, ModelState& state) override;

  // Always summarises the whole of state; the finalized list.
  Result<std::vector<MessagePtr>> summarize(const Context& ctx, std::vector<MessagePtr> state) const;

 private:
  // The finalized list over a summary of state, written in calls that read at most budget tokens
  // of conversation each (0: one call over all of it).
  Result<std::vector<MessagePtr>> summarize_within(const Context& ctx, const std::vector<MessagePtr>& state,
                                                   std::int64_t budget) const;
  // One summary call over conversation, after the summary of what came before it ("" when none).
  Result<std::string> summary_call(const Context& ctx, const std::string& earlier,
                                   const std::string& conversation) const;
  std::int64_t call_budget() const;
  SummarizationConfig cfg_;
};

// Refuses a missing model and a trigger below 1.
Result<std::shared_ptr<SummarizationMiddleware>> new_summarization_middleware(SummarizationConfig cfg);

// The system messages of summarized, then the summary as a user message of text only.
Result<std::vector<MessagePtr>> default_finalize(const Context& ctx, std::span<const MessagePtr> summarized,
                                                 MessagePtr summary);

// The size estimate the trigger is compared with.
std::int64_t estimate_tokens(std::string_view instruction, std::span<const MessagePtr> messages);

}  // namespace tessarune::framework
