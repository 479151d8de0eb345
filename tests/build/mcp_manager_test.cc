// The MCP server manager with real child processes: the scripted server of tests/support/fake_mcp.
#include "build/mcp_manager.h"

#include <signal.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/text.h"
#include "mcp_fixture.h"
#include "obs/obs.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tessarune::build {
namespace {

using namespace std::chrono_literals;
using tessarune::testing::TempDir;

// Log sink that keeps everything written to it in one string. The mutex is needed because a start
// runs on after Tools has returned, so a record can arrive while the test is reading.
class Lines final : public obs::Writer {
 public:
  Result<size_t> write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    text_.append(bytes);
    return bytes.size();
  }
  // Returns a copy taken under the lock, so the caller can search it while later records are still
  // being appended.
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

using testing::alive;
using testing::config;
using testing::fake;
using testing::pid_of;
using testing::settled;
using testing::starts;

// The logger is built from lines, so lines has to stay declared first. The level is debug so that
// a test can look for records of every level.
struct Logged {
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  logging::Logger log = obs::New(lines, obs::NewLevelVar(logging::kDebug));
};

// The surface is one "name=tools;" entry for each server an agent mounts. Here beta is declared
// but mounted by nobody, so it has no entry, while gamma is mounted but not declared and keeps an
// empty one.
TEST(McpManager, WarmStartsEachMountedServerOnceAndTheSurfaceFollows) {
  TempDir dir;
  Logged logged;
  mcpManager m(logged.log);
  auto cfg = config({fake(dir, "alpha", {"--tools=y,x"}), fake(dir, "beta", {})}, {"alpha", "gamma"});
  EXPECT_EQ(m.surfaceHash(cfg.get()), "alpha=;gamma=;");
  m.Warm(cfg);
  // Repeats the request while the first start may still be under way. The third Warm further down
  // repeats it with the server up, and the single start counted at the end covers both.
  m.Warm(cfg);
  auto ready = settled(m, cfg->MCPs.at("alpha"));
  ASSERT_TRUE(ready) << ready.error().message();
  EXPECT_EQ(ready->tools, (std::vector<std::string>{"y", "x"}));  // the server's order
  EXPECT_NE(ready->client, nullptr);
  // The surface sorts the tool names, so y,x becomes x,y and a server that merely reorders its
  // list keeps the same surface. ToolsOf keeps the server's own order.
  EXPECT_EQ(m.surfaceHash(cfg.get()), "alpha=x,y;gamma=;");
  EXPECT_EQ(m.ToolsOf("alpha"), (std::vector<std::string>{"y", "x"}));
  m.Warm(cfg);
  // That something did not start cannot be polled for, so the pause gives a surplus start time to
  // reach the server's log before the count.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(starts(dir, "alpha"), 1);
  EXPECT_EQ(starts(dir, "beta"), 0) << "a server no agent mounts was started";
  EXPECT_TRUE(m.ToolsOf("beta").empty());
  EXPECT_FALSE(m.Refresh(Context(), cfg.get()));  // fresh listings are not redone
  EXPECT_EQ(starts(dir, "beta"), 0);

  const std::string log = logged.lines->text();
  EXPECT_TRUE(text::contains(log, "[Info] [mcp] the server is starting server=alpha transport=stdio")) << log;
  EXPECT_TRUE(text::contains(log, "[Info] [mcp] the server is up server=alpha transport=stdio tools=2"))
      << log;
}

// A start that hangs goes through all its states here: starting, failed, held back, and starting
// again.
TEST(McpManager, ServerThatNeverAnswersTimesOutAndBacksOff) {
  TempDir dir;
  Logged logged;
  mcpManager m(logged.log);
  // The 1s is used twice: as the deadline of the start and as the length of the back-off after it
  // failed.
  auto cfg = fake(dir, "mute", {"--hang=initialize"}, 1s);
  const auto started = Clock::now();
  auto first = m.Tools(cfg);
  ASSERT_FALSE(first);
  EXPECT_TRUE(is(first.error(), ErrServerStarting)) << first.error().message();
  // Tools only dispatches the start and returns. Had it waited for the outcome, it would have
  // taken the full 1s.
  EXPECT_LT(Clock::now() - started, 500ms) << "Tools waited for the start";

  auto failed = settled(m, cfg);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "initialize the server: mcp: initialize: context deadline exceeded");
  EXPECT_TRUE(is(failed.error(), ErrDeadlineExceeded));
  const pid_t pid = pid_of(dir, "mute");
  // The failure may be visible before the child is gone, so its end is polled for up to 100 times
  // 10ms, one second.
  for (int i = 0; i < 100 && alive(pid); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(pid)) << "the child of a failed start lives on";
  EXPECT_TRUE(text::contains(logged.lines->text(),
                             "[Warn] [mcp] the server did not start server=mute transport=stdio "
                             "err=initialize the server: mcp: initialize: context deadline "
                             "exceeded"))
      << logged.lines->text();

  // Within the back-off nothing starts, not even for a changed declaration.
  auto changed = cfg;
  // A new flag is a changed declaration, which would restart a running server. The back-off goes
  // first, so Tools answers with the failure instead of ErrServerStarting and the log still shows
  // one start.
  changed.Args.insert(changed.Args.begin(), "--tools=a");
  auto again = m.Tools(changed);
  ASSERT_FALSE(again);
  EXPECT_FALSE(is(again.error(), ErrServerStarting));
  EXPECT_EQ(starts(dir, "mute"), 1);

  std::this_thread::sleep_for(1050ms);  // the back-off is the start timeout
  // The first request past the back-off dispatches a new start and so reports ErrServerStarting
  // again. That start hangs like the first, which settled waits out, leaving two starts in the
  // log.
  auto retried = m.Tools(cfg);
  ASSERT_FALSE(retried);
  EXPECT_TRUE(is(retried.error(), ErrServerStarting)) << retried.error().message();
  ASSERT_FALSE(settled(m, cfg));
  EXPECT_EQ(starts(dir, "mute"), 2);
}

// What a resume of an approved MCP call waits for: a start under way (or due), at most the
// server's start timeout, and then the server's state.
TEST(McpManager, AwaitWaitsForAStartUnderWayAndAnswersTheServersState) {
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    bool warmed;  // a start was under way before the wait
    bool up;
  };
  const std::vector<Case> cases = {
      {"a slow start under way", {"--init-delay=700"}, true, true},
      {"a server nobody started yet", {"--init-delay=300"}, false, true},
      {"a start that never finishes", {"--hang=initialize"}, true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    mcpManager m(obs::Discard());
    // The timeout of 1500ms lies above both init delays, 700ms and 300ms, so those servers come up
    // in time, and the hanging one runs into it.
    auto cfg = fake(dir, "srv", k.flags, 1500ms);
    // Tools fails here because it has only just dispatched the start. Without this call Await
    // finds no start under way and has to dispatch one itself.
    if (k.warmed) {  // starting
      ASSERT_FALSE(m.Tools(cfg));
    }
    const auto asked = Clock::now();
    auto waited = m.Await(Context(), cfg);
    const auto took = Clock::now() - asked;
    EXPECT_EQ(waited.has_value(), k.up) << (waited ? "" : waited.error().message());
    if (k.up) {
      auto ready = m.Tools(cfg);
      ASSERT_TRUE(ready) << ready.error().message();
      EXPECT_EQ(ready->tools, (std::vector<std::string>{"echo"}));
    } else {
      // The start's own deadline and the wait's bound fall together: either tells it is not up.
      EXPECT_TRUE(is(waited.error(), ErrDeadlineExceeded) || is(waited.error(), ErrServerStarting))
          << waited.error().message();
      // The start began just before the clock was read, so the wait may be a little shorter than
      // 1500ms. One second leaves room for that and still catches an early return.
      EXPECT_GE(took, 1s) << "it gave up before the start did";
    }
    EXPECT_LT(took, 10s);
    // Holds for all three cases: Await joins a start that is under way instead of adding a second
    // one.
    EXPECT_EQ(starts(dir, "srv"), 1);
  }
}

TEST(McpManager, AwaitEndsWithItsContextAndWithinTheBackOffAnswersTheFailureAtOnce) {
  TempDir dir;
  mcpManager m(obs::Discard());
  auto cfg = fake(dir, "srv", {"--hang=initialize"}, 2s);
  // The context ends after 200ms, long before the start's 2s. Await then answers with the server's
  // state, still starting, and not with the context's own error.
  auto [ctx, cancel] = with_timeout(Context(), 200ms);
  auto cut = m.Await(ctx, cfg);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(is(cut.error(), ErrServerStarting)) << cut.error().message();

  // The start outlives the wait that was cut short: settled polls on until that same start fails
  // at its own deadline. Only then does the back-off begin that the next Await meets.
  ASSERT_FALSE(settled(m, cfg));  // failed
  const auto asked = Clock::now();
  auto failed = m.Await(Context(), cfg);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(is(failed.error(), ErrDeadlineExceeded)) << failed.error().message();
  // Waiting out the back-off or a new start would take about 2s, so 500ms tells an immediate
  // answer from either.
  EXPECT_LT(Clock::now() - asked, 500ms) << "a failed server was waited for within its back-off";
  EXPECT_EQ(starts(dir, "srv"), 1);
}

// The manager compares declarations by their start fields. A difference there kills the child and
// starts a new one, and any other difference leaves the running client in place.
TEST(McpManager, ChangedDeclarationRestartsTheServerAndOtherChangesDoNot) {
  TempDir dir;
  mcpManager m(obs::Discard());
  auto cfg = fake(dir, "srv", {"--tools=one"});
  auto up = settled(m, cfg);
  ASSERT_TRUE(up) << up.error().message();
  const pid_t first_pid = pid_of(dir, "srv");

  // Tools, Allows and Writes say how the tools are mounted, not how the server is started, so the
  // very same client has to come back.
  auto relabelled = cfg;
  relabelled.Tools = {"one"};
  relabelled.Allows = {"one"};
  relabelled.Writes = {"one"};
  auto same = m.Tools(relabelled);
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(same->client, up->client);
  EXPECT_TRUE(alive(first_pid));

  auto changed = cfg;
  changed.Env["EXTRA"] = "1";
  // The front argument is the --tools flag, because fake appends its own pidfile and log flags
  // after the ones it is given.
  changed.Args.front() = "--tools=two,three";
  auto restarting = m.Tools(changed);
  ASSERT_FALSE(restarting);
  EXPECT_TRUE(is(restarting.error(), ErrServerStarting)) << restarting.error().message();
  // Checked without polling: the old child must already be dead when Tools returns, so two
  // processes of one declaration name do not run side by side.
  EXPECT_FALSE(alive(first_pid)) << "the old child was not killed before the restart";
  auto restarted = settled(m, changed);
  ASSERT_TRUE(restarted) << restarted.error().message();
  EXPECT_EQ(restarted->tools, (std::vector<std::string>{"two", "three"}));
  EXPECT_NE(restarted->client, up->client);
  // Both processes log to the same srv.log, so the count covers the first start and the restart.
  EXPECT_EQ(starts(dir, "srv"), 2);
}

// A generation whose declaration of a server changed (a token stored, another command) is told no
// tools of it while the server still runs the old one, so nothing built for the new generation
// claims tools it cannot mount.
TEST(McpManager, ToolsOfAnOlderDeclarationDoNotCountForANewOne) {
  TempDir dir;
  mcpManager m(obs::Discard());
  auto cfg = config({fake(dir, "srv", {"--tools=one"})}, {"srv"});
  ASSERT_TRUE(settled(m, cfg->MCPs.at("srv")));
  EXPECT_EQ(m.ToolsFor(cfg->MCPs.at("srv")), (std::vector<std::string>{"one"}));
  EXPECT_EQ(m.surfaceHash(cfg.get()), "srv=one;");

  auto token = fake(dir, "srv", {"--tools=one"});
  // Only the environment differs and the tool list is the same, so the lists alone could not tell
  // the two declarations apart.
  token.Env["TOKEN"] = "new";
  auto next = config({token}, {"srv"});
  // ToolsOf looks up by name and answers for whatever runs. ToolsFor and surfaceHash also compare
  // the declaration and report nothing until the server runs the one they were given.
  EXPECT_EQ(m.ToolsOf("srv"), (std::vector<std::string>{"one"}));  // still the running server's
  EXPECT_TRUE(m.ToolsFor(next->MCPs.at("srv")).empty());
  EXPECT_EQ(m.surfaceHash(next.get()), "srv=;");
  ASSERT_TRUE(settled(m, next->MCPs.at("srv")));
  EXPECT_EQ(m.surfaceHash(next.get()), "srv=one;");
  // The comparison works both ways: once the restart is done, it is the older generation that is
  // told no tools.
  EXPECT_TRUE(m.ToolsFor(cfg->MCPs.at("srv")).empty());
}

TEST(McpManager, CloseLeavesNoChildAndLaterStartsFailAtOnce) {
  TempDir dir;
  mcpManager m(obs::Discard());
  auto ready = fake(dir, "ready", {});
  // This server passes initialize and then hangs in its first listing. With a timeout of 30s the
  // start is still under way when Close is called, so Close has to cut it off.
  auto stuck = fake(dir, "stuck", {"--hang=tools/list"}, 30s);
  ASSERT_TRUE(settled(m, ready));
  ASSERT_TRUE(is(m.Tools(stuck).error(), ErrServerStarting));
  // Waits up to 2s for the initialize line, which shows that the child is running before its pid
  // is read.
  for (int i = 0; i < 200 && starts(dir, "stuck") == 0; ++i) std::this_thread::sleep_for(10ms);
  const pid_t ready_pid = pid_of(dir, "ready");
  const pid_t stuck_pid = pid_of(dir, "stuck");
  ASSERT_TRUE(alive(ready_pid));
  ASSERT_TRUE(alive(stuck_pid));

  const auto started = Clock::now();
  m.Close();
  EXPECT_LT(Clock::now() - started, 3s) << "Close waited out a start";
  // No polling here: both children, the one in use and the one still starting, must be gone by the
  // time Close returns.
  EXPECT_FALSE(alive(ready_pid));
  EXPECT_FALSE(alive(stuck_pid));
  EXPECT_TRUE(m.ToolsOf("ready").empty());

  auto after = fake(dir, "after", {});
  ASSERT_FALSE(settled(m, after, 2s));
  EXPECT_EQ(starts(dir, "after"), 0) << "a start after Close reached the server";
}

// A start is the handshake followed by a first tools/list, and an error in either fails it. This
// one comes from the listing, so the message lacks the "initialize the server" prefix. The code
// -32603 is JSON-RPC's internal error.
TEST(McpManager, FailedFirstListingFailsTheStartAndKillsTheChild) {
  TempDir dir;
  mcpManager m(obs::Discard());
  auto cfg = fake(dir, "lister", {"--fail-list"});
  auto r = settled(m, cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "mcp: tools/list: listing broke (code -32603)");
  const pid_t pid = pid_of(dir, "lister");
  for (int i = 0; i < 100 && alive(pid); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(pid));
}

TEST(McpManager, StartErrorsNameTheCommandOrTheUrl) {
  struct Case {
    decl::MCPServerCfg cfg;
    std::string want;
  };
  std::vector<Case> cases(4);
  cases[0].cfg.Transport = "stdio";
  cases[0].cfg.Command = "no-such-mcp-server";
  cases[0].want = "start \"no-such-mcp-server\": executable file not found in PATH";
  cases[1].cfg.Transport = "ws";
  cases[1].want = "unknown transport \"ws\"";
  cases[2].cfg.Transport = "http";
  cases[2].cfg.URL = "ftp://example.invalid/mcp";
  cases[2].want = "open \"ftp://example.invalid/mcp\": the URL must begin with http:// or https://";
  cases[3].cfg.Transport = "http";
  // Nothing is expected to listen on port 1, so the connection fails. The wanted text stops before
  // the reason, which depends on the system, and that is why the messages are compared by prefix.
  cases[3].cfg.URL = "http://127.0.0.1:1/mcp";
  cases[3].want = "initialize the server: mcp: initialize: http: POST http://127.0.0.1:1/mcp: ";
  mcpManager m(obs::Discard());
  for (size_t i = 0; i < cases.size(); ++i) {
    // The manager keeps its state by server name. With a shared name the second case would fall
    // into the first one's back-off and be answered with the first one's error.
    cases[i].cfg.Name = "s" + std::to_string(i);
    cases[i].cfg.Timeout.Value = 2s;
    auto r = settled(m, cases[i].cfg);
    ASSERT_FALSE(r) << cases[i].want;
    EXPECT_TRUE(r.error().message().starts_with(cases[i].want)) << r.error().message();
  }
}

// A listing is redone only once it has aged, so the test sets the manager's clock by hand and
// changes the tool list through a file the server reads.
TEST(McpManager, RefreshRelistsAgedServersWithinTheStartTimeout) {
  TempDir dir;
  mcpManager m(obs::Discard());
  // Shared and atomic because the manager keeps the function that reads it and may call it from
  // another thread.
  auto clock = std::make_shared<std::atomic<int64_t>>(0);
  const auto base = Clock::now();
  m.now = [clock, base] { return base + std::chrono::seconds(clock->load()); };
  const std::string tools = dir.write("tools.txt", "a,b\n");
  // The start timeout of 500ms also bounds each later listing, which is what ends the refresh of
  // the hanging server below.
  auto cfg = config({fake(dir, "srv", {"--tools-file=" + tools}, 500ms)}, {"srv"});
  ASSERT_TRUE(settled(m, cfg->MCPs.at("srv")));
  EXPECT_EQ(m.surfaceHash(cfg.get()), "srv=a,b;");

  dir.write("tools.txt", "b,a\n");
  EXPECT_FALSE(m.Refresh(Context(), cfg.get())) << "a fresh listing was redone";
  // The manager's time stands still between stores. Moving it from 0 to 30 seconds makes the first
  // listing old enough to be redone, and 60 does the same to the second.
  clock->store(30);
  EXPECT_TRUE(m.Refresh(Context(), cfg.get())) << "a change of order is a change";
  EXPECT_EQ(m.ToolsOf("srv"), (std::vector<std::string>{"b", "a"}));
  // Refresh reports the change from a,b to b,a, but the surface sorts the names and so stays the
  // same.
  EXPECT_EQ(m.surfaceHash(cfg.get()), "srv=a,b;");

  // A server that stops answering holds a refresh up for its start timeout, not for ever.
  dir.write("tools.txt", "HANG\n");
  clock->store(60);
  const auto started = Clock::now();
  // A listing that fails is not a change: Refresh answers false, the former list stays, and the
  // server is not restarted for it.
  EXPECT_FALSE(m.Refresh(Context(), cfg.get()));
  EXPECT_LT(Clock::now() - started, 3s);
  EXPECT_EQ(m.ToolsOf("srv"), (std::vector<std::string>{"b", "a"}));  // the old list stays
  EXPECT_EQ(starts(dir, "srv"), 1);
}

TEST(McpManager, MarkBrokenForgetsTheServerAndTheNextDispatchStartsIt) {
  TempDir dir;
  mcpManager m(obs::Discard());
  auto later = std::make_shared<std::atomic<bool>>(false);
  // The manager's time runs with the real clock until later is set. Then it jumps ahead by a
  // minute, which ages the listing without a wait.
  m.now = [later] { return Clock::now() + (later->load() ? std::chrono::minutes(1) : Duration::zero()); };
  auto cfg = fake(dir, "srv", {});
  ASSERT_TRUE(settled(m, cfg));
  const pid_t pid = pid_of(dir, "srv");
  // A listing of a stdio server waits for the call in progress.
  auto call_lock = m.call_mutex("srv");
  call_lock->lock();
  auto cfg_in_use = config({cfg}, {"srv"});
  later->store(true);
  // Refresh blocks on the call lock that this thread holds, so it has to run on another thread.
  auto refresh = std::async(std::launch::async, [&] { return m.Refresh(Context(), cfg_in_use.get()); });
  EXPECT_EQ(refresh.wait_for(200ms), std::future_status::timeout) << "a listing ran beside a call";
  call_lock->unlock();
  // With the lock free the listing goes through. The server's tools are the same as before, so
  // there is no change to report.
  EXPECT_FALSE(refresh.get());
  auto broken = m.markBroken("srv");
  // The kill and the forgetting are checked after the callable returned by markBroken has run.
  broken();
  EXPECT_FALSE(alive(pid));
  EXPECT_TRUE(m.ToolsOf("srv").empty());
  // A server marked broken has no back-off, unlike one whose start failed: the next request starts
  // it at once, without the manager's clock being moved.
  ASSERT_TRUE(settled(m, cfg));
  EXPECT_EQ(starts(dir, "srv"), 2);
  EXPECT_TRUE(m.ToolsOf("unknown").empty());
}

TEST(McpChildEnv, DeclarationWinsOverTheInheritedVariable) {
  ::tessarune::testing::ScopedEnv inherited;
  inherited.set("TESSARUNE_MCP_TEST_VAR", "inherited");
  decl::MCPServerCfg cfg;
  // The keys are given out of order on purpose. The declared variables come last in the child's
  // environment, sorted by name, after the inherited ones.
  cfg.Env = {{"TESSARUNE_MCP_TEST_VAR", "declared"}, {"B", "2"}, {"A", "1"}};
  const auto env = mcpChildEnv(cfg);
  ASSERT_GE(env.size(), 3u);
  EXPECT_EQ((std::vector<std::string>(env.end() - 3, env.end())),
            (std::vector<std::string>{"A=1", "B=2", "TESSARUNE_MCP_TEST_VAR=declared"}));

  TempDir dir;
  mcpManager m(obs::Discard());
  auto srv = fake(dir, "env", {});
  srv.Env = cfg.Env;
  auto up = settled(m, srv);
  ASSERT_TRUE(up) << up.error().message();
  // The server's getenv tool reads the variable inside the child, which shows the value that wins
  // there and not just the order of the list.
  auto r = up->client->call_tool(Context(), "getenv", R"({"name": "TESSARUNE_MCP_TEST_VAR"})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->content[0]["text"], "declared");
}

TEST(McpFingerprint, EveryStartFieldCountsAndTheToolListsDoNot) {
  decl::MCPServerCfg base;
  base.Name = "s";
  base.Transport = "stdio";
  base.Command = "cmd";
  base.Args = {"a", "b"};
  base.Timeout.Value = 30s;
  base.CallTimeout.Value = 60s;
  const std::string fp = mcpFingerprint(base);
  using namespace std::string_literals;
  // Fields are separated by NUL and arguments by \1; the three empty fields after the arguments
  // give the run of four NULs. The s suffix keeps the string from ending at the first NUL. The
  // literal is split because \0 followed by 30s or 1m0s would be read as the octal escapes \030
  // and \01.
  EXPECT_EQ(fp,
            "s\0stdio\0cmd\0a\1b\0\0\0\0"
            "30s\0"
            "1m0s"s);

  // Each entry changes a single start field of a fresh copy, so a failure points at the one field
  // that the fingerprint leaves out.
  std::vector<std::function<void(decl::MCPServerCfg&)>> restarts = {
      [](auto& c) { c.Command = "other"; },       [](auto& c) { c.Args = {"a", "c"}; },
      [](auto& c) { c.Env["K"] = "v"; },          [](auto& c) { c.URL = "http://x"; },
      [](auto& c) { c.Headers["H"] = "v"; },      [](auto& c) { c.Timeout.Value = 31s; },
      [](auto& c) { c.CallTimeout.Value = 61s; }, [](auto& c) { c.Transport = "http"; },
  };
  for (size_t i = 0; i < restarts.size(); ++i) {
    auto c = base;
    restarts[i](c);
    EXPECT_NE(mcpFingerprint(c), fp) << "change " << i;
  }
  auto relabelled = base;
  relabelled.Tools = {"t"};
  relabelled.Allows = {"t"};
  relabelled.Writes = {"t"};
  EXPECT_EQ(mcpFingerprint(relabelled), fp);
}

TEST(McpCommandHandler, TeardownReadErrorIsDebugAndEveryRecordIsPrefixed) {
  auto lines = std::make_shared<Lines>();
  auto level = obs::NewLevelVar(logging::kDebug);
  // The handler wraps that of an ordinary logger, adds the [mcp] prefix and passes the records on.
  logging::Logger log(std::make_shared<mcpCommandHandler>(obs::New(lines, level).handler()));
  // The same message is sent with two errors, and the error text decides. "file already closed" is
  // lowered to debug and reworded, while "broken pipe" stays an error.
  log.error("Error reading from stdout", {{"err", Error("read |0: file already closed")}});
  log.error("Error reading from stdout", {{"err", Error("read |0: broken pipe")}});
  log.info("something else");
  const auto out = text::split(text::trim_space(lines->text()), "\n");
  ASSERT_EQ(out.size(), 3u);
  EXPECT_TRUE(text::contains(out[0], "[Debug] [mcp] stdio reader stopped on teardown err=")) << out[0];
  EXPECT_TRUE(text::contains(out[1], "[Error] [mcp] Error reading from stdout err=")) << out[1];
  EXPECT_TRUE(text::contains(out[2], "[Info] [mcp] something else")) << out[2];

  // The logger shares this level variable, so the change takes effect at once. The record comes in
  // as an error, but it is the lowered debug level that must be held against Info, so no fourth
  // line appears.
  level->store(logging::kInfo);
  log.error("Error reading from stdout", {{"err", Error("file already closed")}});
  EXPECT_EQ(text::split(text::trim_space(lines->text()), "\n").size(), 3u) << "a lowered record passed Info";
}

}  // namespace
}  // namespace tessarune::build
