// The server command as users and the launcher meet it: the built program with a private HOME on
// a free loopback port, its standard error, its log file, /v2/health and its exit status.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "pids.h"
#include "server_run.h"
#include "storage/filestore/filestore.h"
#include "support/fake_mcp.h"
#include "support/fake_openai.h"
#include "support/http_serving.h"

namespace tessarune::cmd {
namespace {

using namespace std::chrono_literals;
using testing::gone;
using testing::processesWith;
using testing::ServerRun;
using testing::storeSession;
using testing::writeTree;

// The line of text that holds position at.
std::string lineAt(const std::string& text, size_t at) {
  const size_t start = text.rfind('\n', at);
  const size_t end = text.find('\n', at);
  return text.substr(start == std::string::npos ? 0 : start + 1,
                     end == std::string::npos ? end : end - start - 1);
}

// The events of a run stream's body, in order.
std::vector<json::Json> eventsOf(const std::string& body) {
  std::vector<json::Json> out;
  for (const std::string& line : text::split(body, "\n")) {
    if (!line.starts_with("data:")) continue;
    auto e = json::parse(std::string_view(line).substr(5));
    if (e) out.push_back(*e);
  }
  return out;
}

// The stream's RUN_FINISHED event; null when it has none.
json::Json finishedOf(const std::string& body) {
  for (const auto& e : eventsOf(body)) {
    if (e.value("type", "") == "RUN_FINISHED") return e;
  }
  return nullptr;
}

void expectOrderlyExit(const process::ExitStatus& status, const ServerRun& run) {
  EXPECT_TRUE(status.exited()) << status.text() << "\n" << run.err();
  EXPECT_EQ(status.code, 0) << run.err();
}

TEST(Server, FirstStartWritesTheStarterTreeAndServesOnIt) {
  ServerRun run;
  run.start();
  ASSERT_TRUE(run.serving()) << run.err();
  const std::string base = run.home() + "/.tessarune";
  EXPECT_TRUE(fs::is_regular(base + "/configs/agents/main.md"));
  EXPECT_TRUE(run.said("[main] configuration initialized dir=" + base + "/configs model=deepseek/"))
      << run.err();
  EXPECT_TRUE(
      run.said("[main] the api key is read when the configuration loads env=LLM_DEEPSEEK_API_KEY "
               "keyring=llm:deepseek"))
      << run.err();
  // The launcher takes the first url= that begins with http.
  const std::string err = run.err();
  EXPECT_TRUE(lineAt(err, err.find("url=http")).ends_with("[main] the server serves on url=" + run.url()))
      << err;

  const auto health = run.get("/v2/health");
  EXPECT_EQ(health.status, 200);
  const auto body = json::parse(health.body);
  ASSERT_TRUE(body) << health.body;
  ASSERT_TRUE((*body)["configVersion"].is_string()) << health.body;
  EXPECT_EQ((*body)["configVersion"].get<std::string>().size(), 64u);
  // The compiled-in front end answers the root and any client-side route with its page.
  for (const char* page : {"/", "/settings/secrets"}) {
    const auto got = run.get(page);
    EXPECT_EQ(got.status, 200) << page;
    EXPECT_TRUE(got.body.starts_with("<!doctype html>")) << page << ": " << got.body.substr(0, 200);
  }

  expectOrderlyExit(run.stop(), run);
  // The starter tree logs to a file and keeps only notices on standard error.
  const std::string log = fs::read_file(base + "/logs/tessarune.log").value_or("");
  EXPECT_NE(log.find("[main] the server serves on url=" + run.url()), std::string::npos) << log;
  EXPECT_NE(log.find("[main] shutting down"), std::string::npos) << log;
  EXPECT_FALSE(run.said("[main] shutting down"));
  const size_t loaded = log.find("[main] config loaded version=");
  ASSERT_NE(loaded, std::string::npos) << log;
  EXPECT_EQ(lineAt(log, loaded).substr(lineAt(log, loaded).find("version=")).size(), 8 + 12u) << log;

  // A second start finds the tree and leaves it as it is.
  run.start();
  ASSERT_TRUE(run.serving()) << run.err();
  EXPECT_FALSE(run.said("[main] configuration initialized"));
  expectOrderlyExit(run.stop(), run);
}

// Start-up lines by command line, environment and server settings. In the texts, {cfg} is the
// configuration root, {work} the working directory and {addr} the listen address.
TEST(Server, StartUpLines) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string serverYaml;
    std::map<std::string, std::string> env;  // an empty value unsets
    std::vector<std::string> said;
    std::vector<std::string> notSaid;
  };
  const Case cases[] = {
      {"a directory named help is the scope",
       {"--config-root", "{cfg}", "help"},
       "",
       {},
       {"[main] the process focuses on one project id=help root={work}/help", "projectRoot={work}/help"},
       {}},
      {"the older project-root flag, and a directory after --",
       {"--config-root", "{cfg}", "--project-root", "p", "--", "-dir"},
       "",
       {},
       {"[main] --project-root was renamed to --default-project-root; the old name still works, but it will "
        "go",
        "projectRoot={work}/p", "[main] the process focuses on one project id=dir root={work}/-dir"},
       {}},
      {"the newer project-root flag wins",
       {"--config-root", "{cfg}", "--project-root", "p", "--default-project-root", "q"},
       "",
       {},
       {"projectRoot={work}/q"},
       {"was renamed", "focuses on one project"}},
      {"the older listen variable",
       {},
       "",
       {{"TESSARUNE_CONFIG_ROOT", "{cfg}"}, {"TESSARUNE_LISTEN_ADDR", ""}, {"LISTEN_ADDR", "{addr}"}},
       {"[main] the environment variable was renamed old=LISTEN_ADDR new=TESSARUNE_LISTEN_ADDR",
        "[main] the server serves on url=http://{addr}"},
       {}},
      {"hot reload on",
       {"--config-root", "{cfg}"},
       "",
       {},
       {"[main] hot reload enabled watching=\"{cfg}/agents, ",
        "[main] agent pool version=", "[main] inspection clean=0 pending=0 orphan=0 ownerless=0 skipped=0"},
       {}},
      {"hot reload off",
       {"--config-root", "{cfg}"},
       "watch:\n  enabled: false\n",
       {},
       {"[main] inspection"},
       {"[main] hot reload enabled", "[main] agent pool"}},
      {"notices pass the error level",
       {"--config-root", "{cfg}"},
       "log_level: error\n",
       {},
       {"[main] the server serves on url=http://{addr}"},
       {"[main] config root", "[main] inspection"}},
      {"the environment's level wins over the tree's",
       {"--config-root", "{cfg}"},
       "log_level: debug\n",
       {{"TESSARUNE_LOG_LEVEL", "nonsense"}},
       {"[main] log level fell back to info value=nonsense", "[main] config root"},
       {}},
      {"a front-end mode is compared exactly",
       {"--config-root", "{cfg}"},
       "frontend_mode: Embed\n",
       {},
       {"[main] unknown frontend_mode; expected embed or dir mode=Embed"},
       {}},
      {"a static front end that is missing",
       {"--config-root", "{cfg}"},
       "frontend_mode: dir\nstatic_dir: site\n",
       {{"TESSARUNE_DEFAULT_PROJECT_ROOT", "{work}"}},
       {"[main] static dir does not exist, frontend disabled dir={work}/site"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerRun run;
    const std::string cfg = run.dir / "cfg";
    writeTree(run.dir, "cfg");
    if (!c.serverYaml.empty()) run.dir.write("cfg/server/config.yaml", c.serverYaml);
    const auto fill = [&](std::string s) {
      for (const auto& [key, value] :
           std::map<std::string, std::string>{{"{cfg}", cfg},
                                              {"{work}", run.work()},
                                              {"{addr}", "127.0.0.1:" + std::to_string(run.port())}}) {
        for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
      }
      return s;
    };
    for (const auto& [name, value] : c.env) value.empty() ? run.unset(name) : run.set(name, fill(value));
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(fill(a));
    run.start(args);
    ASSERT_TRUE(run.serving()) << run.err();
    expectOrderlyExit(run.stop(), run);
    for (const std::string& s : c.said) EXPECT_TRUE(run.said(fill(s))) << fill(s) << "\n" << run.err();
    for (const std::string& s : c.notSaid) EXPECT_FALSE(run.said(fill(s))) << fill(s) << "\n" << run.err();
  }
}

TEST(Server, ServesAStaticFrontEnd) {
  ServerRun run;
  writeTree(run.dir, "cfg");
  run.dir.write("site/index.html", "<p>static</p>");
  run.set("TESSARUNE_FRONTEND_MODE", "dir").set("TESSARUNE_STATIC_DIR", run.dir / "site");
  run.start({"--config-root", run.dir / "cfg"});
  ASSERT_TRUE(run.serving()) << run.err();
  EXPECT_TRUE(run.said("[main] frontend: static dir dir=" + (run.dir / "site")));
  EXPECT_EQ(run.get("/index.html").body, "<p>static</p>");
  expectOrderlyExit(run.stop(), run);
}

// The built web/dist is compiled in: its index.html answers the root and a client route alike,
// while the API's prefixes stay the API's.
TEST(Server, ServesTheEmbeddedFrontEnd) {
  ServerRun run;
  writeTree(run.dir, "cfg");
  run.start({"--config-root", run.dir / "cfg"});
  ASSERT_TRUE(run.serving()) << run.err();
  EXPECT_TRUE(run.said("[main] frontend: embedded from web/dist")) << run.err();
  const auto root = run.get("/");
  EXPECT_EQ(root.status, 200);
  EXPECT_NE(root.body.find("<div id=\"app\">"), std::string::npos) << root.body;
  const auto route = run.get("/chat/0");
  EXPECT_EQ(route.status, 200);
  EXPECT_EQ(route.body, root.body);
  EXPECT_EQ(run.get("/v2/no-such-route").status, 404);
  expectOrderlyExit(run.stop(), run);
}

// The census at start-up: a run a crash left open is closed, and a pending approval without its
// checkpoint is counted and reported.
TEST(Server, TheCensusClosesOpenRunsAndReportsOrphans) {
  ServerRun run;
  writeTree(run.dir, "cfg");
  const std::string sessions = run.dir / "data/sessions";
  std::string id;
  {
    auto fm = filestore::NewFileManager(sessions);
    ASSERT_TRUE(fm) << fm.error().message();
    auto s = (*fm)->Create(Context(), "main");
    ASSERT_TRUE(s) << s.error().message();
    id = (*s)->ID();
    ASSERT_TRUE((*s)->SetPendingApproval({.Interrupts = {{.InterruptID = "i1"}}}));
    ASSERT_TRUE((*s)->RunLedger()->Append(
        Context(),
        {.RunID = "r1", .SessionID = id, .State = storage::RunState::running, .StartedAt = Time::now()}));
  }
  run.set("TESSARUNE_DATA_DIR", run.dir / "data");
  run.start({"--config-root", run.dir / "cfg"});
  ASSERT_TRUE(run.serving()) << run.err();
  expectOrderlyExit(run.stop(), run);
  EXPECT_TRUE(run.said("[main] inspection clean=0 pending=0 orphan=1 ownerless=0 skipped=0")) << run.err();
  EXPECT_TRUE(
      run.said("[main] sessions hold a pending approval with no checkpoint; the card stays visible but "
               "the round cannot be resumed count=1"))
      << run.err();

  auto fm = filestore::NewFileManager(sessions);
  ASSERT_TRUE(fm);
  auto s = (*fm)->Get(Context(), id);
  ASSERT_TRUE(s) << s.error().message();
  auto rows = (*s)->RunLedger()->List(Context());
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].State, storage::RunState::interrupted);
  EXPECT_EQ((*rows)[0].ErrorCode, "interrupted");
}

TEST(Server, AnEmptyConfigRootIsALoadErrorAndGetsNoStarterTree) {
  ServerRun run;
  run.dir.write("empty/.keep", "");
  run.start({"--config-root", run.dir / "empty"});
  const auto status = run.wait();
  EXPECT_EQ(status.code, 1) << status.text();
  EXPECT_TRUE(run.said("[Error] tessarune failed err=config: load " + (run.dir / "empty") + ": "))
      << run.err();
  EXPECT_FALSE(run.said("serves on"));
  EXPECT_FALSE(fs::exists(run.dir / "empty/agents"));
}

TEST(Server, APortInUseFailsAndLeavesNoMcpChild) {
  ServerRun run;
  httpserver::testing::Serving busy;
  busy.start();
  const std::string marker = "--log=" + (run.dir / "mcp.log");
  writeTree(run.dir, "cfg", "http://127.0.0.1:9/v1", "mcps: [srv]\n");
  run.dir.write("cfg/mcps/srv.yaml", "command: " + tessarune::testing::fake_mcp_server() + "\nargs: [\"" +
                                         marker + "\", \"--pidfile=" + (run.dir / "mcp.pid") + "\"]\n");
  run.set("TESSARUNE_LISTEN_ADDR", "127.0.0.1:" + std::to_string(busy.port()));
  run.start({"--config-root", run.dir / "cfg"});
  const auto status = run.wait();
  EXPECT_EQ(status.code, 1) << status.text();
  EXPECT_TRUE(run.said("[Error] tessarune failed err=httpserver: listen on 127.0.0.1:" +
                       std::to_string(busy.port()) + ": Address already in use\n"))
      << run.err();
  EXPECT_FALSE(run.said("url="));
  EXPECT_EQ(processesWith(marker), std::vector<pid_t>{}) << "an MCP child outlived the server";
}

TEST(Server, StopsWithinTheDeadlineWhileAnMcpServerHangsAndAbsorbsASecondSignal) {
  ServerRun run;
  writeTree(run.dir, "cfg", "http://127.0.0.1:9/v1", "mcps: [srv]\n");
  run.dir.write("cfg/mcps/srv.yaml", "command: " + tessarune::testing::fake_mcp_server() +
                                         "\nargs: [\"--pidfile=" + (run.dir / "mcp.pid") +
                                         "\", \"--hang=initialize\"]\ntimeout: 10m\n");
  run.start({"--config-root", run.dir / "cfg"});
  ASSERT_TRUE(run.serving()) << run.err();
  ASSERT_TRUE(tessarune::testing::eventually(
      [&] { return !fs::read_file(run.dir / "mcp.pid").value_or("").empty(); }));
  const pid_t mcp = std::stoi(*fs::read_file(run.dir / "mcp.pid"));
  ASSERT_FALSE(gone(mcp));

  const auto asked = std::chrono::steady_clock::now();
  run.signal(SIGTERM);
  run.signal(SIGTERM);
  expectOrderlyExit(run.wait(), run);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
  EXPECT_TRUE(run.said("[main] shutting down"));
  EXPECT_FALSE(run.said("[main] shutdown failed"));
  EXPECT_TRUE(tessarune::testing::eventually([&] { return gone(mcp); }))
      << "the MCP child outlived the server";
}

// One turn through the API against the fake endpoint, then a second whose answer the endpoint
// holds open: SIGTERM stops it, and the program exits 0 well within the stop's deadline.
TEST(Server, ServesATurnAndStopsWhileTheModelHoldsAStream) {
  namespace fake = tessarune::testing;
  fake::FakeOpenAI model;
  model.push(fake::stream_reply(
      {fake::content_chunk("Hello "), fake::content_chunk("there"), fake::finish_chunk("stop")}));
  fake::FakeReply held = fake::stream_reply({fake::content_chunk("thinking")});
  held.events->pop_back();  // no "[DONE]": the answer never ends
  held.hold_open = true;
  model.push(held);

  ServerRun run;
  writeTree(run.dir, "cfg", model.base_url());
  const std::string id = storeSession(run);
  ASSERT_FALSE(id.empty());
  run.start({"--config-root", run.dir / "cfg"});
  ASSERT_TRUE(run.serving()) << run.err();

  const auto first = run.post("/v2/run", json::Json{{"threadId", id}, {"query", "hi"}}.dump());
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_NE(first.body.find("\"delta\":\"Hello \""), std::string::npos) << first.body;
  EXPECT_NE(first.body.find("\"delta\":\"there\""), std::string::npos) << first.body;
  EXPECT_NE(first.body.find("RUN_FINISHED"), std::string::npos) << first.body;
  ASSERT_EQ(model.requests().size(), 1u);
  EXPECT_NE(model.requests()[0].body.find("hi"), std::string::npos);

  ServerRun::Answer second;
  std::thread asking([&] {
    second = run.post("/v2/run", json::Json{{"threadId", id}, {"query", "more"}}.dump());
  });
  ASSERT_TRUE(tessarune::testing::eventually([&] { return model.open_streams() == 1; }))
      << "the second turn never reached the model: " << run.err();
  const auto asked = std::chrono::steady_clock::now();
  run.signal(SIGTERM);
  expectOrderlyExit(run.wait(), run);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
  asking.join();
  EXPECT_TRUE(run.said("[main] shutting down")) << run.err();
  EXPECT_FALSE(run.said("[main] shutdown failed")) << run.err();
  EXPECT_TRUE(tessarune::testing::eventually([&] { return model.abandoned_streams() == 1; }))
      << "the held stream outlived the server";
}

// An approval across two requests, as the front end makes it: the run stops on the shell call's
// approval, is resumed with the decision, and the shell really ran. Approvals carry typed values
// through the checkpoint, which the server must have registered before its first turn.
TEST(Server, AnApprovedShellCallRunsAfterTheResume) {
  namespace fake = tessarune::testing;
  fake::FakeOpenAI model;
  model.push(fake::stream_reply(
      {fake::tool_call_chunk(0, "call_1", "execute", R"j({"command":"echo sum-$((20+22))"})j"),
       fake::finish_chunk("tool_calls")}));
  model.push(fake::stream_reply({fake::content_chunk("It printed the sum."), fake::finish_chunk("stop")}));

  ServerRun run;
  writeTree(run.dir, "cfg", model.base_url(), "tools: [execute]\n");
  const std::string id = storeSession(run);
  ASSERT_FALSE(id.empty());
  run.start({"--config-root", run.dir / "cfg"});
  ASSERT_TRUE(run.serving()) << run.err();

  const auto asked = run.post("/v2/run", json::Json{{"threadId", id}, {"query", "add them"}}.dump());
  const json::Json stopped = finishedOf(asked.body);
  ASSERT_TRUE(stopped.is_object()) << asked.body;
  ASSERT_EQ(stopped["outcome"].value("type", ""), "interrupt") << asked.body;
  const std::string interrupt = stopped["outcome"]["interrupts"][0].value("id", "");
  ASSERT_FALSE(interrupt.empty()) << asked.body;

  const auto resumed = run.post(
      "/v2/run", json::Json{{"threadId", id},
                            {"resume", {{{"interruptId", interrupt}, {"payload", {{"approved", true}}}}}}}
                     .dump());
  const json::Json done = finishedOf(resumed.body);
  ASSERT_TRUE(done.is_object()) << resumed.body;
  EXPECT_EQ(done["outcome"].value("type", ""), "success") << resumed.body;
  EXPECT_NE(resumed.body.find("It printed the sum."), std::string::npos) << resumed.body;
  ASSERT_EQ(model.requests().size(), 2u);
  EXPECT_NE(model.requests()[1].body.find("sum-42"), std::string::npos) << model.requests()[1].body;
  expectOrderlyExit(run.stop(), run);
}

// Standard error a pipe whose reader has gone before the first line, as when the terminal or the
// launcher that read it went away: the server still starts and serves, and its stop, which writes
// there too, ends with exit 0.
TEST(Server, ABrokenStandardErrorPipeNeitherKillsNorFailsTheServer) {
  ServerRun run;
  writeTree(run.dir, "cfg");
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ::close(ends[0]);
  // A child gets only our standard three: the pipe is ours as fd 2 while the program starts.
  const int saved = ::dup(2);
  ::dup2(ends[1], 2);
  run.start({"--config-root", run.dir / "cfg"}, {}, process::Stdio::inherit);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(ends[1]);
  EXPECT_TRUE(tessarune::testing::eventually([&] { return run.get("/v2/health").status == 200; }))
      << "the server never answered";
  expectOrderlyExit(run.stop(), run);
}

// A session bus that accepts connections and never answers: the keyring lookup of the first load
// waits on it (up to the keyring's own time limit), so the signal surely comes during start-up.
class SilentBus {
 public:
  explicit SilentBus(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path_.copy(a.sun_path, sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path_;
    EXPECT_EQ(::listen(fd_, 8), 0);
  }
  ~SilentBus() {
    for (int c : clients_) ::close(c);
    ::close(fd_);
  }
  std::string address() const { return "unix:path=" + path_; }
  // Waits for a client.
  void accept() { clients_.push_back(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)); }

 private:
  std::string path_;
  int fd_ = -1;
  std::vector<int> clients_;
};

TEST(Server, ASignalDuringStartUpStopsWithoutAnAnnouncement) {
  ServerRun run;
  writeTree(run.dir, "cfg");
  SilentBus bus(run.dir / "bus");
  run.unset("LLM_ACME_API_KEY").set("DBUS_SESSION_BUS_ADDRESS", bus.address());
  run.start({"--config-root", run.dir / "cfg"});
  bus.accept();
  run.signal(SIGTERM);
  expectOrderlyExit(run.wait(60s), run);
  EXPECT_TRUE(run.said("[main] shutting down")) << run.err();
  EXPECT_FALSE(run.said("url=")) << run.err();
}

}  // namespace
}  // namespace tessarune::cmd
