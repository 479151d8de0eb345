// The state file: its keys, the setters, pending approvals and decisions.
#include "base/json.h"
#include "base/text.h"
#include "helpers.h"
#include "storage/filestore/filestore.h"
#include "storage/filestore/session.h"
#include "support/nesting.h"

namespace tessarune::filestore {
namespace {

using testing::read;
using testing::write;

class State : public testing::SessionTest {
 protected:
  void SetUp() override {
    // The base set-up has to come first, since it provides the session whose folder the path below
    // points into.
    SessionTest::SetUp();
    state = session_file("state.json");
  }

  // The file is read anew on each call, so checks made through this see what was stored and not
  // what the object remembers.
  json::Json state_json() { return json::parse(read(state)).value(); }

  // A fresh object over the same folder, as after a restart.
  std::shared_ptr<storage::Session> reopen() {
    // This manager ends with the function, and the session that is returned lives on without it.
    auto fresh = NewFileManager(dir / "sessions", {.Logger = log.logger}).value();
    return fresh->Get(Context(), session->ID()).value();
  }

  // Makes every state write fail: the temporary file's name is taken by a folder.
  void break_writes() { ASSERT_TRUE(fs::make_dirs(state + ".tmp")); }

  std::string state;
};

// Two interrupts built here differ just in id and tool, so a mix-up of their order shows when
// whole approvals are compared.
contract::PendingInterrupt interrupt(std::string id, std::string tool) {
  return {.InterruptID = std::move(id),
          .Detail = contract::InterruptDetail{.ToolCallID = "call_1",
                                              .ToolName = std::move(tool),
                                              .Arguments = R"({"path":"a.txt"})",
                                              .Message = "may I?",
                                              .RequestedByAgent = "main",
                                              .CreatedAt = Time::from_unix(1700000000, 5)}};
}

// The id, the answer and the time all follow from n, so a record can be recognised by rebuilding
// it. For example, 5 gives "int_5", refused, at second 5.
storage::ApprovalRecord decision(int n) {
  return {.InterruptID = "int_" + std::to_string(n), .Approved = n % 2 == 0, .DecidedAt = Time::from_unix(n)};
}

TEST_F(State, NewSessionHoldsOnlyItsFirstKeys) {
  const json::Json s = state_json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  // The keys are sorted so that the test does not depend on their order in the file.
  // Authorization, pending approvals and decisions have no key until they are set.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"agent_id", "created_at", "title", "updated_at", "version"}));
  EXPECT_EQ(s["version"], 1);
  EXPECT_EQ(s["title"], "New Session");
  EXPECT_EQ(s["agent_id"], "main");
  EXPECT_EQ(Time::parse_rfc3339(s["created_at"].get<std::string>()).value(), session->CreatedAt());
  EXPECT_TRUE(read(state).ends_with("}\n"));
  // The object knows that no title has been chosen yet, while the file and the metadata already
  // carry the placeholder.
  EXPECT_EQ(session->Title(), "") << "the title waits for the first user message";
  EXPECT_EQ(session->Meta().Title, "New Session");
  EXPECT_EQ(session->Meta().MessageCount, 0);
}

TEST_F(State, SettersTrimPersistAndDefault) {
  // White space is trimmed before the test for an empty title, so a title of blanks is refused
  // too.
  auto blank = session->SetTitle("  \t ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "title must not be empty");
  ASSERT_TRUE(session->SetTitle("  Trip plans \n"));
  ASSERT_TRUE(session->SetAgentID("writer"));
  // An empty mode is not an error but a way to ask for the default one.
  ASSERT_TRUE(session->SetAuthorizationMode(""));
  EXPECT_EQ(session->AuthorizationMode(), "default");
  ASSERT_TRUE(session->SetAuthorizationMode("full"));
  ASSERT_TRUE(session->SetAuthorizationConfirmed(true));
  const json::Json s = state_json();
  EXPECT_EQ(s["title"], "Trip plans");
  EXPECT_EQ(s["agent_id"], "writer");
  EXPECT_EQ(s["authorization"], "full");
  EXPECT_EQ(s["authorization_confirmed"], true);

  auto back = reopen();
  EXPECT_EQ(back->Title(), "Trip plans");
  EXPECT_EQ(back->AgentID(), "writer");
  EXPECT_EQ(back->AuthorizationMode(), "full");
  EXPECT_TRUE(back->AuthorizationConfirmed());
}

TEST_F(State, UnknownAuthorizationWordOpensAsDefault) {
  json::Json s = state_json();
  // The word is compared with its case, so "Full" is not "full". The session still opens, and does
  // so with the default mode instead of one it was not clearly given.
  s["authorization"] = "Full";
  write(state, s.dump());
  EXPECT_EQ(reopen()->AuthorizationMode(), "default");
}

TEST_F(State, UnreadableStateFiles) {
  // A wrong version is reported with both numbers. Text that is not JSON and a key of the wrong
  // type both count as parse failures, checked by prefix because the details follow it.
  const struct {
    std::string content;
    std::string want;
  } cases[] = {
      {R"({"version":2})", state + " has version 2; expected 1"},
      {"{not json", "parse " + state + ": "},
      {R"({"version":1,"title":7})", "parse " + state + ": "},
  };
  for (const auto& c : cases) {
    write(state, c.content);
    // The session is opened directly and not through a manager, so the message lacks the "open
    // session" prefix that Get puts in front.
    auto r = FileSession::openSession(dir / "sessions", session->ID(), "", log.logger);
    ASSERT_FALSE(r) << c.content;
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
  }
}

TEST_F(State, OlderSinglePendingInterruptIsRead) {
  json::Json s = state_json();
  // In this older form the one interrupt lies directly under the pending key, with no list around
  // it. It has to come back as a list of one.
  s["pending"] = {{"interrupt_id", "int_old"},
                  {"detail", {{"tool_name", "execute"}, {"created_at", "2024-01-02T03:04:05Z"}}}};
  write(state, s.dump());
  auto back = reopen();
  ASSERT_TRUE(back->HasPending());
  auto p = back->PendingApproval().value();
  ASSERT_TRUE(p);
  ASSERT_EQ(p->Interrupts.size(), 1u);
  EXPECT_EQ(p->Interrupts[0].InterruptID, "int_old");
  ASSERT_TRUE(p->Interrupts[0].Detail);
  EXPECT_EQ(p->Interrupts[0].Detail->ToolName, "execute");
}

TEST_F(State, PendingApprovalLifecycle) {
  // An approval without interrupts would leave the session waiting with nothing to answer.
  auto none = session->SetPendingApproval({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "pending approval needs at least one interrupt");

  const storage::PendingApproval p{
      .Interrupts = {interrupt("int_a", "write_file"), interrupt("int_b", "execute")}};
  ASSERT_TRUE(session->SetPendingApproval(p));
  const json::Json s = state_json();
  // The key of the older form is still written, but empty; the interrupts themselves are in the
  // list.
  EXPECT_EQ(s["pending"]["interrupt_id"], "");
  ASSERT_EQ(s["pending"]["interrupts"].size(), 2u);
  EXPECT_EQ(s["pending"]["interrupts"][1]["interrupt_id"], "int_b");
  // In memory the arguments are a string holding JSON, but in the file they are part of the
  // document, so they can be looked into without a second parse.
  EXPECT_EQ(s["pending"]["interrupts"][0]["detail"]["arguments"]["path"], "a.txt") << "arguments stay JSON";

  EXPECT_EQ(reopen()->PendingApproval().value(), p);
  // Taking returns the approval and removes it from memory and from the file in one step, so it
  // cannot be answered twice.
  auto taken = session->TakePendingApproval().value();
  EXPECT_EQ(taken, p);
  EXPECT_FALSE(session->HasPending());
  EXPECT_FALSE(state_json().contains("pending"));

  const std::string before = read(state);
  // A second take is not an error: it returns no value and leaves the file as it was, down to the
  // update time.
  EXPECT_EQ(session->TakePendingApproval().value(), std::nullopt);
  EXPECT_EQ(read(state), before) << "nothing pending: nothing written";
  ASSERT_TRUE(session->ClearPendingApproval());
  EXPECT_NE(state_json()["updated_at"], json::parse(before).value()["updated_at"]) << "clear always writes";
}

// Arguments nested past the readers' bound are refused when written, and a state file holding them
// fails its session's opening with the reason; neither is ever followed down.
TEST_F(State, NestingPastTheReadersBoundIsRefusedClearly) {
  json::Json first = state_json();
  // The word "here" marks the place where the raw arguments are put in later, so the file can hold
  // a nesting the setter would not write.
  first["pending"] = {{"interrupts", {{{"interrupt_id", "int_a"}, {"detail", {{"arguments", "here"}}}}}}};
  // The text is kept from before the loop, as the accepted cases rewrite the state file.
  const std::string on_disk = first.dump();
  for (const auto& n : tessarune::testing::kNestings) {
    SCOPED_TRACE(n.levels);
    // The state, pending, the interrupts, one of them and its detail hold the arguments.
    const std::string args = tessarune::testing::nested_arrays(n.levels - 5);
    storage::PendingApproval p{.Interrupts = {interrupt("int_a", "write_file")}};
    p.Interrupts[0].Detail->Arguments = args;
    auto set = session->SetPendingApproval(p);
    if (n.accepted) {
      ASSERT_TRUE(set) << set.error().message();
      EXPECT_EQ(reopen()->PendingApproval().value()->Interrupts[0].Detail->Arguments, args);
      continue;
    }
    ASSERT_FALSE(set);
    EXPECT_TRUE(set.error().message().ends_with(tessarune::testing::kTooDeep)) << set.error().message();

    // The quotes are replaced along with the word, so the arguments enter the file as nested
    // arrays and not as a string.
    write(state, text::replace_all(on_disk, "\"here\"", args));
    auto opened = FileSession::openSession(dir / "sessions", session->ID(), "", log.logger);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "parse " + state + ": " + tessarune::testing::kTooDeep);
  }
}

TEST_F(State, DecisionsKeepTheNewestFifty) {
  // 45 and 10 records make 55, so the limit of 50 is crossed by the second call, and the trim has
  // to reach back into records from the first.
  std::vector<storage::ApprovalRecord> first, second;
  for (int i = 0; i < 45; ++i) first.push_back(decision(i));
  for (int i = 45; i < 55; ++i) second.push_back(decision(i));
  ASSERT_TRUE(session->RecordDecision(first));
  ASSERT_TRUE(session->RecordDecision(second));
  const auto kept = session->Decisions();
  ASSERT_EQ(kept.size(), 50u);
  // The five oldest, 0 to 4, are dropped.
  EXPECT_EQ(kept.front(), decision(5));
  EXPECT_EQ(kept.back(), decision(54));
  EXPECT_EQ(reopen()->Decisions(), kept);
  EXPECT_EQ(state_json()["decisions"].size(), 50u);
}

TEST_F(State, FailedWriteRestoresSetterButKeepsDecisions) {
  ASSERT_TRUE(session->SetTitle("kept"));
  break_writes();
  auto r = session->SetTitle("lost");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("persist title: open " + state + ".tmp: "))
      << r.error().message();
  // The setter puts the old title back after the failed write, so memory and file still agree.
  EXPECT_EQ(session->Title(), "kept");

  auto d = session->RecordDecision({decision(1)});
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().message().starts_with("persist approval decisions: ")) << d.error().message();
  // A decision stays in memory even though it could not be stored, because the user has already
  // made it. The caller still gets the error.
  EXPECT_EQ(session->Decisions(), std::vector<storage::ApprovalRecord>{decision(1)});

  auto p = session->SetPendingApproval({.Interrupts = {interrupt("int_x", "execute")}});
  ASSERT_FALSE(p);
  EXPECT_FALSE(session->HasPending()) << "a pending approval is held only once stored";
  // The new content goes to the temporary file first, so a failure there never touches the stored
  // state.
  EXPECT_EQ(json::parse(read(state)).value()["title"], "kept") << "the old file stays whole";
}

TEST_F(State, ReopenedBeforeTheFirstUserMessageKeepsNewSession) {
  auto back = reopen();
  // The reopened object takes the placeholder from the file as a real title. It is no longer
  // empty, so the first user message below does not replace it, unlike in a session that was never
  // reopened.
  EXPECT_EQ(back->Title(), "New Session");
  ASSERT_TRUE(back->Append(testing::msg("user", "plan a trip")));
  EXPECT_EQ(back->Title(), "New Session");
}

}  // namespace
}  // namespace tessarune::filestore
