/*
 * Shrinks a session's effective history to one summary message and refuses early when there is too
 * little to gain. Compact checks the message count and the last reported usage, hands the messages
 * that are not a subagent's to the summarizer, stamps the answer through markSummary and appends
 * it. The stamps come before the append, because the stored message has to carry its marker.
 */
#include "run/compact.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/ids.h"
#include "run/run.h"

namespace tessarune::run {

namespace fw = framework;

namespace {

int64_t textTokens(const fw::MessagePtr& m) {
  return static_cast<int64_t>(message::Text(m).size()) / 4;
}

// "%w: <detail>" with ErrNothingToCompact.
template <class... Args>
Error nothingToCompact(fmt::format_string<Args...> f, Args&&... args) {
  return Error::with_cause(ErrNothingToCompact.message() + ": " + fmt::format(f, std::forward<Args>(args)...),
                           ErrNothingToCompact);
}

}  // namespace

int64_t baselineTokens(storage::Session& session) {
  const std::vector<fw::MessagePtr> all = session.Messages(false);
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    const fw::MessagePtr& m = *it;
    if (m && m->role == fw::kRoleAssistant && m->response_meta && m->response_meta->usage) {
      return m->response_meta->usage->total_tokens;
    }
  }
  return 0;
}

int64_t savedTokens(storage::Session& session, const fw::MessagePtr& summary) {
  // A baseline of 10,000 and a summary of 2,000 bytes, counted as 500 tokens, give 9,500; a
  // summary larger than the baseline gives 0.
  return std::max<int64_t>(0, baselineTokens(session) - textTokens(summary));
}

message::Compaction markSummary(storage::Session& session, const fw::MessagePtr& summary, const Time& at) {
  // Len() is read while the summary is still outside the transcript: with 40 messages stored,
  // Superseded is 40.
  const message::Compaction marker{
      .Superseded = session.Len(), .SavedTokens = savedTokens(session, summary), .At = at};
  message::StampCompaction(summary, marker);
  message::StampTS(summary, at);
  message::StampAgent(summary, session.AgentID());
  message::StampMessageID(summary, new_uuid());
  return marker;
}

Result<CompactResult> Compact(const Context& ctx, const std::shared_ptr<storage::Session>& session,
                              const std::shared_ptr<Summarizer>& summarizer) {
  if (!session) return failf("no session");
  if (!summarizer) return failf("no summarizer");

  const std::vector<fw::MessagePtr> view = session->Messages(true);
  const auto count = static_cast<int64_t>(view.size());
  if (count < kMinCompactMessages) return fail(nothingToCompact("only {} messages", count));
  const int64_t baseline = baselineTokens(*session);
  // A session whose messages report no usage has a baseline of 0 and is refused here too.
  if (baseline < kMinCompactTokens) {
    return fail(nothingToCompact("the context holds about {} tokens", baseline));
  }

  std::vector<fw::MessagePtr> input;
  // Subagent messages count toward the minimum above but stay out of the summary, as buildInput
  // keeps them from the model.
  for (const fw::MessagePtr& m : view) {
    if (!message::IsSubagent(m)) input.push_back(m);
  }
  fw::MessagePtr summary = TRY(summarizer->Summarize(ctx, std::move(input)));
  if (!summary) return failf("the summarizer produced no summary");

  const Time at = Time::now().utc();
  const message::Compaction marker = markSummary(*session, summary, at);
  TRY(session->Append(summary));
  return CompactResult{.Superseded = marker.Superseded,
                       .SavedTokens = marker.SavedTokens,
                       .UsedTokens = textTokens(summary),
                       .At = at};
}

}  // namespace tessarune::run
