/*
 * Runs Compact directly on a stored session, with a scripted summarizer in place of a model.
 * Messages with chosen token usage are appended first; Compact then hands the effective
 * conversation to the summarizer and appends the answer as a marked message. The tests compare its
 * result with that marker, with the summarizer's recorded input and with the stored transcript.
 * The limits pinned here are four messages and 4096 tokens, and a refused or failed compaction
 * must leave the session unchanged.
 */
#include "run/compact.h"

#include <gtest/gtest.h>

#include "base/ids.h"
#include "run/helpers.h"

namespace tessarune::run {
namespace {

namespace fw = framework;
using testing::SessionFixture;

// Without a token count the message carries no response metadata at all, which is different from
// reporting zero.
fw::MessagePtr assistant(std::string text, std::optional<int64_t> total_tokens) {
  fw::MessagePtr m = message::NewAssistant(std::move(text), {});
  if (total_tokens) {
    m->response_meta = fw::ResponseMeta{.usage = fw::TokenUsage{.total_tokens = *total_tokens}};
  }
  return m;
}

// Answers with a scripted summary, or fails; records what it was given.
class ScriptedSummarizer final : public Summarizer {
 public:
  explicit ScriptedSummarizer(Result<fw::MessagePtr> answer) : answer_(std::move(answer)) {}
  // The input is recorded before the answer is given, so a scripted failure leaves its trace too.
  // The answer is copied out rather than moved, which lets one summarizer serve several
  // compactions.
  Result<fw::MessagePtr> Summarize(const Context&, std::vector<fw::MessagePtr> messages) override {
    seen.push_back(std::move(messages));
    return answer_;
  }
  std::vector<std::vector<fw::MessagePtr>> seen;

 private:
  Result<fw::MessagePtr> answer_;
};

std::shared_ptr<ScriptedSummarizer> summarizing(std::string text) {
  return std::make_shared<ScriptedSummarizer>(message::NewUser(std::move(text)));
}

// user/assistant pairs; the last assistant reports total_tokens, the others 100 (none when the last
// reports none).
void converse(storage::Session& s, int pairs, std::optional<int64_t> total_tokens) {
  for (int i = 0; i < pairs; ++i) {
    ASSERT_TRUE(s.Append(message::NewUser("question " + std::to_string(i))));
    // With two pairs and 4096 the answers report 100 and then 4096; with no count given, neither
    // reports any. The smaller early figure would expose a baseline taken from the wrong answer.
    ASSERT_TRUE(s.Append(
        assistant("answer " + std::to_string(i), i + 1 == pairs || !total_tokens ? total_tokens : 100)));
  }
}

struct CompactTest : ::testing::Test {
  SessionFixture fx;
  void converse(int pairs, std::optional<int64_t> total_tokens) {
    // The member hides the free function of the same name, so the call has to be qualified to
    // reach it.
    run::converse(*fx.session, pairs, total_tokens);
  }
};

TEST_F(CompactTest, FourMessagesAt4096TokensCompact) {
  converse(2, 4096);
  // Text is estimated at four characters a token, so 400 characters stand for 100 tokens and the
  // saving is 4096 - 100 = 3996.
  auto summarizer = summarizing(std::string(400, 's'));
  const Time before = Time::now();
  auto r = Compact(Context(), fx.session, summarizer);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Superseded, 4);
  EXPECT_EQ(r->UsedTokens, 100);
  EXPECT_EQ(r->SavedTokens, 4096 - 100);
  EXPECT_GE(r->At, before);
  EXPECT_EQ(r->At.offset_seconds(), 0);

  ASSERT_EQ(summarizer->seen.size(), 1u);
  EXPECT_EQ(summarizer->seen[0].size(), 4u);
  // The summary is added behind the four messages it replaces; nothing is removed from the full
  // transcript.
  ASSERT_EQ(fx.session->Len(), 5);
  const fw::MessagePtr summary = fx.session->Messages(false).back();
  auto marker = message::ReadCompaction(summary);
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->Superseded, 4);
  EXPECT_EQ(marker->SavedTokens, 3996);
  EXPECT_EQ(marker->At, r->At);
  EXPECT_EQ(message::MessageAgent(summary), "main");
  EXPECT_TRUE(is_canonical_uuid(message::MessageID(summary)));
  EXPECT_EQ(message::MessageTS(summary), r->At);

  // The effective view now starts at the summary: a second compaction finds one message.
  auto again = Compact(Context(), fx.session, summarizer);
  ASSERT_FALSE(again);
  EXPECT_TRUE(is(again.error(), ErrNothingToCompact));
  EXPECT_EQ(again.error().message(), "there is nothing worth compacting yet: only 1 messages");
}

TEST_F(CompactTest, SupersededCountsMessagesBeforeAnEarlierCompaction) {
  converse(2, 5000);
  ASSERT_TRUE(Compact(Context(), fx.session, summarizing("first summary")));
  converse(2, 6000);
  auto summarizer = summarizing("second summary");
  auto r = Compact(Context(), fx.session, summarizer);
  ASSERT_TRUE(r) << r.error().message();
  // The count covers the whole transcript: four messages, the first summary and four more make
  // nine. The summarizer gets only the effective view, which is that summary and the four after
  // it.
  EXPECT_EQ(r->Superseded, 9);
  ASSERT_EQ(summarizer->seen[0].size(), 5u) << "the earlier summary and what followed it";
  EXPECT_EQ(message::Text(summarizer->seen[0][0]), "first summary");
}

TEST_F(CompactTest, SubAgentMessagesCountButAreNotSummarised) {
  // Four messages are needed to pass the minimum, and one of them is the sub-agent's. The
  // compaction therefore goes ahead only if that one is counted, while the summarizer receives the
  // other three.
  ASSERT_TRUE(fx.session->Append(message::NewUser("q")));
  fw::MessagePtr inner = assistant("inner", std::nullopt);
  message::StampSubagent(inner);
  ASSERT_TRUE(fx.session->Append(inner));
  ASSERT_TRUE(fx.session->Append(message::NewUser("q2")));
  ASSERT_TRUE(fx.session->Append(assistant("a", 8000)));
  auto summarizer = summarizing("sum");
  ASSERT_TRUE(Compact(Context(), fx.session, summarizer));
  ASSERT_EQ(summarizer->seen[0].size(), 3u);
  for (const auto& m : summarizer->seen[0]) EXPECT_FALSE(message::IsSubagent(m));
}

TEST_F(CompactTest, SavedTokensNeverBelowZero) {
  converse(2, 4096);
  // 20000 characters come to 5000 tokens, more than the 4096 the conversation held, so the
  // difference of -904 is reported as 0.
  auto r = Compact(Context(), fx.session, summarizing(std::string(20000, 'x')));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->UsedTokens, 5000);
  EXPECT_EQ(r->SavedTokens, 0);

  SessionFixture small;
  ASSERT_TRUE(small.session->Append(assistant("a", 50)));
  EXPECT_EQ(baselineTokens(*small.session), 50);
  // Against a baseline of 50, a summary of 400 characters costs 100 tokens and saves nothing,
  // while one of 100 characters costs 25 and saves 25.
  EXPECT_EQ(savedTokens(*small.session, message::NewUser(std::string(400, 'y'))), 0);
  EXPECT_EQ(savedTokens(*small.session, message::NewUser(std::string(100, 'y'))), 25);
}

TEST_F(CompactTest, BaselineIsTheLastAssistantThatReportsUsage) {
  EXPECT_EQ(baselineTokens(*fx.session), 0);
  ASSERT_TRUE(fx.session->Append(assistant("a", 7000)));
  ASSERT_TRUE(fx.session->Append(assistant("b", std::nullopt)));
  fw::MessagePtr user = message::NewUser("u");
  user->response_meta = fw::ResponseMeta{.usage = fw::TokenUsage{.total_tokens = 9}};
  // Neither of the two later messages may replace the 7000: the second answer reports no usage,
  // and the 9 belongs to a user message.
  ASSERT_TRUE(fx.session->Append(user));
  EXPECT_EQ(baselineTokens(*fx.session), 7000);
}

TEST(CompactFailures, EveryFailureLeavesTheTranscriptAsItWas) {
  const Error boom("model is down");
  struct Case {
    std::string name;
    int pairs;
    std::optional<int64_t> tokens;
    std::function<std::shared_ptr<Summarizer>()> summarizer;
    std::string want;
    // Left empty where a failure is known by its message alone and has no particular error to
    // compare with.
    std::optional<Error> is_err;
  };
  // The three refusals each miss one condition only: two messages with 90000 tokens fail on the
  // count, and four messages with 4095 tokens fail on the size. The other cases pass both limits
  // and fail at the summarizer.
  const std::vector<Case> cases = {
      {"too few messages", 1, 90000, [] { return summarizing("s"); },
       "there is nothing worth compacting yet: only 2 messages", ErrNothingToCompact},
      {"one token short", 2, 4095, [] { return summarizing("s"); },
       "there is nothing worth compacting yet: the context holds about 4095 tokens", ErrNothingToCompact},
      {"no answer reports usage", 2, std::nullopt, [] { return summarizing("s"); },
       "there is nothing worth compacting yet: the context holds about 0 tokens", ErrNothingToCompact},
      {"summarizer fails", 2, 5000, [&] { return std::make_shared<ScriptedSummarizer>(fail(boom)); },
       "model is down", boom},
      {"no summary", 2, 5000, [] { return std::make_shared<ScriptedSummarizer>(fw::MessagePtr()); },
       "the summarizer produced no summary", std::nullopt},
      {"no summarizer", 2, 5000, [] { return nullptr; }, "no summarizer", std::nullopt},
  };
  for (const Case& c : cases) {
    SessionFixture fx;
    converse(*fx.session, c.pairs, c.tokens);
    // The file is compared byte for byte as well as by length, so a rewrite that kept the number
    // of messages would also be noticed.
    const std::string before = *fs::read_file(fx.file("session.jsonl"));
    const int64_t len = fx.session->Len();
    auto r = Compact(Context(), fx.session, c.summarizer());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    const bool nothing = c.is_err && c.is_err->same(ErrNothingToCompact);
    EXPECT_EQ(is(r.error(), ErrNothingToCompact), nothing) << c.name;
    if (c.is_err) {
      EXPECT_TRUE(is(r.error(), *c.is_err)) << c.name;
    }
    EXPECT_EQ(*fs::read_file(fx.file("session.jsonl")), before) << c.name;
    EXPECT_EQ(fx.session->Len(), len) << c.name;
  }
  ASSERT_FALSE(Compact(Context(), nullptr, summarizing("s")));
  EXPECT_EQ(Compact(Context(), nullptr, summarizing("s")).error().message(), "no session");
}

TEST_F(CompactTest, AFailedAppendIsReturned) {
  converse(2, 5000);
  // Removing the session's folder makes the write fail after the summary has already been
  // produced.
  ASSERT_TRUE(fs::remove_all(path::dir(fx.file("x"))));
  auto r = Compact(Context(), fx.session, summarizing("s"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("append message: ", 0), 0u) << r.error().message();
  // The summary that could not be written must not stay in memory either, or the session would
  // differ from its file.
  EXPECT_EQ(fx.session->Len(), 4);
}

}  // namespace
}  // namespace tessarune::run
