// MCP tools: the plan of names, the result cap, and the mounted tools over real servers — the
// scripted server of tests/support/fake_mcp over stdio, the npm reference server over HTTP.
#include "build/mcp_tools.h"

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "framework/middleware.h"
#include "mcp/peers.h"
#include "mcp_fixture.h"
#include "support/log_records.h"

namespace tessarune::build {
namespace {

using namespace std::chrono_literals;
using ::tessarune::testing::attr_text;
using ::tessarune::testing::LogRecords;
using ::tessarune::testing::TempDir;
using testing::alive;
using testing::config;
using testing::fake;
using ::testing::HasSubstr;
using testing::logged;
using testing::pid_of;
using testing::settled;

// A call as an agent makes it: through a chain, under the name the tool gives itself.
Result<std::string> call(const ToolPtr& tool, std::string args, const Context& ctx = Context()) {
  // The tool is asked for its own name, so a call uses the exposed mcp__ name and not the
  // server's.
  auto info = tool->info(ctx);
  if (!info) return fail(info.error());
  return framework::ToolCallChain().call(ctx, *tool, {.name = info->name, .call_id = "c1"}, std::move(args));
}

// The exposed names in the order of the mount, which tests compare with the order the server lists
// its tools in.
std::vector<std::string> names(const std::vector<ToolPtr>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t->info(Context())->name);
  return out;
}

// A name that is not there records a failure and yields null. The failure does not end the test by
// itself.
ToolPtr named(const std::vector<ToolPtr>& tools, std::string_view name) {
  for (const auto& t : tools) {
    if (t->info(Context())->name == name) return t;
  }
  ADD_FAILURE() << "no tool " << name;
  return nullptr;
}

// A declaration with no command is enough here, since a plan is worked out from names alone and
// starts nothing. A non-empty tools list is a filter that matches exactly: "Echo" does not pass
// for "echo", and a listed tool the server lacks is not added.
decl::MCPServerCfg declared(std::string name, decl::List tools = {}) {
  decl::MCPServerCfg cfg;
  cfg.Name = std::move(name);
  cfg.Transport = "stdio";
  cfg.Tools = std::move(tools);
  return cfg;
}

TEST(McpPlan, NamesTheToolsAndSkipsTooLongAndCollidingOnes) {
  // An exposed name may have 64 characters. The prefix "mcp__s__" takes 8 of them, so 56 letters
  // just fit and the 57 of tooLong make 65.
  const std::string fits(64 - std::string("mcp__s__").size(), 'a');
  const std::string tooLong = fits + "a";
  // A character outside the allowed set becomes one underscore: the two bytes of the accented
  // letter give a single one, and so does the stray byte \xff. "a.b", "a_b" and "a b" all end up
  // as a_b, and the first in the list gets the name.
  const auto plan = mcpPlan(declared("s"), {fits, tooLong, "a.b", "a_b", "caf\xc3\xa9", "x\xffy", "a b"});
  EXPECT_EQ(plan.Server, "s");
  EXPECT_EQ(plan.Transport, "stdio");
  using P = mcpToolPlan;
  // Skipped tools stay in the plan with their reason, and an empty reason marks a tool that is
  // mounted.
  EXPECT_EQ(plan.Tools, (std::vector<P>{
                            {"s", fits, "mcp__s__" + fits, ""},
                            {"s", tooLong, "mcp__s__" + tooLong, "name_too_long"},
                            {"s", "a.b", "mcp__s__a_b", ""},
                            {"s", "a_b", "mcp__s__a_b", "name_collision"},
                            {"s", "caf\xc3\xa9", "mcp__s__caf_", ""},
                            {"s", "x\xffy", "mcp__s__x_y", ""},
                            {"s", "a b", "mcp__s__a_b", "name_collision"},
                        }));
  // Another server's names are its own.
  EXPECT_EQ(mcpPlan(declared("t"), {"a_b"}).Tools, (std::vector<P>{{"t", "a_b", "mcp__t__a_b", ""}}));
  // The filter keeps exactly what it names.
  EXPECT_EQ(mcpPlan(declared("s", {"echo", "gone"}), {"Echo", "echo", "other"}).Tools,
            (std::vector<P>{{"s", "echo", "mcp__s__echo", ""}}));
}

// The ordered JSON type keeps type before text.
json::Ordered textItem(std::string text) {
  return {{"type", "text"}, {"text", std::move(text)}};
}

// The note the cap puts after a cut text. The number counts the bytes left out, not characters.
std::string marker(size_t n) {
  return fmt::format("\n\n[truncated: {} more bytes]", n);
}

// The budget is counted in bytes over all text items together. Only the item that crosses it is
// cut, and items after that one pass unchanged.
TEST(CapMcpToolResult, CutsTheOneTextItemThatCrossesTheBudget) {
  const json::Ordered image = {
      {"type", "image"}, {"data", std::string(50000, 'i')}, {"mimeType", "image/png"}};
  const std::string euro = "\xe2\x82\xac";  // three bytes
  // Traced through: with 20000 already used up, the 10-byte item shrinks to its bare marker while
  // "third" stays. Ten digits against a budget of 10 are not cut, and the images around them do
  // not count. "ab" and one euro sign fill a budget of 5, so the second sign's 3 bytes go. A
  // budget of 0 means no limit.
  const struct {
    std::string name;
    int64_t max;
    json::Ordered content, want;
  } cases[] = {
      {"one long item",
       20000,
       {textItem(std::string(30000, 'a'))},
       {textItem(std::string(20000, 'a') + marker(10000))}},
      {"full budget, then 10 bytes, then a third item",
       20000,
       {textItem(std::string(20000, 'a')), textItem(std::string(10, 'b')), textItem("third")},
       {textItem(std::string(20000, 'a')), textItem(marker(10)), textItem("third")}},
      {"images are never cut nor counted",
       10,
       {image, textItem("0123456789"), image},
       {image, textItem("0123456789"), image}},
      {"a cut inside a character keeps it whole out",
       5,
       {textItem("ab" + euro + euro)},
       {textItem("ab" + euro + marker(3))}},
      {"no budget cuts nothing", 0, {textItem(std::string(30000, 'a'))}, {textItem(std::string(30000, 'a'))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mcp::CallResult r;
    r.content = c.content;
    // capMCPToolResult turns a budget into a handler, which is then called directly with a
    // context, a tool name and a result, so no server is needed.
    auto out = capMCPToolResult(c.max)(Context(), "tool", r);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->content, c.want);
    // The note is appended to a cut text, so the encoded whole is checked to still be valid UTF-8.
    EXPECT_TRUE(text::valid_utf8(json::encode(out->content)));
  }
}

// A manager over one fake stdio server mounted by the provider, with its tools.
struct StdioServer {
  explicit StdioServer(std::vector<std::string> flags, Duration callTimeout = 60s) {
    cfg = fake(dir, "srv", std::move(flags));
    cfg.CallTimeout.Value = callTimeout;
    // The generation holds its own copy of cfg. A test that changes cfg afterwards has to build
    // the generation again, or the provider keeps seeing the old declaration.
    generation = config({cfg}, {"srv"});
  }
  // Waits for the server first, because the provider leaves out a server that is still starting. A
  // failure is recorded without ending the test, and the caller then gets an empty list.
  std::vector<ToolPtr> mount() {
    auto up = settled(mgr, cfg);
    EXPECT_TRUE(up) << up.error().message();
    auto tools = mcpToolProvider(&mgr).Provide(Context(), {.cfg = generation, .log = logging::Logger(logs)});
    EXPECT_TRUE(tools);
    return tools ? *tools : std::vector<ToolPtr>{};
  }

  // Members are destroyed in reverse order, so the directory outlives the manager whose children
  // write their pid and log files there. logs has to come before mgr, which is built from it.
  TempDir dir;
  std::shared_ptr<LogRecords> logs = std::make_shared<LogRecords>();
  mcpManager mgr{logging::Logger(logs)};
  decl::MCPServerCfg cfg;
  spec::ConfigPtr generation;
};

// An error result is an answer like any other: the tool reports it as a failure, but the
// connection works, so the server must not be marked broken.
TEST(McpTools, AStdioServerKeepsServingAfterAResultFlaggedAsAnError) {
  StdioServer srv({"--tools=echo,fail"});
  const auto tools = srv.mount();
  ASSERT_EQ(names(tools), (std::vector<std::string>{"mcp__srv__echo", "mcp__srv__fail"}));
  const pid_t pid = pid_of(srv.dir, "srv");

  // The echo tool sends its arguments back as text. The whole result is encoded as JSON, so those
  // arguments show up escaped inside it.
  auto echoed = call(tools[0], R"({"say":"hi"})");
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_EQ(*echoed, R"({"content":[{"type":"text","text":"{\"say\":\"hi\"}"}]})");

  auto failed = call(tools[1], "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(
      failed.error().message(),
      R"(failed to call mcp tool, mcp server return error: {"content":[{"type":"text","text":"it failed"}],"isError":true})");
  EXPECT_TRUE(alive(pid));
  EXPECT_EQ(srv.mgr.ToolsOf("srv"), (std::vector<std::string>{"echo", "fail"})) << "the server was forgotten";
  EXPECT_TRUE(call(tools[0], "{}"));
  EXPECT_EQ(pid_of(srv.dir, "srv"), pid);
}

// The mounted tools are kept across the crash on purpose. They look up the server's current client
// at each call, so tools mounted before the restart work after it.
TEST(McpTools, AServerThatDiesIsMarkedBrokenAndTheSameToolReachesItsRestart) {
  StdioServer srv({"--tools=echo,exit"});
  const auto tools = srv.mount();
  const pid_t first = pid_of(srv.dir, "srv");

  // The exit tool ends the process in the middle of the call, so no result comes back. That is a
  // broken connection and not an error result, and the server is forgotten.
  auto died = call(named(tools, "mcp__srv__exit"), "{}");
  ASSERT_FALSE(died);
  EXPECT_THAT(died.error().message(), HasSubstr("failed to call mcp tool: "));
  EXPECT_TRUE(srv.mgr.ToolsOf("srv").empty()) << "the server was not marked broken";
  // A call does not start a server that is down. It fails at once, and the start is left to the
  // next request for the server's tools.
  auto down = call(named(tools, "mcp__srv__echo"), "{}");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "failed to call mcp tool: the server is not started");

  ASSERT_TRUE(settled(srv.mgr, srv.cfg));  // a later build dispatches the start
  EXPECT_NE(pid_of(srv.dir, "srv"), first);
  auto again = call(named(tools, "mcp__srv__echo"), R"({"n":1})");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_THAT(*again, HasSubstr(R"(\"n\":1)"));
}

TEST(McpTools, ACallPastItsTimeoutFailsAndKeepsTheServer) {
  // Each call may take 300ms, while the sleep below asks for 3000ms, so the deadline passes well
  // before the server answers.
  StdioServer srv({"--tools=echo,sleep"}, 300ms);
  const auto tools = srv.mount();
  const pid_t pid = pid_of(srv.dir, "srv");
  auto slow = call(named(tools, "mcp__srv__sleep"), R"({"ms":3000})");
  ASSERT_FALSE(slow);
  EXPECT_TRUE(is(slow.error(), ErrDeadlineExceeded)) << slow.error().message();

  // A turn that is cancelled leaves it running too.
  auto [ctx, cancel] = with_cancel(Context());
  cancel();
  // The context is cancelled before the call is made, so the call fails whatever the server is
  // doing.
  EXPECT_FALSE(call(named(tools, "mcp__srv__echo"), "{}", ctx));

  EXPECT_TRUE(alive(pid));
  EXPECT_FALSE(srv.mgr.ToolsOf("srv").empty());
  // The same process answers once it is through with the abandoned call.
  auto client = srv.mgr.clientOf("srv");
  ASSERT_TRUE(client) << client.error().message();
  // Calls the client directly, because a mounted tool would apply the 300ms limit again and the
  // server may still be busy with the rest of its 3s sleep.
  EXPECT_TRUE((*client)->call_tool(Context(), "echo", "{}"));
  EXPECT_EQ(pid_of(srv.dir, "srv"), pid);
}

// The sleep lines of the server's log, in order.
std::vector<std::string> sleeps(const TempDir& dir) {
  // Other lines of the log, such as the requests read, are passed over. A log that does not exist
  // gives an empty list.
  std::vector<std::string> out;
  for (const auto& line : text::split(fs::read_file(dir / "srv.log").value_or(""), "\n")) {
    if (line.starts_with("sleep ")) out.push_back(line);
  }
  return out;
}

// Two calls at once of the tool, each sleeping in the server.
void twoAtOnce(const ToolPtr& tool) {
  // Each call blocks its thread, so both need one of their own. Sleeping 1500ms gives the second
  // call ample time to arrive while the first still runs.
  auto first = std::async(std::launch::async, [&] { return call(tool, R"({"ms":1500})"); });
  auto second = std::async(std::launch::async, [&] { return call(tool, R"({"ms":1500})"); });
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
}

// With a server that runs calls side by side, its log shows whether two calls overlapped.
TEST(McpTools, CallsToAStdioServerReachItOneAfterTheOther) {
  // With --concurrent the server itself would run the calls side by side, so a strict order in its
  // log can only come from the mounted tool's call lock.
  StdioServer srv({"--tools=sleep", "--concurrent"});
  const auto tools = srv.mount();
  ASSERT_EQ(tools.size(), 1u);
  twoAtOnce(tools[0]);
  EXPECT_EQ(sleeps(srv.dir),
            (std::vector<std::string>{"sleep begins", "sleep ends", "sleep begins", "sleep ends"}));

  // The control: the adapter's own tools, unwrapped, do overlap on this server.
  auto client = srv.mgr.clientOf("srv");
  ASSERT_TRUE(client);
  // These tools come from the adapter without the wrapper that takes the call lock. They show that
  // the log can reveal an overlap at all, without which the check above would prove little.
  auto raw = mcpAdapterTools(Context(),
                             {.client = *client, .current = {}, .names = {}, .handler = {}, .headers = {}});
  ASSERT_TRUE(raw);
  twoAtOnce((*raw)[0]);
  const auto all = sleeps(srv.dir);
  // Four lines stem from the first pair of calls and four from the control. Entries 4 and 5 open
  // the control, and two begins in a row mean that both calls were running.
  ASSERT_EQ(all.size(), 8u);
  EXPECT_EQ(all[5], "sleep begins") << "the control calls did not overlap";
}

TEST(McpTools, MountLogsWhatItSkipsAndWhatTheFileAsksForInVain) {
  StdioServer srv({"--tools=echo,a.b,a_b"});
  // The filter lets all three offered tools through, but "a.b" and "a_b" share an exposed name, so
  // the later one is skipped. "ghost" is not offered at all and is reported separately.
  srv.cfg.Tools = {"echo", "a.b", "a_b", "ghost"};
  srv.cfg.Writes = {"echo", "phantom"};
  srv.cfg.Allows = {"unknown"};
  srv.generation = config({srv.cfg}, {"srv"});
  const auto tools = srv.mount();
  EXPECT_EQ(names(tools), (std::vector<std::string>{"mcp__srv__echo", "mcp__srv__a_b"}));

  const auto skipped = srv.logs->with_message("[mcp] tool skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(attr_text(skipped[0], "tool"), "a_b");
  EXPECT_EQ(attr_text(skipped[0], "exposed"), "mcp__srv__a_b");
  EXPECT_EQ(attr_text(skipped[0], "reason"), "name_collision");
  const auto asked = srv.logs->with_message("[mcp] the file asks for a tool the server does not have");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(attr_text(asked[0], "tool"), "ghost");
  // The offers are the server's own names, which are the ones a declaration file has to use, and
  // not the exposed ones.
  EXPECT_EQ(attr_text(asked[0], "offers"), "echo,a.b,a_b");
  const auto writer = srv.logs->with_message("[mcp] the file declares a writer the server does not have");
  ASSERT_EQ(writer.size(), 1u);
  EXPECT_EQ(attr_text(writer[0], "tool"), "phantom");
  // An unknown writer is reported but an unknown allows entry is not, so no record may name it.
  for (const auto& r : srv.logs->all()) {
    EXPECT_NE(attr_text(r, "tool"), "unknown")
        << "an allows entry the server lacks was reported: " << r.message;
  }
}

TEST(McpTools, AServerWhoseToolsAreAllFilteredOutMountsNone) {
  StdioServer srv({"--tools=echo"});
  srv.cfg.Tools = {"other"};
  srv.generation = config({srv.cfg}, {"srv"});
  EXPECT_TRUE(srv.mount().empty());
  // The manager lists once when the server starts, and the mount lists again through the adapter.
  // The second listing takes place even though the filter leaves nothing to mount.
  EXPECT_EQ(logged(srv.dir, "srv", R"("method":"tools/list")"), 2) << "the adapter did not list";
}

TEST(McpTools, TheMountListingIsBoundedByTheStartTimeout) {
  StdioServer srv({});
  srv.dir.write("tools.txt", "echo\n");
  // The flags need the path of the tools file, which is known only once the directory exists, so
  // cfg is replaced after construction. Nothing has been started by then.
  srv.cfg = fake(srv.dir, "srv", {"--tools-file=" + srv.dir / "tools.txt"}, 1s);
  srv.generation = config({srv.cfg}, {"srv"});
  ASSERT_TRUE(settled(srv.mgr, srv.cfg));
  // The server read "echo" for its start and is up. From here on its listings hang, so only the
  // one made by the mount is affected.
  srv.dir.write("tools.txt", "HANG\n");
  const auto started = Clock::now();
  auto tools =
      mcpToolProvider(&srv.mgr).Provide(Context(), {.cfg = srv.generation, .log = logging::Logger(srv.logs)});
  ASSERT_TRUE(tools);
  EXPECT_TRUE(tools->empty());
  // The 1s start timeout ends the listing. The bound is loose for slow machines but still far
  // below the 60s call timeout.
  EXPECT_LT(Clock::now() - started, 20s);
  const auto unread = srv.logs->with_message("[mcp] the server's tools could not be read");
  ASSERT_EQ(unread.size(), 1u);
  EXPECT_THAT(attr_text(unread[0], "err"), HasSubstr("list mcp tools fail: "));
  EXPECT_FALSE(srv.mgr.ToolsOf("srv").empty()) << "a failed mount listing marked the server broken";
}

TEST(McpTools, ServersThatAreNotUpAreLeftOut) {
  TempDir dir;
  auto logs = std::make_shared<LogRecords>();
  mcpManager mgr{logging::Logger(logs)};
  auto broken = fake(dir, "broken", {});
  broken.Command = dir / "no-such-program";
  // With a 30s timeout the hanging server stays in its start for the whole test, so it is neither
  // up nor failed.
  auto idle = fake(dir, "idle", {"--hang=initialize"}, 30s);
  auto generation = config({broken, idle}, {"broken", "idle"});
  // Waits until the failure is known, so that Provide meets a failed server and not one that is
  // still starting. Only the failed one is worth a warning.
  ASSERT_FALSE(settled(mgr, broken));
  auto tools = mcpToolProvider(&mgr).Provide(Context(), {.cfg = generation, .log = logging::Logger(logs)});
  ASSERT_TRUE(tools);
  EXPECT_TRUE(tools->empty());
  const auto warned = logs->with_message("[mcp] the server is unreachable");
  ASSERT_EQ(warned.size(), 1u) << "a starting server was reported";
  EXPECT_EQ(attr_text(warned[0], "server"), "broken");
  EXPECT_EQ(attr_text(warned[0], "transport"), "stdio");
  EXPECT_FALSE(attr_text(warned[0], "err").empty());

  // Without a manager there are no MCP tools, and the answer is an empty list instead of an error.
  EXPECT_TRUE(mcpToolProvider(nullptr).Provide(Context(), {.cfg = generation})->empty());
}

TEST(McpTools, AnHttpServersToolsAreMountedUnderTheirExposedNamesAndNotSerialised) {
  REQUIRE_PEERS(bin);
  const int port = mcp::testing::free_port();
  auto server = mcp::testing::start_everything_http(bin, port);
  ASSERT_NE(server, nullptr);
  decl::MCPServerCfg cfg;
  cfg.Name = "every";
  cfg.Transport = "http";
  cfg.URL = fmt::format("http://127.0.0.1:{}/mcp", port);
  cfg.Timeout.Value = 30s;
  cfg.CallTimeout.Value = 1ms;  // bounds stdio calls only
  cfg.Tools = {"echo", "get-sum"};
  auto logs = std::make_shared<LogRecords>();
  mcpManager mgr{logging::Logger(logs)};
  ASSERT_TRUE(settled(mgr, cfg, 60s));
  auto tools = mcpToolProvider(&mgr).Provide(Context(),
                                             {.cfg = config({cfg}, {"every"}), .log = logging::Logger(logs)});
  ASSERT_TRUE(tools);
  // The order in which this server lists its tools is not fixed here. The hyphen in get-sum is an
  // allowed character and stays.
  EXPECT_THAT(names(*tools), ::testing::UnorderedElementsAre("mcp__every__echo", "mcp__every__get-sum"));

  // The server's call lock, held elsewhere, does not hold an HTTP call up.
  std::unique_lock held(*mgr.call_mutex("every"));
  // Runs on another thread, so that a call that did take the lock would hang there and show up as
  // a timeout instead of blocking the test.
  auto echoed = std::async(std::launch::async,
                           [&] { return call(named(*tools, "mcp__every__echo"), R"({"message":"hello"})"); });
  const bool answered = echoed.wait_for(60s) == std::future_status::ready;
  // Must come before the assertion. A failed ASSERT returns from the test, and the future of
  // std::async then waits for its call, which could not end while this thread held the lock.
  held.unlock();
  ASSERT_TRUE(answered) << "the call waited for the call lock";
  auto out = echoed.get();
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_THAT(*out, HasSubstr("Echo: hello"));

  const ToolPtr sum = named(*tools, "mcp__every__get-sum");
  // The argument a has the wrong type and b is missing. The server answers with a result flagged
  // as an error, and the next call on the same tool still works.
  auto refused = call(sum, R"({"a":"two"})");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("failed to call mcp tool, mcp server return error: "));
  auto added = call(sum, R"({"a":2,"b":40})");
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_THAT(*added, HasSubstr("42"));
}

}  // namespace
}  // namespace tessarune::build
