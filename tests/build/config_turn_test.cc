// One conversation of a built agent with its configuration tools against the fake OpenAI endpoint:
// it reads a file, writes it behind the user's approval, and asks for tiers in the same turn; the
// next build rebuilds only the agent that depends on the file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "approval/approval.h"
#include "base/json.h"
#include "builder_tree.h"
#include "contract/contract.h"
#include "framework/runner.h"
#include "spec/write.h"

namespace tessarune::build {
namespace {

using ::tessarune::testing::chat_message_reply;
using testing::agentFile;
using testing::BuilderTree;
using Kind = framework::RunOutcome::Kind;

::tessarune::testing::FakeReply callReply(const std::string& id, const std::string& tool, json::Json args) {
  // The OpenAI format carries a call's arguments as a string of JSON, not as a nested object,
  // hence the dump().
  json::Json call{
      {"id", id}, {"type", "function"}, {"function", {{"name", tool}, {"arguments", args.dump()}}}};
  // One call per reply keeps the script and the requests in step: request n+1 ends with the result
  // of the call in reply n, which is how the test indexes them below.
  return chat_message_reply(
      {{"role", "assistant"}, {"content", ""}, {"tool_calls", json::Json::array({call})}}, "tool_calls");
}

// The run's events read to the end, then its outcome.
framework::RunOutcome finish(framework::RunHandle& run) {
  while (run.events().next()) continue;
  return run.wait();
}

// The last tool result a model request carried, parsed.
json::Json lastToolResult(const ::tessarune::testing::ReceivedRequest& request) {
  // The body is kept in a local because last is a reference into it.
  const json::Json body = request.json();
  const json::Json& last = body["messages"].back();
  EXPECT_EQ(last["role"], "tool");
  // A tool message's content is itself JSON text, so it is parsed a second time. This function
  // returns a value and cannot use ASSERT, so a parse failure is recorded and null is returned.
  auto parsed = json::parse(last["content"].get<std::string>());
  EXPECT_TRUE(parsed) << last["content"];
  return parsed ? *parsed : nullptr;
}

// Four replies are scripted up front. The first run uses two of them and stops at config_write;
// the resumed run uses the other two.
TEST(ConfigTurn, WriteAsksRunsOnceApprovedAndTheNextBuildRebuildsOnlyItsDependent) {
  ASSERT_TRUE(approval::RegisterTypedValues());
  BuilderTree tree;
  // config_write is left out of the allows list, so it falls to asking, while the other two
  // configuration tools run without a pause.
  tree.put("tools/config.yaml", "allows: [config_get, config_tier]\n");
  tree.put("agents/main.md", agentFile("model: acme/chat\ntools: [config_get, config_write, config_tier]"));
  const std::string before = agentFile("model: acme/mini\ntools: [ls]");
  const std::string after = agentFile("model: acme/mini\ntools: [ls, grep]");
  tree.put("agents/b.md", before);
  tree.start();
  // Both agents and the version are taken before the write, as the baseline for the comparison
  // after the next build.
  const auto main1 = tree.must("main");
  const auto b1 = tree.must("b");
  const std::string running = tree.builder->currentSnapshot()->cfg->Version;

  tree.llm.push(callReply("c1", "config_get", {{"path", "agents/b.md"}}));
  // The script is fixed before the run, so the base revision is computed here from the same text;
  // the check of got["revision"] below shows that config_get reports that very value.
  tree.llm.push(
      callReply("c2", "config_write",
                {{"path", "agents/b.md"}, {"content", after}, {"baseRevision", spec::Revision(before)}}));
  tree.llm.push(callReply("c3", "config_tier", {{"agent", "b"}}));
  tree.llm.push(::tessarune::testing::chat_reply("b can grep from the next turn on"));

  const Context ctx = contract::WithMode(Context(), std::string(contract::ModeDefault));
  const framework::Runner runner({.agent = main1.Agent, .streaming = false});
  framework::RunHandle first = runner.run(
      ctx,
      {std::make_shared<framework::Message>(framework::Message{.role = "user", .content = "let b grep"})});
  const framework::RunOutcome stopped = finish(first);
  ASSERT_EQ(stopped.kind, Kind::interrupted) << (stopped.error ? stopped.error->message() : "");
  ASSERT_EQ(stopped.interrupts.size(), 1u);
  const auto* info = stopped.interrupts[0].info.get<approval::ApprovalInfo>();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->ToolName, "config_write");
  EXPECT_EQ(tree.dir.read("root/agents/b.md"), before) << "nothing is written before the approval";

  const auto requests = tree.llm.requests();
  // The second request carries the result of config_get and was answered with the config_write
  // call, which stopped the run before a third request.
  ASSERT_EQ(requests.size(), 2u);
  const json::Json got = lastToolResult(requests[1]);
  EXPECT_EQ(got["revision"], spec::Revision(before));
  EXPECT_EQ(got["source"], "disk");

  // The decision is matched to the pending call by the interrupt's id, and the saved run state
  // lets the run go on from that call.
  auto resumed =
      runner.resume(ctx, stopped.run_state,
                    {{stopped.interrupts[0].id,
                      framework::TypedValue::of(approval::Decision{.Approved = true, .Reason = ""})}});
  ASSERT_TRUE(resumed) << resumed.error().message();
  const framework::RunOutcome done = finish(*resumed);
  ASSERT_EQ(done.kind, Kind::completed) << (done.error ? done.error->message() : "");
  EXPECT_EQ(tree.dir.read("root/agents/b.md"), after);

  const auto all = tree.llm.requests();
  // Counted over both runs: all[2] ends with the result of config_write and all[3] with that of
  // config_tier.
  ASSERT_EQ(all.size(), 4u);
  const json::Json written = lastToolResult(all[2]);
  EXPECT_EQ(written["revision"], spec::Revision(after));
  EXPECT_EQ(written["applied"], true);
  EXPECT_EQ(written["runningVersion"], running);
  // Still the tree this turn was built from: b's tools as they were.
  const json::Json tiers = lastToolResult(all[3]);
  // The file on disk already lists grep, yet only ls comes back.
  EXPECT_EQ(tiers["tools"], json::Json::parse(R"([{"name":"ls","tier":"allow"}])"));
  EXPECT_EQ(tiers["source"], "running");
  // The last request repeats the whole conversation, so this one check covers the results of all
  // three calls.
  EXPECT_THAT(all[3].body, ::testing::Not(::testing::HasSubstr("[tool error]")));

  // Asking for the agents again takes in the written file. main names only a model and tools,
  // nothing of b, so its agent and fingerprint carry over even though the version of the whole
  // tree changes.
  const auto main2 = tree.must("main");
  const auto b2 = tree.must("b");
  EXPECT_EQ(main2.Agent, main1.Agent);
  EXPECT_EQ(main2.TreeFingerprint, main1.TreeFingerprint);
  EXPECT_NE(b2.Agent, b1.Agent);
  EXPECT_NE(b2.TreeFingerprint, b1.TreeFingerprint);
  EXPECT_NE(tree.builder->currentSnapshot()->cfg->Version, running);
}

}  // namespace
}  // namespace tessarune::build
