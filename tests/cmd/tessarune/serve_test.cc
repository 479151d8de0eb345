// The serving phase in-process: the announcements, the engine wait, and the ways out of serve,
// each of which must close the agent builder so that no MCP child outlives the server.
#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "cmd/tessarune/startup.h"
#include "pids.h"
#include "support/eventually.h"
#include "support/fake_mcp.h"
#include "support/fake_openai.h"
#include "support/http_serving.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "tree.h"

namespace tessarune::cmd {
namespace {

using namespace std::chrono_literals;
using tessarune::testing::CapturedLog;
using tessarune::testing::eventually;

TEST(Announcements, URLAndExposureByListenAddress) {
  const struct {
    const char* addr;
    const char* url;
    bool exposed;
  } cases[] = {
      {"127.0.0.1:8080", "http://127.0.0.1:8080", false},
      {"0.0.0.0:9000", "http://localhost:9000", true},
      {":8080", "http://localhost:8080", true},
      {"[::1]:8080", "http://[::1]:8080", false},
      {"[::]:8080", "http://localhost:8080", true},
      {"localhost:7000", "http://localhost:7000", false},
      {"192.168.1.5:80", "http://192.168.1.5:80", true},
      {"[fe80::1]:9", "http://[fe80::1]:9", true},
      {"noport", "http://noport", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serverURL(c.addr), c.url) << c.addr;
    auto notices = std::make_shared<CapturedLog>();
    startup st;
    st.addr = c.addr;
    st.notice = obs::New(notices);
    announceServing(st);
    announceExposure(st);
    std::vector<std::string> want = {std::string("[Info] [main] the server serves on url=") + c.url};
    if (c.exposed) {
      want.push_back(
          std::string(
              "[Warn] [main] the server listens beyond the loopback; anyone who can reach this port can "
              "drive the agent addr=") +
          c.addr);
    }
    EXPECT_EQ(notices->take_lines(), want) << c.addr;
  }
  startup quiet;  // without a notice logger nothing is announced, and nothing fails
  quiet.addr = "0.0.0.0:1";
  announceServing(quiet);
  announceExposure(quiet);
}

TEST(ProjectRootLookup, TheSessionsProjectElseTheDefaultWithAWarning) {
  tessarune::testing::TempDir dir;
  const std::string table = dir / "projects.json";
  auto registry = projects::Open(table);
  ASSERT_TRUE(registry) << registry.error().message();
  auto logs = std::make_shared<CapturedLog>();
  const ProjectRootFn lookup = projectRootLookup(*registry, obs::New(logs));

  auto project = (*registry)->Create(Context(), "p", dir / "work");
  ASSERT_TRUE(project) << project.error().message();
  ASSERT_TRUE((*registry)->Attach(Context(), "s1", project->ID));
  EXPECT_EQ(lookup(Context(), "s1"), dir / "work");
  EXPECT_EQ(lookup(Context(), "s2"), "");
  EXPECT_TRUE(logs->take_lines().empty());

  dir.write("projects.json", "{not json");
  EXPECT_EQ(lookup(Context(), "s1"), "");
  const auto lines = logs->take_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      lines[0].starts_with("[Warn] [main] the project table could not be read; the session works in the "
                           "default project root session=s1 err="))
      << lines[0];
}

// A started server's parts, assembled as start-up assembles them over a tree on disk: the builder
// warmed, the session store and the run runtime; the API server over an engine made per test.
// serve closes the builder before it returns.
class Serving : public ::testing::Test {
 protected:
  void assemble(const std::string& baseURL, const std::string& mainFront = "") {
    env.unset("AGENTKIT_SKILLS_DIR").set("LLM_ACME_API_KEY", "test");
    testing::writeTree(dir, "root", baseURL, mainFront);
    const testing::LoadedTree tree = testing::loadTree(dir);
    ASSERT_NE(tree.cfg, nullptr);
    st.cfg = tree.cfg;
    st.mgr = std::make_shared<agentConfig>();
    st.mgr->set(st.cfg);
    st.builder = build::NewBuilder(st.mgr, {build::WithConfigService(tree.svc)});
    st.builder->Warm(st.cfg);
    auto fm = filestore::NewFileManager(dir / "sessions");
    ASSERT_TRUE(fm) << fm.error().message();
    st.fm = *fm;
    st.rt = run::New({.AgentBuilder = st.builder, .SessionManager = st.fm, .Logger = obs::Discard()});
    st.fm->SetTeardown(st.rt);
    st.log = obs::New(logs);
    st.notice = obs::New(notices);
  }
  void TearDown() override {
    if (serving.joinable()) serving.join();
    // The engine outlives a signal's stop, as it does in the program until the process ends.
    if (st.engine) st.engine->stop();
    if (st.spinner.joinable()) st.spinner.join();
    if (st.builder) st.builder->Close();
    // The store and the runtime hold each other for the life of the program; a test ends sooner.
    if (st.fm) st.fm->SetTeardown(nullptr);
  }

  void serveAt(const std::string& addr, const Context& ctx = Context()) {
    st.addr = addr;
    st.engine = std::make_shared<httpserver::Server>(addr);
    st.srv = api::Server::New(st.rt, st.fm, st.engine, st.log);
    serving = std::thread([this, ctx] { result = serve(ctx, st, st.log); });
  }
  void waitAnnounced() {
    ASSERT_TRUE(eventually([&] { return notices->text().find("serves on") != std::string::npos; }));
    // Orders the listening socket's creation before the engine's stop for the thread sanitizer
    // (the engine's running flag lives in a library it cannot see into).
    ASSERT_NE(st.engine->port(), 0);
  }
  Result<void> ended() {
    serving.join();
    return result.value_or(ok());
  }
  bool said(std::string_view text) const { return logs->text().find(text) != std::string::npos; }

  tessarune::testing::TempDir dir;
  tessarune::testing::ScopedEnv env;
  std::shared_ptr<CapturedLog> logs = std::make_shared<CapturedLog>();
  std::shared_ptr<CapturedLog> notices = std::make_shared<CapturedLog>();
  startup st;
  std::thread serving;
  std::optional<Result<void>> result;
};

// Main mounts a fake MCP server that never answers its handshake (and is given all the time it
// wants), so the child must be gone once serve returned.
class ServeWaysOut : public Serving {
 protected:
  void SetUp() override {
    dir.write("root/mcps/srv.yaml", "command: " + tessarune::testing::fake_mcp_server() +
                                        "\nargs: [\"--pidfile=" + (dir / "srv.pid") +
                                        "\", \"--hang=initialize\"]\ntimeout: 10m\n");
    assemble("http://127.0.0.1:9/v1", "mcps: [srv]\n");
    ASSERT_TRUE(eventually([&] { return !fs::read_file(dir / "srv.pid").value_or("").empty(); }))
        << "the MCP server did not start";
    mcpPid = std::stoi(*fs::read_file(dir / "srv.pid"));
  }

  pid_t mcpPid = -1;
};

TEST_F(ServeWaysOut, ASignalStopsInOrderAndEndsTheMcpChild) {
  auto [ctx, cancel] = with_cancel(Context());
  serveAt("127.0.0.1:0", ctx);
  waitAnnounced();
  EXPECT_FALSE(testing::gone(mcpPid));
  cancel();
  const auto end = ended();
  EXPECT_TRUE(end) << end.error().message();
  EXPECT_TRUE(said("[main] shutting down"));
  EXPECT_FALSE(said("[main] shutdown failed")) << logs->text();
  EXPECT_TRUE(testing::gone(mcpPid)) << "the MCP child outlived the stop";
}

TEST_F(ServeWaysOut, AnEngineThatStopsByItselfIsAnErrorAndEndsTheMcpChild) {
  serveAt("127.0.0.1:0");
  waitAnnounced();
  st.engine->stop();
  const auto end = ended();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(), "the HTTP engine stopped by itself");
  EXPECT_FALSE(said("[main] shutting down"));
  EXPECT_TRUE(testing::gone(mcpPid)) << "the MCP child outlived the engine";
}

TEST_F(ServeWaysOut, APortInUseAnnouncesNothingAndEndsTheMcpChild) {
  httpserver::testing::Serving busy;
  busy.start();
  serveAt("127.0.0.1:" + std::to_string(busy.port()));
  const auto end = ended();
  ASSERT_FALSE(end);
  EXPECT_NE(end.error().message().find("Address already in use"), std::string::npos) << end.error().message();
  EXPECT_EQ(notices->text(), "");
  EXPECT_TRUE(testing::gone(mcpPid)) << "the MCP child outlived the failed start";
}

// A turn whose model stream the endpoint holds open: the signal's stop ends it well within the
// deadline, and the turn's connection to the endpoint is left.
TEST_F(Serving, ASignalStopsAHeldTurnWithinTheDeadline) {
  tessarune::testing::FakeOpenAI model;
  tessarune::testing::FakeReply held =
      tessarune::testing::stream_reply({tessarune::testing::content_chunk("thinking")});
  held.events->pop_back();  // no "[DONE]": the answer never ends
  held.hold_open = true;
  model.push(held);
  assemble(model.base_url());
  auto session = st.fm->Create(Context(), "main");
  ASSERT_TRUE(session) << session.error().message();
  auto turn = st.rt->Submit(Context(), (*session)->ID(), "", "hello", {});
  ASSERT_TRUE(turn) << turn.error().message();
  ASSERT_TRUE(eventually([&] { return model.open_streams() == 1; })) << "the turn never reached the model";

  auto [ctx, cancel] = with_cancel(Context());
  serveAt("127.0.0.1:0", ctx);
  waitAnnounced();
  cancel();
  const auto end = ended();
  EXPECT_TRUE(end) << end.error().message();
  EXPECT_TRUE(said("[main] shutting down"));
  EXPECT_FALSE(said("[main] shutdown failed")) << logs->text();
  EXPECT_TRUE(eventually([&] { return model.abandoned_streams() == 1; })) << "the held stream was never left";
  EXPECT_EQ(model.requests().size(), 1u);
  // The stop cancelled the turn; it did not merely lose its model.
  auto rows = (*session)->RunLedger()->List(Context());
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(storage::String((*rows)[0].State), "aborted") << (*rows)[0].ErrorCode;
}

TEST(WaitRunning, ASignalBeforeTheEngineRunsIsNeverAnnouncedOver) {
  auto engine = std::make_shared<httpserver::Server>("127.0.0.1:0");
  auto srv = api::Server::New(nullptr, nullptr, engine, obs::Discard());
  EngineResult ended(1);
  std::thread spin([&] { ended.send(srv->Spin() ? errorf("stopped") : errorf("failed")); });
  ASSERT_TRUE(eventually([&] { return srv->Running(); }));
  ASSERT_NE(engine->port(), 0);  // as in waitAnnounced

  auto [signalled, cancel] = with_cancel(Context());
  cancel();
  auto waited = waitRunning(signalled, *srv, ended);
  ASSERT_TRUE(waited) << waited.error().message();
  EXPECT_FALSE(*waited);
  auto running = waitRunning(Context(), *srv, ended);
  ASSERT_TRUE(running) << running.error().message();
  EXPECT_TRUE(*running);

  engine->stop();
  spin.join();
  EXPECT_EQ(ended.try_recv()->message(), "stopped");
}

}  // namespace
}  // namespace tessarune::cmd
