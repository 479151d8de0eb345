// Compaction on request: the messages since the last compaction are summarised into one message,
// appended to the transcript with a compaction marker; the transcript's effective view, and so the
// model's history, starts at that summary from then on. Nothing is written before the append, so
// every failure leaves the transcript as it was. The caller makes sure no turn runs on the session.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "framework/message.h"
#include "message/message.h"
#include "storage/storage.h"

namespace tessarune::run {

// Fewer effective messages than this, or a smaller context, is not worth compacting.
inline constexpr int64_t kMinCompactMessages = 4;
inline constexpr int64_t kMinCompactTokens = 4096;

// Summarises a list of messages into one; the agent builder's per-agent summarizer implements it.
class Summarizer {
 public:
  virtual ~Summarizer() = default;
  // A null message means the summarizer produced none.
  virtual Result<framework::MessagePtr> Summarize(const Context& ctx,
                                                  std::vector<framework::MessagePtr> messages) = 0;
};

struct CompactResult {
  int64_t Superseded = 0;   // transcript messages before the summary was appended
  int64_t SavedTokens = 0;  // estimated
  int64_t UsedTokens = 0;   // estimated tokens of the summary
  Time At;                  // UTC
};

// Fails with "no session", "no summarizer", ErrNothingToCompact wrapped as "%w: only %d messages"
// or "%w: the context holds about %d tokens", the summarizer's error unchanged, "the summarizer
// produced no summary", or the transcript's append error unchanged.
Result<CompactResult> Compact(const Context& ctx, const std::shared_ptr<storage::Session>& session,
                              const std::shared_ptr<Summarizer>& summarizer);

// The total tokens the model last reported: of the transcript's last assistant message with usage;
// 0 when none has.
int64_t baselineTokens(storage::Session& session);
// The baseline minus the summary text's bytes / 4, never below 0.
int64_t savedTokens(storage::Session& session, const framework::MessagePtr& summary);

// Stamps a summary about to be appended, each stamp only where its key is absent: the compaction
// marker (the transcript's length, the saved tokens, at), the time at, the session's agent when it
// has one, and a new message id. Returns the marker as computed. Automatic compaction inside a
// turn archives its summary through this too.
message::Compaction markSummary(storage::Session& session, const framework::MessagePtr& summary,
                                const Time& at);

}  // namespace tessarune::run
