// The runtime end to end: the real agent builder over a configuration tree on disk, its approval
// gate, the OpenAI-compatible client talking to the fake endpoint on 127.0.0.1, and a real session
// folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "build/builder_tree.h"
#include "run/runtime_fixture.h"

namespace tessarune::run {
namespace {

namespace fake = tessarune::testing;
using namespace testing;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A tree whose main agent may write files, a session store and the runtime over both.
struct EndToEnd {
  EndToEnd() {
    EXPECT_TRUE(approval::RegisterTypedValues());
    tree.put("agents/main.md",
             build::testing::agentFile("model: acme/chat\ntools: [write_file]", "You are main."));
    tree.start();
    files = filestore::NewFileManager(tree.dir / "sessions").value();
    rt = New(Config{.AgentBuilder = tree.builder,
                    .SessionManager = files,
                    .Input = InputConfig{.ProjectRoot = tree.project()},
                    .LeaseArbiter = memarbit::New()});
    id = files->Create(Context(), "main").value()->ID();
  }
  ~EndToEnd() { rt->Shutdown(Context()); }

  // The model's first answer: write the file, streamed as endpoints stream tool calls.
  void askToWrite() {
    const std::string args = nlohmann::json{{"file_path", target()}, {"content", "hello"}}.dump();
    tree.llm.push(fake::stream_reply({fake::tool_call_chunk(0, "call_w", "write_file", args.substr(0, 10)),
                                      fake::tool_call_chunk(0, "", "", args.substr(10)),
                                      fake::finish_chunk("tool_calls")}));
  }
  void answer(const std::string& text) {
    tree.llm.push(fake::stream_reply({fake::content_chunk(text), fake::finish_chunk("stop")}));
  }
  std::string target() const { return path::join(tree.project(), "out.txt"); }
  std::shared_ptr<storage::Session> session() { return files->Get(Context(), id).value(); }
  std::vector<storage::Run> runs() { return session()->RunLedger()->List(Context()).value(); }

  void finish(const std::shared_ptr<Turn>& t) {
    ASSERT_TRUE(t->Wait(0s));
    drain(t->Subscribe());
    t->WaitReleased();
  }
  // Runs the first turn to its approval; the pending interrupt's id.
  std::string untilApproval() {
    askToWrite();
    auto t = rt->Submit(Context(), id, "", "write the file", {});
    EXPECT_TRUE(t) << t.error().message();
    if (!t) return "";
    finish(*t);
    auto pending = session()->PendingApproval().value();
    EXPECT_TRUE(pending);
    if (!pending) return "";
    EXPECT_EQ(pending->Interrupts.at(0).Detail->ToolName, "write_file");
    EXPECT_EQ(runs().back().State, storage::RunState::waiting_approval);
    EXPECT_FALSE(fs::exists(target()));
    return pending->Interrupts.at(0).InterruptID;
  }

  build::testing::BuilderTree tree;
  std::shared_ptr<filestore::FileManager> files;
  std::shared_ptr<Runtime> rt;
  std::string id;
};

TEST(EndToEnd, AnApprovedWriteRunsOnceAndTheTurnCompletes) {
  EndToEnd e;
  const std::string interrupt = e.untilApproval();
  ASSERT_FALSE(interrupt.empty());
  const std::string tree = e.runs().back().TreeFingerprint;
  EXPECT_FALSE(tree.empty());

  e.answer("written");
  auto t = e.rt->Resume(Context(), e.id, "", {ApprovalDecision{interrupt, true, ""}});
  ASSERT_TRUE(t) << t.error().message();
  e.finish(*t);

  EXPECT_EQ(fs::read_file(e.target()).value(), "hello");
  EXPECT_FALSE(e.session()->HasCheckpoint(Context()).value());
  const auto runs = e.runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1].State, storage::RunState::completed) << runs[1].ErrorMessage;
  EXPECT_EQ(runs[1].TreeFingerprint, tree);
  const auto messages = e.session()->Messages(false);
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[1]->tool_calls.at(0).function.name, "write_file");
  EXPECT_EQ(messages[2]->role, "tool");
  EXPECT_EQ(messages[3]->content, "written");
  // The resumed call went to the model with the tool's result.
  const auto last = e.tree.llm.requests().back().json()["messages"];
  EXPECT_EQ(last[last.size() - 1]["role"], "tool");
}

TEST(EndToEnd, ARejectedWriteLeavesTheFileAlone) {
  EndToEnd e;
  const std::string interrupt = e.untilApproval();
  ASSERT_FALSE(interrupt.empty());
  e.answer("fine, I will not");
  auto t = e.rt->Resume(Context(), e.id, "", {ApprovalDecision{interrupt, false, "keep it"}});
  ASSERT_TRUE(t) << t.error().message();
  e.finish(*t);

  EXPECT_FALSE(fs::exists(e.target()));
  const auto messages = e.session()->Messages(false);
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_THAT(messages[2]->content, HasSubstr("rejected: keep it"));
  EXPECT_EQ(e.runs().back().State, storage::RunState::completed);
}

}  // namespace
}  // namespace tessarune::run
