/*
 * Pins down the small values that other run code relies on: error identities and texts, phase
 * words, the JSON form of an approval decision, and the defaults of a Config. The tests share no
 * state and need no session. Errors are compared by identity through wrapping, since their texts
 * may be extended on the way up.
 */
#include <unistd.h>

#include <climits>

#include <gtest/gtest.h>

#include "base/json.h"
#include "run/run.h"

namespace tessarune::run {
namespace {

TEST(RunErrors, TextsAndIdentityThroughWrapping) {
  const std::vector<std::pair<Error, std::string>> table = {
      {ErrSessionBusy, "session is busy"},
      {ErrTurnSuperseded, "turn superseded"},
      {ErrTurnStartTimeout, "turn start timeout"},
      {ErrNoPendingInterrupt, "no pending interrupt"},
      {ErrNoCheckpoint, "no checkpoint to resume"},
      {ErrAgentUnavailable, "the agent is not available"},
      {ErrInterrupted, "interrupted"},
      {ErrNothingToCompact, "there is nothing worth compacting yet"},
  };
  for (const auto& [err, text] : table) {
    EXPECT_EQ(err.message(), text);
    // The wrapper has a longer text of its own, so is() can succeed only by following the cause.
    const Error wrapped = Error::with_cause(fmt::format("{}: a turn is already running", err.message()), err);
    EXPECT_TRUE(is(wrapped, err)) << text;
    // Each wrapped error is also held against the other entries, which shows that no two of them
    // share an identity.
    for (const auto& [other, other_text] : table) {
      if (other_text != text) {
        EXPECT_FALSE(is(wrapped, other)) << text << " is " << other_text;
      }
    }
  }
}

// The result answers to two identities, ErrAgentUnavailable and the whole cause chain down to
// root, while its message is the cause's alone.
TEST(AgentUnavailable, MatchesTheValueAndItsCauseAndReadsAsTheCause) {
  const Error root("agent \"x\" is not declared");
  const Error cause = wrap("agent: build", root);
  const Error err = agentUnavailable(cause);
  EXPECT_EQ(err.message(), "agent: build: agent \"x\" is not declared");
  EXPECT_TRUE(is(err, ErrAgentUnavailable));
  EXPECT_TRUE(is(err, cause));
  EXPECT_TRUE(is(err, root));
  ASSERT_TRUE(err.cause().has_value());
  EXPECT_TRUE(err.cause()->same(cause));
  // Still found when the runtime wraps it further.
  EXPECT_TRUE(is(wrap("turn", err), ErrAgentUnavailable));
  // The cause is left unmarked: only the error built around it matches.
  EXPECT_FALSE(is(cause, ErrAgentUnavailable));
}

TEST(TurnPhase, Words) {
  EXPECT_EQ(String(TurnPhase::idle), "idle");
  EXPECT_EQ(String(TurnPhase::running), "running");
  EXPECT_EQ(String(TurnPhase::waiting_approval), "waiting_approval");
  EXPECT_EQ(String(TurnPhase::stopped), "stopped");
  // Values outside the named phases still give a word.
  EXPECT_EQ(String(static_cast<TurnPhase>(4)), "unknown");
  EXPECT_EQ(String(static_cast<TurnPhase>(255)), "unknown");
}

TEST(ApprovalDecision, JsonRoundTripAndEmptyReasonLeftOut) {
  const ApprovalDecision d{.InterruptID = "int_1", .Approved = true, .Reason = "looks fine"};
  EXPECT_EQ(json::encode(to_json(d)), R"({"interruptId":"int_1","approved":true,"reason":"looks fine"})");
  EXPECT_EQ(json::encode(to_json(ApprovalDecision{.InterruptID = "int_2"})),
            R"({"interruptId":"int_2","approved":false})");

  ApprovalDecision back;
  ASSERT_TRUE(read_json(to_json(d), back));
  EXPECT_EQ(back, d);

  // Keys match without regard to case: "InterruptID" fills the field written as "interruptId".
  ApprovalDecision folded;
  ASSERT_TRUE(read_json(*json::parse_ordered(R"({"InterruptID":"a","Approved":true})"), folded));
  EXPECT_EQ(folded, (ApprovalDecision{.InterruptID = "a", .Approved = true}));

  ApprovalDecision bad;
  auto r = read_json(*json::parse_ordered(R"({"interruptId":"a","approved":"yes"})"), bad);
  ASSERT_FALSE(r);
  // The error has to name the offending field.
  EXPECT_NE(r.error().message().find("approved"), std::string::npos) << r.error().message();
}

TEST(Config, DefaultsFillTimeoutAndInstanceButKeepTheLeaseTime) {
  const Config cfg = withDefaults(Config{});
  EXPECT_EQ(cfg.StartTimeout, std::chrono::seconds(60));
  // A zero lease time is passed through, unlike the zero start timeout above.
  EXPECT_EQ(cfg.LeaseTTL, Duration::zero());

  // The buffer is zeroed and gethostname gets one byte less than its size, so the name stays
  // terminated even at full length.
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  const std::string want = fmt::format("{}:{}", host[0] ? host : "unknown", getpid());
  EXPECT_EQ(cfg.InstanceID, want);
  EXPECT_EQ(defaultInstanceID(), want);
  EXPECT_FALSE(cfg.Logger.enabled(Context(), logging::kError));

  Config given;
  given.StartTimeout = std::chrono::seconds(5);
  given.InstanceID = "node-a:7";
  given.LeaseTTL = std::chrono::seconds(30);
  const Config kept = withDefaults(given);
  EXPECT_EQ(kept.StartTimeout, std::chrono::seconds(5));
  EXPECT_EQ(kept.InstanceID, "node-a:7");
  EXPECT_EQ(kept.LeaseTTL, std::chrono::seconds(30));

  // Negative counts as unset too: -1s becomes 60s.
  given.StartTimeout = -std::chrono::seconds(1);
  EXPECT_EQ(withDefaults(given).StartTimeout, std::chrono::seconds(60));
}

}  // namespace
}  // namespace tessarune::run
