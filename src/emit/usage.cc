// Token usage, context usage and the run error codes of model errors.
#include <array>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

#include "emit/deriver.h"
#include "message/message.h"

namespace tessarune::emit {
namespace {

// No single answer spends more; a count above it is a provider's fault, like a negative one.
constexpr int64_t kMaxPlausibleTokens = int64_t{1} << 40;

// A provider's count as a number to add: negative and implausible ones count as 0.
int64_t plausible(int64_t n) {
  return n < 0 || n > kMaxPlausibleTokens ? 0 : n;
}

// sum + plausible(n), held at the largest value rather than overflowing.
void add_to(int64_t& sum, int64_t n) {
  if (__builtin_add_overflow(sum, plausible(n), &sum)) sum = std::numeric_limits<int64_t>::max();
}

}  // namespace

namespace detail {

std::optional<contract::ContextUsage> context_usage_of_message(
    const fw::MessagePtr& m, const std::map<std::string, contract::AgentContext>& contexts) {
  if (!m || m->role != fw::kRoleAssistant || !m->response_meta || !m->response_meta->usage)
    return std::nullopt;
  std::string agent = message::MessageAgent(m);
  if (agent.empty()) return std::nullopt;
  const fw::TokenUsage& u = *m->response_meta->usage;
  int64_t used = plausible(u.total_tokens);
  if (used == 0) {
    add_to(used, u.prompt_tokens);
    add_to(used, u.completion_tokens);
  }
  if (used == 0) return std::nullopt;
  contract::AgentContext limits;
  if (auto it = contexts.find(agent); it != contexts.end()) limits = it->second;
  return contract::ContextUsage{.Agent = std::move(agent),
                                .Provider = limits.Provider,
                                .Model = limits.Model,
                                .UsedTokens = used,
                                .ContextWindow = limits.Window,
                                .SummarizeAt = limits.SummarizeAt,
                                .Summarized = 0,
                                .UpdatedAt = Time::now().utc()};
}

}  // namespace detail

contract::Usage SumUsage(std::span<const framework::MessagePtr> messages) {
  contract::Usage sum;
  for (const framework::MessagePtr& m : messages) {
    if (!m || !m->response_meta || !m->response_meta->usage) continue;
    const framework::TokenUsage& u = *m->response_meta->usage;
    add_to(sum.PromptTokens, u.prompt_tokens);
    add_to(sum.CompletionTokens, u.completion_tokens);
    add_to(sum.TotalTokens, u.total_tokens);
    add_to(sum.ReasoningTokens, u.completion_token_details.reasoning_tokens);
    add_to(sum.CachedTokens, u.prompt_token_details.cached_tokens);
  }
  return sum;
}

namespace {

struct CodeRow {
  std::array<std::string_view, 4> substrings;  // unused slots stay empty
  std::string_view code;
};

// Tried in order; the first row with a matching substring wins.
constexpr std::array<CodeRow, 8> kCodes{{
    {{"quota"}, "model_quota"},
    {{"401", "403", "auth"}, "model_auth"},
    {{"429", "rate_limit", "Too Many Requests"}, "model_rate_limit"},
    {{"529", "503", "overload"}, "model_overload"},
    {{"network", "TLS", "dial", "certificate"}, "model_network"},
    {{"timed out", "timeout", "DeadlineExceeded"}, "model_timeout"},
    {{"bad_request", "400"}, "model_bad_request"},
    {{"upstream"}, "model_upstream"},
}};

}  // namespace

std::string ErrorCode(const std::optional<Error>& err) {
  if (err) {
    const std::string& text = err->message();
    for (const CodeRow& row : kCodes) {
      for (std::string_view s : row.substrings) {
        if (!s.empty() && text.find(s) != std::string::npos) return std::string(row.code);
      }
    }
  }
  return "model_unknown";
}

std::map<std::string, contract::ContextUsage> ContextUsageOf(
    std::span<const framework::MessagePtr> messages,
    const std::map<std::string, contract::AgentContext>& contexts) {
  std::map<std::string, contract::ContextUsage> out;
  for (const framework::MessagePtr& m : messages) {
    if (auto usage = detail::context_usage_of_message(m, contexts))
      out.insert_or_assign(usage->Agent, *usage);
  }
  return out;
}

}  // namespace tessarune::emit
