/*
 * Replaces a conversation with a summary written by a model once its estimated size reaches the
 * trigger. before_agent puts the run's instruction into the context, where
 * before_model_rewrite_state finds it, so the size counts the instruction only if that hook ran
 * first. Past the trigger, summarize_within renders the messages as text, passes them in chunks to
 * summary_call and hands the result to the finalize callback, which decides the new message list.
 * The latest user message may then be added back at its end.
 */
#include "framework/summarize.h"

#include <algorithm>

#include "framework/run_scope.h"

namespace tessarune::framework {

namespace {

const ContextKey<std::string> kInstructionKey{"framework.summarize.instruction"};

constexpr std::string_view kPrompt =
    "You write the summary that replaces a conversation between a user and an AI agent which has grown "
    "too long for the agent's context. The agent goes on from your summary alone, so keep everything it "
    "needs: the user's requests (the latest one word for word), the decisions and constraints agreed on, "
    "what has been done so far and what came of it (files, commands, findings, errors), and the work "
    "under way with its next steps. Leave out greetings and whatever is settled and no longer matters. "
    "Write plain text in the language of the conversation.";
constexpr std::string_view kSummaryHeading = "Summary of the conversation so far:\n\n";

// Counts text only: roles, tool names and parts without text add nothing, so the estimate runs low
// for messages made of such parts.
std::int64_t message_bytes(const Message& m) {
  std::int64_t n = static_cast<std::int64_t>(m.content.size() + m.reasoning_content.size());
  for (const ToolCall& c : m.tool_calls) n += static_cast<std::int64_t>(c.function.arguments.size());
  for (const InputPart& p : m.user_input_multi_content) n += static_cast<std::int64_t>(p.text.size());
  for (const OutputPart& p : m.assistant_output_multi_content) n += static_cast<std::int64_t>(p.text.size());
  for (const LegacyPart& p : m.multi_content) n += static_cast<std::int64_t>(p.text.size());
  return n;
}

// Content wins over the parts, which are joined only when it is empty; message_bytes adds both.
// Reasoning is left out, so the summary model does not read it.
std::string text_of(const Message& m) {
  if (!m.content.empty()) return m.content;
  std::string out;
  for (const InputPart& p : m.user_input_multi_content) out += p.text;
  for (const OutputPart& p : m.assistant_output_multi_content) out += p.text;
  for (const LegacyPart& p : m.multi_content) out += p.text;
  return out;
}

// One message as the summary call reads it.
std::string render(const Message& m) {
  if (m.role == kRoleTool) return fmt::format("[result of {}]\n{}", m.tool_name, text_of(m));
  std::string out = fmt::format("[{}]\n{}", m.role, text_of(m));
  for (const ToolCall& c : m.tool_calls)
    out += fmt::format("\n[calls {} with {}]", c.function.name, c.function.arguments);
  return out;
}

MessagePtr latest_user(const std::vector<MessagePtr>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (*it && (*it)->role == kRoleUser) return *it;
  }
  return nullptr;
}

}  // namespace

std::int64_t estimate_tokens(std::string_view instruction, std::span<const MessagePtr> messages) {
  std::int64_t bytes = static_cast<std::int64_t>(instruction.size());
  for (const MessagePtr& m : messages) {
    if (m) bytes += message_bytes(*m);
  }
  // Takes four bytes as a token and rounds down: an instruction of 100 bytes and messages of 302
  // make 402 / 4 = 100. Bytes are not characters, so text with multi-byte UTF-8 characters counts
  // for more than its length.
  return bytes / 4;
}

Result<std::shared_ptr<SummarizationMiddleware>> new_summarization_middleware(SummarizationConfig cfg) {
  if (!cfg.model) return failf("summarization: no model");
  if (cfg.trigger_tokens < 1)
    return failf("summarization: the trigger must be at least 1 token, not {}", cfg.trigger_tokens);
  // Filled in here because summarize_within calls finalize without testing it.
  if (!cfg.finalize) cfg.finalize = default_finalize;
  return std::make_shared<SummarizationMiddleware>(std::move(cfg));
}

// Keeps the system messages in their order, since summarize_within leaves them out of what the
// model reads and they would otherwise be lost. The summary follows as a new user message that
// carries only its text.
Result<std::vector<MessagePtr>> default_finalize(const Context&, std::span<const MessagePtr> summarized,
                                                 MessagePtr summary) {
  if (!summary) return failf("summarization: no summary to finalize");
  std::vector<MessagePtr> out;
  for (const MessagePtr& m : summarized) {
    if (m && m->role == kRoleSystem) out.push_back(m);
  }
  out.push_back(
      std::make_shared<Message>(Message{.role = std::string(kRoleUser), .content = text_of(*summary)}));
  return out;
}

Result<Context> SummarizationMiddleware::before_agent(const Context& ctx, AgentRunContext* rc) {
  if (rc == nullptr) return ctx;
  return ctx.with_value(kInstructionKey, rc->instruction);
}

Result<Context> SummarizationMiddleware::before_model_rewrite_state(const Context& ctx, ModelState& state) {
  const std::string* instruction = ctx.value(kInstructionKey);
  // Reaching the trigger is enough. With a trigger of 1000, 3999 bytes estimate to 999 and pass
  // through, while 4000 bytes give 1000 and are summarized.
  if (estimate_tokens(instruction ? *instruction : "", state.messages) < cfg_.trigger_tokens) return ctx;
  std::vector<MessagePtr> after = TRY(summarize_within(ctx, state.messages, call_budget()));
  if (cfg_.internal_events) {
    if (const detail::RunScope* run = detail::run_scope(ctx)) {
      CustomizedAction action{.type = "after_summarize"};
      // Each message is copied, so whoever reads the event does not share objects with the run
      // that goes on.
      for (const MessagePtr& m : after)
        action.after_messages.push_back(m ? std::make_shared<Message>(*m) : m);
      // Emitted before the latest request is added back, so the event shows the list just as
      // finalize returned it.
      run->emitter.emit(ctx, AgentEvent{.agent_name = run->agent,
                                        .address = address_of(ctx),
                                        .action = AgentAction{.customized = std::move(action)}});
    }
  }
  // Kept only below the trigger: a request that alone reaches it would be summarised again at once.
  if (MessagePtr request = latest_user(state.messages);
      request && estimate_tokens("", {&request, 1}) < cfg_.trigger_tokens) {
    // Goes last even if replies and tool results came after it in the old list; with
    // default_finalize those survive only through the summary.
    after.push_back(std::move(request));
  }
  // Replaced only once the summary has succeeded: an earlier failure returns with the state's
  // messages untouched.
  state.messages = std::move(after);
  return ctx;
}

Result<std::vector<MessagePtr>> SummarizationMiddleware::summarize(const Context& ctx,
                                                                   std::vector<MessagePtr> state) const {
  // A budget of 0 means no limit: the whole conversation goes into one call, whatever its size,
  // and the trigger is not consulted.
  return summarize_within(ctx, state, 0);
}

std::int64_t SummarizationMiddleware::call_budget() const {
  // Three quarters of the window, leaving the rest for the prompt and the reply: 128000 gives
  // 96000. A window below 4 divides to 0, which summarize_within would read as no limit, hence the
  // floor of 1.
  if (cfg_.window_tokens > 0) return std::max<std::int64_t>(1, cfg_.window_tokens / 4 * 3);
  return cfg_.trigger_tokens;
}

Result<std::vector<MessagePtr>> SummarizationMiddleware::summarize_within(
    const Context& ctx, const std::vector<MessagePtr>& state, std::int64_t budget) const {
  std::vector<std::string> blocks;
  for (const MessagePtr& m : state) {
    if (m && m->role != kRoleSystem) blocks.push_back(render(*m));
  }
  // Also the result for a state that holds only system messages.
  if (blocks.empty()) return failf("summarization: nothing to summarize");
  // Back from tokens to bytes, at the four bytes a token that estimate_tokens uses.
  const auto limit = budget > 0 ? static_cast<size_t>(budget) * 4 : std::string::npos;
  // Oldest first: each call reads the summary so far and as many of the next messages as fit.
  std::string summary, chunk;
  for (const std::string& block : blocks) {
    // The 2 is the blank line between blocks. With a limit of 400 and blocks of 150, 200 and 100
    // bytes, the first two make 352; the third would make 454, so the chunk is summarized and the
    // third starts a new one. A block is not split: one over the limit fills a chunk alone, and
    // testing for an empty chunk avoids a call with nothing to read.
    if (!chunk.empty() && limit != std::string::npos &&
        summary.size() + chunk.size() + block.size() + 2 > limit) {
      summary = TRY(summary_call(ctx, summary, chunk));
      chunk.clear();
    }
    chunk += (chunk.empty() ? "" : "\n\n") + block;
  }
  // The chunk cannot be empty here: there is at least one block, and each clear is followed by an
  // append.
  summary = TRY(summary_call(ctx, summary, chunk));
  auto message = std::make_shared<Message>(
      Message{.role = std::string(kRoleUser), .content = std::string(kSummaryHeading) + summary});
  return cfg_.finalize(ctx, state, std::move(message));
}

Result<std::string> SummarizationMiddleware::summary_call(const Context& ctx, const std::string& earlier,
                                                          const std::string& conversation) const {
  // An empty earlier summary can only mean the first call, because a call that yields no text
  // fails below.
  const std::string asked = earlier.empty()
                                ? "The conversation so far:\n\n" + conversation + "\n\nWrite the summary now."
                                : "The summary of its earlier part:\n\n" + earlier +
                                      "\n\nThe conversation after that:\n\n" + conversation +
                                      "\n\nWrite the summary of the whole conversation now.";
  const std::vector<MessagePtr> input{
      std::make_shared<Message>(Message{.role = std::string(kRoleSystem), .content = std::string(kPrompt)}),
      std::make_shared<Message>(Message{.role = std::string(kRoleUser), .content = asked})};
  auto reply = cfg_.model->generate(ctx, input, CallOptions{});
  if (!reply) return fail(wrap("summarize the conversation", reply.error()));
  // A reply with only reasoning or tool calls counts as empty too. Accepting it would replace the
  // conversation with a bare heading.
  if (!*reply || text_of(**reply).empty())
    return failf("summarize the conversation: the model gave no summary");
  return text_of(**reply);
}

}  // namespace tessarune::framework
