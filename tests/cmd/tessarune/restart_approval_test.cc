// An MCP tool call waiting for approval across a kill -9 of the server: after the restart the
// approval is given while the MCP server is still starting, or while it cannot start. The call runs
// once, when its server is up, and an approval the server could not serve yet stays pending.
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "server_run.h"
#include "storage/filestore/filestore.h"
#include "support/fake_mcp.h"
#include "support/fake_openai.h"

namespace tessarune::cmd {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::ServerRun;
using testing::writeTree;
namespace fake = tessarune::testing;

json::Json finishedOf(const std::string& body) {
  for (const std::string& line : text::split(body, "\n")) {
    if (!line.starts_with("data:")) continue;
    auto e = json::parse(std::string_view(line).substr(5));
    if (e && e->value("type", "") == "RUN_FINISHED") return *e;
  }
  return nullptr;
}

// What the model was told the call call_echo gave: the echo server's answer holds its arguments.
std::string echoResult(const fake::ReceivedRequest& r) {
  const auto body = r.json();
  for (const auto& m : body["messages"]) {
    if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == "call_echo")
      return m.value("content", "");
  }
  return "";
}

int toolCalls(const ServerRun& run) {
  int n = 0;
  for (const auto& line : text::split(fs::read_file(run.dir / "mcp.log").value_or(""), "\n"))
    n += text::contains(line, R"("method":"tools/call")") ? 1 : 0;
  return n;
}

// A server whose main mounts srv, a session of main, and a first run that stopped for the approval
// of srv's echo; then the server killed with SIGKILL. The interrupt's id ("" after a failure).
struct Stopped {
  // srvArgs: more arguments of srv, as YAML list items; tools_file: srv reads its tools from the
  // file tools() at every listing, and it says "echo" for now.
  explicit Stopped(std::string srvArgs, bool tools_file = false) {
    if (tools_file) {
      run.dir.write("tools", "echo\n");
      srvArgs = "\"--tools-file=" + tools() + "\"" + (srvArgs.empty() ? "" : ", " + srvArgs);
    }
    model.push(
        fake::stream_reply({fake::tool_call_chunk(0, "call_echo", "mcp__srv__echo", R"({"said":"hi"})"),
                            fake::finish_chunk("tool_calls")}));
    writeTree(run.dir, "cfg", model.base_url(), "mcps: [srv]\n");
    run.dir.write("cfg/mcps/srv.yaml", "command: " + fake::fake_mcp_server() + "\nargs: [\"--log=" +
                                           (run.dir / "mcp.log") + "\", " + srvArgs + "]\ntimeout: 8s\n");
    auto fm = filestore::NewFileManager(run.dir / "data/sessions");
    EXPECT_TRUE(fm) << fm.error().message();
    if (!fm) return;
    id = (*fm)->Create(Context(), "main").value()->ID();
    run.set("TESSARUNE_DATA_DIR", run.dir / "data");
    run.start({"--config-root", run.dir / "cfg"});
    EXPECT_TRUE(run.serving()) << run.err();
    EXPECT_TRUE(run.waitFor("[mcp] the server is up")) << run.err();

    const auto asked = run.post("/v2/run", json::Json{{"threadId", id}, {"query", "echo hi"}}.dump());
    const json::Json stopped = finishedOf(asked.body);
    const json::Json outcome = stopped.is_object() ? stopped.value("outcome", json::Json::object()) : nullptr;
    EXPECT_EQ(outcome.is_object() ? outcome.value("type", "") : "", "interrupt") << asked.body;
    const json::Json interrupts =
        outcome.is_object() ? outcome.value("interrupts", json::Json::array()) : nullptr;
    if (interrupts.is_array() && !interrupts.empty()) interrupt = interrupts[0].value("id", "");
    run.signal(SIGKILL);
    run.wait();
  }
  ServerRun::Answer approve() {
    return run.post("/v2/run",
                    json::Json{{"threadId", id},
                               {"resume", {{{"interruptId", interrupt}, {"payload", {{"approved", true}}}}}}}
                        .dump());
  }
  std::string tools() const { return run.dir / "tools"; }
  size_t pendingApprovals() {
    const auto a = run.get("/v2/sessions/" + id);
    auto v = json::parse(a.body);
    return v && v->contains("pendingApprovals") ? (*v)["pendingApprovals"].size() : 0;
  }

  fake::FakeOpenAI model;
  ServerRun run;
  std::string id;
  std::string interrupt;
};

TEST(RestartApproval, AnApprovalGivenWhileItsMCPServerStartsRunsTheCallOnce) {
  Stopped s("\"--init-delay=4000\"");
  ASSERT_FALSE(s.interrupt.empty());
  s.model.push(fake::stream_reply({fake::content_chunk("It echoed."), fake::finish_chunk("stop")}));

  s.run.start({"--config-root", s.run.dir / "cfg"});
  ASSERT_TRUE(s.run.serving()) << s.run.err();
  EXPECT_FALSE(s.run.said("[mcp] the server is up")) << "the server was up before the approval came";
  const auto resumed = s.approve();
  const json::Json done = finishedOf(resumed.body);
  ASSERT_TRUE(done.is_object()) << resumed.status << " " << resumed.body;
  EXPECT_EQ(done.value("outcome", json::Json::object()).value("type", ""), "success") << resumed.body;
  EXPECT_THAT(resumed.body, HasSubstr("It echoed."));
  EXPECT_EQ(toolCalls(s.run), 1);
  ASSERT_EQ(s.model.requests().size(), 2u);
  const std::string told = echoResult(s.model.requests()[1]);
  EXPECT_THAT(told, HasSubstr(R"({\"said\":\"hi\"})"));
  EXPECT_THAT(told, ::testing::Not(HasSubstr("[tool")));
  EXPECT_EQ(s.pendingApprovals(), 0u);
  s.run.stop();
}

// After the restart the server's listing hangs, so it does not come up within its start timeout: the
// resume is refused as retryable and the approval waits; once the server can start, the same resume
// runs the call once.
TEST(RestartApproval, AServerThatDoesNotComeUpLeavesTheApprovalPendingForARetry) {
  Stopped s("", true);
  ASSERT_FALSE(s.interrupt.empty());
  s.run.dir.write("tools", "HANG\n");
  s.run.dir.write("cfg/mcps/srv.yaml", "command: " + fake::fake_mcp_server() +
                                           "\nargs: [\"--log=" + (s.run.dir / "mcp.log") +
                                           "\", \"--tools-file=" + s.tools() + "\"]\ntimeout: 2s\n");
  s.run.start({"--config-root", s.run.dir / "cfg"});
  ASSERT_TRUE(s.run.serving()) << s.run.err();

  const auto refused = s.approve();
  EXPECT_EQ(refused.status, 409) << refused.body;
  const auto body = json::parse(refused.body);
  ASSERT_TRUE(body) << refused.body;
  EXPECT_EQ(body->value("code", ""), "tools_not_ready") << refused.body;
  EXPECT_EQ(body->value("retryable", false), true) << refused.body;
  EXPECT_THAT(body->value("error", ""), HasSubstr("MCP server \"srv\"")) << refused.body;
  EXPECT_EQ(s.pendingApprovals(), 1u);
  EXPECT_EQ(toolCalls(s.run), 0);

  // The client retries as the answer allows; the server starts again once its back-off is over.
  s.run.dir.write("tools", "echo\n");
  s.model.push(fake::stream_reply({fake::content_chunk("It echoed."), fake::finish_chunk("stop")}));
  ServerRun::Answer resumed;
  for (int attempt = 0; attempt < 120; ++attempt) {
    resumed = s.approve();
    if (resumed.status != 409) break;
    std::this_thread::sleep_for(250ms);
  }
  const json::Json done = finishedOf(resumed.body);
  ASSERT_TRUE(done.is_object()) << resumed.status << " " << resumed.body;
  EXPECT_EQ(done.value("outcome", json::Json::object()).value("type", ""), "success") << resumed.body;
  EXPECT_EQ(toolCalls(s.run), 1);
  ASSERT_EQ(s.model.requests().size(), 2u);
  EXPECT_THAT(echoResult(s.model.requests()[1]), HasSubstr(R"({\"said\":\"hi\"})"));
  EXPECT_EQ(s.pendingApprovals(), 0u);
  s.run.stop();
}

}  // namespace
}  // namespace tessarune::cmd
