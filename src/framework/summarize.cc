#include "framework/summarize.h"

#include <deque>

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

std::int64_t message_bytes(const Message& m) {
  std::int64_t n = static_cast<std::int64_t>(m.content.size() + m.reasoning_content.size());
  for (const ToolCall& c : m.tool_calls) n += static_cast<std::int64_t>(c.function.arguments.size());
  for (const InputPart& p : m.user_input_multi_content) n += static_cast<std::int64_t>(p.text.size());
  for (const OutputPart& p : m.assistant_output_multi_content) n += static_cast<std::int64_t>(p.text.size());
  for (const LegacyPart& p : m.multi_content) n += static_cast<std::int64_t>(p.text.size());
  return n;
}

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

}  // namespace

std::int64_t estimate_tokens(std::string_view instruction, std::span<const MessagePtr> messages) {
  std::int64_t bytes = static_cast<std::int64_t>(instruction.size());
  for (const MessagePtr& m : messages) {
    if (m) bytes += message_bytes(*m);
  }
  return bytes / 4;
}

Result<std::shared_ptr<SummarizationMiddleware>> new_summarization_middleware(SummarizationConfig cfg) {
  if (!cfg.model) return failf("summarization: no model");
  if (cfg.trigger_tokens < 1)
    return failf("summarization: the trigger must be at least 1 token, not {}", cfg.trigger_tokens);
  if (!cfg.finalize) cfg.finalize = default_finalize;
  return std::make_shared<SummarizationMiddleware>(std::move(cfg));
}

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
  if (estimate_tokens(instruction ? *instruction : "", state.messages) < cfg_.trigger_tokens) return ctx;
  std::vector<MessagePtr> after = TRY(summarize_within(ctx, state.messages, cfg_.trigger_tokens));
  if (cfg_.internal_events) {
    if (const detail::RunScope* run = detail::run_scope(ctx)) {
      CustomizedAction action{.type = "after_summarize"};
      for (const MessagePtr& m : after)
        action.after_messages.push_back(m ? std::make_shared<Message>(*m) : m);
      run->emitter.emit(
          ctx, AgentEvent{.agent_name = run->agent, .action = AgentAction{.customized = std::move(action)}});
    }
  }
  state.messages = std::move(after);
  return ctx;
}

Result<std::vector<MessagePtr>> SummarizationMiddleware::summarize(const Context& ctx,
                                                                   std::vector<MessagePtr> state) const {
  return summarize_within(ctx, state, 0);
}

Result<std::vector<MessagePtr>> SummarizationMiddleware::summarize_within(
    const Context& ctx, const std::vector<MessagePtr>& state, std::int64_t budget) const {
  std::deque<std::string> blocks;
  std::int64_t bytes = 0;
  for (const MessagePtr& m : state) {
    if (!m || m->role == kRoleSystem) continue;
    blocks.push_back(render(*m));
    bytes += static_cast<std::int64_t>(blocks.back().size());
  }
  if (blocks.empty()) return failf("summarization: nothing to summarize");
  // The oldest go first; the latest message always stays.
  while (budget > 0 && blocks.size() > 1 && bytes / 4 > budget) {
    bytes -= static_cast<std::int64_t>(blocks.front().size());
    blocks.pop_front();
  }
  std::string conversation;
  for (const std::string& b : blocks) conversation += (conversation.empty() ? "" : "\n\n") + b;
  const std::vector<MessagePtr> input{
      std::make_shared<Message>(Message{.role = std::string(kRoleSystem), .content = std::string(kPrompt)}),
      std::make_shared<Message>(
          Message{.role = std::string(kRoleUser),
                  .content = "The conversation so far:\n\n" + conversation + "\n\nWrite the summary now."})};
  auto reply = cfg_.model->generate(ctx, input, CallOptions{});
  if (!reply) return fail(wrap("summarize the conversation", reply.error()));
  if (!*reply || text_of(**reply).empty())
    return failf("summarize the conversation: the model gave no summary");
  auto summary = std::make_shared<Message>(
      Message{.role = std::string(kRoleUser), .content = std::string(kSummaryHeading) + text_of(**reply)});
  return cfg_.finalize(ctx, state, std::move(summary));
}

}  // namespace tessarune::framework
