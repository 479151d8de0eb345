// The commands the execute tool runs, in the built server: they see none of its descriptors, die
// with it when it is killed, are ended by its next start when they left something running, and the
// call a killed server never answered reaches the model after the restart as one of unknown effect.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "pids.h"
#include "server_run.h"
#include "support/eventually.h"
#include "support/fake_openai.h"

namespace tessarune::cmd {
namespace {

namespace fake = tessarune::testing;
using namespace std::chrono_literals;
using testing::gone;
using testing::processesWith;
using testing::ServerRun;
using testing::storeSession;
using testing::writeTree;

fake::FakeReply executes(const std::string& command) {
  return fake::stream_reply(
      {fake::tool_call_chunk(0, "call_1", "execute", json::Json{{"command", command}}.dump()),
       fake::finish_chunk("tool_calls")});
}

fake::FakeReply answers(const std::string& text) {
  return fake::stream_reply({fake::content_chunk(text), fake::finish_chunk("stop")});
}

std::string ask(const std::string& id, const std::string& query) {
  return json::Json{{"threadId", id}, {"query", query}}.dump();
}

// The tool message of call_1 in a request the model received, or null.
json::Json toolResultIn(const fake::ReceivedRequest& request) {
  for (const auto& m : request.json().value("messages", json::Json::array())) {
    if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == "call_1") return m;
  }
  return nullptr;
}

// Processes of the group whose leader is pid that still run.
bool groupRuns(pid_t pgid) {
  for (const std::string& name : fs::list_dir("/proc").value_or(std::vector<std::string>{})) {
    const auto stat = fs::read_file("/proc/" + name + "/stat");
    if (!stat) continue;
    const size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    const auto fields = text::split(stat->substr(close + 2), " ");
    if (fields.size() > 2 && fields[0] != "Z" && fields[2] == std::to_string(pgid)) return true;
  }
  return false;
}

// Whether the server's record of the group whose leader is pgid is written whole; the server
// writes it just after it starts the command, so the command may well run before it is there.
bool recorded(const std::string& data_dir, pid_t pgid) {
  const std::string dir = path::join(data_dir, "tool-groups");
  const std::string prefix = std::to_string(pgid) + "-";
  for (const std::string& name : fs::list_dir(dir).value_or(std::vector<std::string>{})) {
    if (name.starts_with(prefix) && json::parse(fs::read_file(path::join(dir, name)).value_or("")))
      return true;
  }
  return false;
}

TEST(Tools, ACommandSeesNoSocketOfTheServer) {
  fake::FakeOpenAI model;
  model.push(executes("ls -l /proc/self/fd"));
  model.push(answers("listed"));
  ServerRun run;
  writeTree(run.dir, "cfg", model.base_url(), "tools: [execute]\n");
  const std::string id = storeSession(run, "full");
  run.start({"--config-root", run.dir / "cfg"});
  ASSERT_TRUE(run.serving()) << run.err();

  const auto done = run.post("/v2/run", ask(id, "list"));
  ASSERT_EQ(model.requests().size(), 2u) << done.body;
  const json::Json result = toolResultIn(model.requests()[1]);
  ASSERT_TRUE(result.is_object()) << model.requests()[1].body;
  const std::string listing = result.value("content", "");
  EXPECT_THAT(listing, ::testing::HasSubstr("0 -> "));
  EXPECT_THAT(listing, ::testing::Not(::testing::HasSubstr("socket:"))) << listing;
  EXPECT_EQ(run.stop().code, 0) << run.err();
}

TEST(Tools, AKilledServersCommandDiesWithItAndItsCallIsAnsweredAfterTheRestart) {
  fake::FakeOpenAI model;
  ServerRun run;
  const std::string marker = run.dir / "marker";
  model.push(executes("sleep 3; echo done > " + marker));
  writeTree(run.dir, "cfg", model.base_url(), "tools: [execute]\n");
  const std::string id = storeSession(run, "full");
  run.start({"--config-root", run.dir / "cfg"});
  ASSERT_TRUE(run.serving()) << run.err();

  std::thread asking([&] { run.post("/v2/run", ask(id, "wait, then mark")); });
  std::vector<pid_t> shell;
  ASSERT_TRUE(fake::eventually([&] { return !(shell = processesWith(marker)).empty(); })) << run.err();
  ASSERT_EQ(::kill(run.pid(), SIGKILL), 0);
  EXPECT_EQ(run.wait().signal, SIGKILL);
  asking.join();

  std::this_thread::sleep_for(5s);
  EXPECT_FALSE(fs::exists(marker)) << "the command ran on after the server was killed";
  EXPECT_FALSE(groupRuns(shell[0])) << "a process of the command is left";

  model.push(answers("It may not have finished."));
  run.start({"--config-root", run.dir / "cfg"});
  ASSERT_TRUE(run.serving()) << run.err();
  const auto view = run.get("/v2/sessions/" + id + "/messages");
  ASSERT_EQ(view.status, 200) << view.body;
  const json::Json messages = json::parse(view.body).value().value("messages", json::Json::array());
  const auto called = std::find_if(messages.begin(), messages.end(), [](const json::Json& m) {
    return m.value("toolCalls", json::Json::array()).dump().find("call_1") != std::string::npos;
  });
  EXPECT_NE(called, messages.end()) << view.body;

  run.post("/v2/run", ask(id, "did it finish?"));
  ASSERT_EQ(model.requests().size(), 2u);
  const json::Json result = toolResultIn(model.requests()[1]);
  ASSERT_TRUE(result.is_object()) << model.requests()[1].body;
  EXPECT_THAT(result.value("content", ""), ::testing::HasSubstr("Its effect is unknown"));
  EXPECT_EQ(run.stop().code, 0) << run.err();
}

// What a killed command left running in its group (a job it put in the background) is ended by
// the next start, which says so.
TEST(Tools, TheNextStartEndsWhatAKilledServersCommandLeftRunning) {
  fake::FakeOpenAI model;
  ServerRun run;
  const std::string pidfile = run.dir / "job.pid";
  model.push(executes("sleep 60 & echo $! > " + pidfile + "; wait"));
  writeTree(run.dir, "cfg", model.base_url(), "tools: [execute]\n");
  const std::string id = storeSession(run, "full");
  run.start({"--config-root", run.dir / "cfg"});
  ASSERT_TRUE(run.serving()) << run.err();

  std::thread asking([&] { run.post("/v2/run", ask(id, "start a job")); });
  pid_t job = 0;
  ASSERT_TRUE(fake::eventually([&] {
    job = static_cast<pid_t>(
        text::parse_decimal(text::trim_space(fs::read_file(pidfile).value_or(""))).value_or(0));
    return job > 0;
  }));
  ASSERT_TRUE(fake::eventually([&] { return recorded(run.dir / "data", ::getpgid(job)); }));
  ASSERT_EQ(::kill(run.pid(), SIGKILL), 0);
  run.wait();
  asking.join();
  EXPECT_FALSE(gone(job)) << "the background job is not the shell: only the record can end it";

  run.start({"--config-root", run.dir / "cfg"});
  ASSERT_TRUE(run.serving()) << run.err();
  EXPECT_TRUE(run.said("[main] killed the processes of a command that an earlier run left running"))
      << run.err();
  EXPECT_TRUE(fake::eventually([&] { return gone(job); })) << "the job outlived the next start";
  EXPECT_EQ(run.stop().code, 0) << run.err();
}

}  // namespace
}  // namespace tessarune::cmd
