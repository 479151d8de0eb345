// The client and its stdio transport against the scripted server of tests/support/fake_mcp.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/text.h"
#include "mcp/mcp.h"
#include "support/fake_mcp.h"
#include "support/log_records.h"
#include "support/nesting.h"
#include "support/temp_dir.h"

namespace tessarune::mcp {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Runs the client against a scripted child process and checks what its calls return, what went
// over the wire and what became of the child. Tests with no interest in logging get transport and
// client from start_fake, whose flags set the server's behaviour, and do the handshake first.
// Those that count log records build both objects themselves, since start_fake passes no logger.
// Contexts from seconds bound the calls, so a hang shows up as a failed call. The last two tests
// leave the client out and check how a program is looked up and started.
bool alive(pid_t pid) {
  return ::kill(pid, 0) == 0;
}

struct Fake {
  std::shared_ptr<StdioTransport> transport;
  std::shared_ptr<Client> client;
};

// life is the context the connection is started under, separate from the contexts of single calls;
// ending it ends the child. A failed connect is recorded as a test failure and leaves client null.
// The transport is returned too because the tests need the child's pid.
Fake start_fake(std::vector<std::string> args, const Context& life = Context()) {
  auto t = std::make_shared<StdioTransport>(testing::fake_mcp_server(), std::vector<std::string>{},
                                            std::move(args));
  auto c = Client::connect(life, t);
  EXPECT_TRUE(c.has_value()) << c.error().message();
  return {t, c ? *c : nullptr};
}

// The clock starts when this is called, so each use gives one call its own budget.
Context seconds(int n) {
  auto [ctx, cancel] = with_timeout(Context(), std::chrono::seconds(n));
  (void)cancel;  // the deadline ends it
  return ctx;
}

// A log that cannot be read counts as empty, so a caller may poll before the server has written
// it.
std::string wire(const TempDir& dir) {
  auto text = fs::read_file(dir / "wire.log");
  return text ? *text : "";
}

TEST(Client, HandshakeThenPagedListingThenCallWithArgumentsUnchanged) {
  TempDir dir;
  // Five tools at two a page take three requests: a and b, c and d, then e.
  auto fake = start_fake({"--tools=a,b,c,d,e", "--page=2", "--log=" + dir / "wire.log"});
  auto init = fake.client->initialize(seconds(10));
  ASSERT_TRUE(init) << init.error().message();
  EXPECT_EQ(init->protocol_version, "2026-07-28");
  EXPECT_EQ(init->server.name, "fake");
  EXPECT_EQ(fake.client->protocol_version(), "2026-07-28");

  auto tools = fake.client->list_tools(seconds(10));
  ASSERT_TRUE(tools) << tools.error().message();
  std::vector<std::string> names;
  for (const auto& t : *tools) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ((*tools)[0].description, "tool a");
  EXPECT_EQ((*tools)[0].input_schema["type"], "object");

  // The spacing and the 1.50 are deliberate. The server's echo comes back re-encoded, with 1.5 and
  // no spaces, so only the wire log can show that the client sent the text as it was given.
  const std::string args = R"({"z": 1.50, "a": [1, 2], "s": "x\ny"})";
  auto result = fake.client->call_tool(seconds(10), "echo", args);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_FALSE(result->is_error);
  EXPECT_EQ(result->content[0]["text"], R"({"z":1.5,"a":[1,2],"s":"x\ny"})");

  const std::vector<std::string> lines = text::split(text::trim_space(wire(dir)), "\n");
  // The six lines are initialize, its notification, three tools/list requests and the call.
  ASSERT_GE(lines.size(), 6u);
  // Compared as a whole, so the key order and the first id, 1, are fixed too.
  EXPECT_EQ(lines[0],
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2026-07-28",)"
            R"("capabilities":{},"clientInfo":{"name":"tessarune","version":"1"}}})");
  // A notification carries no id, since no answer is expected.
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_TRUE(text::contains(lines[3], R"("cursor":"2")")) << lines[3];
  EXPECT_TRUE(text::contains(lines.back(), R"("arguments":{"z": 1.50, "a": [1, 2], "s": "x\ny"})"))
      << lines.back();
}

TEST(Client, AcceptsTheVersionsWeSpeakAndRefusesOthers) {
  struct Case {
    std::string answered;
    bool accepted;
  };
  // A version must be on the list, not merely recent: 2099-01-01 is newer than all of ours and is
  // refused like the old ones.
  for (const Case& c : std::vector<Case>{{"2025-06-18", true},
                                         {"2025-11-25", true},
                                         {"2026-07-28", true},
                                         {"2024-11-05", false},
                                         {"2025-03-26", false},
                                         {"2099-01-01", false}}) {
    auto fake = start_fake({"--version=" + c.answered});
    auto init = fake.client->initialize(seconds(10));
    EXPECT_EQ(init.has_value(), c.accepted) << c.answered;
    if (!init) {
      EXPECT_EQ(init.error().message(), "mcp: the server answered with protocol version \"" + c.answered +
                                            "\"; we speak 2025-06-18, 2025-11-25, 2026-07-28");
    }
  }
}

TEST(Client, ErrorAnswersAndFlaggedResults) {
  auto fake = start_fake({"--fail-list"});
  ASSERT_TRUE(fake.client->initialize(seconds(10)));
  auto tools = fake.client->list_tools(seconds(10));
  ASSERT_FALSE(tools);
  // The message joins the method, the server's own text and the code, while the typed RpcError
  // stays reachable through as for callers that branch on the code.
  EXPECT_EQ(tools.error().message(), "mcp: tools/list: listing broke (code -32603)");
  const RpcError* rpc = as<RpcError>(tools.error());
  ASSERT_NE(rpc, nullptr);
  EXPECT_EQ(rpc->code, -32603);

  // A tool that reports failure is still an answered call: the result holds a value and is_error
  // carries the verdict. The empty argument string is accepted here.
  auto flagged = fake.client->call_tool(seconds(10), "fail", "");
  ASSERT_TRUE(flagged) << flagged.error().message();
  EXPECT_TRUE(flagged->is_error);
  EXPECT_EQ(flagged->content[0]["text"], "it failed");

  // Valid JSON is not enough; the top level has to be an object.
  auto bad = fake.client->call_tool(seconds(10), "echo", "[1]");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "mcp: tools/call: the arguments are not a JSON object");
}

TEST(Client, RepeatedCursorEndsTheListing) {
  auto fake = start_fake({"--tools=a,b", "--page=1", "--repeat-cursor"});
  ASSERT_TRUE(fake.client->initialize(seconds(10)));
  auto tools = fake.client->list_tools(seconds(10));
  // The listing fails as a whole instead of returning the pages read so far. Following a repeated
  // cursor would ask for the same page without end.
  ASSERT_FALSE(tools);
  EXPECT_EQ(tools.error().message(), "mcp: tools/list: the server repeated the cursor \"0\"");
}

TEST(Client, AnswersThePingOfTheServerAndSkipsLinesThatAreNotJson) {
  auto fake = start_fake({"--ping-first", "--noise"});
  auto init = fake.client->initialize(seconds(10));
  ASSERT_TRUE(init) << init.error().message();
  auto tools = fake.client->list_tools(seconds(10));
  ASSERT_TRUE(tools) << tools.error().message();
  // No --tools flag is given, so this is the server's default listing of one tool.
  EXPECT_EQ(tools->size(), 1u);
}

// A server that floods stdout with lines that are not JSON keeps working, and its flood costs a
// few records, not one per line.
TEST(Client, ChildThatFloodsStdoutStillAnswersAndTheLogStaysSmall) {
  constexpr int64_t kLines = 20000;  // before each of the three answers
  auto records = std::make_shared<testing::LogRecords>();
  auto t = std::make_shared<StdioTransport>(testing::fake_mcp_server(), std::vector<std::string>{},
                                            std::vector<std::string>{"--flood=" + std::to_string(kLines)},
                                            StdioOptions{.log = logging::Logger(records)});
  auto client = Client::connect(Context(), t);
  ASSERT_TRUE(client) << client.error().message();
  ASSERT_TRUE((*client)->initialize(seconds(30)));
  ASSERT_TRUE((*client)->list_tools(seconds(30)));
  auto echoed = (*client)->call_tool(seconds(30), "echo", R"({"a":1})");
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_EQ(echoed->content[0]["text"], R"({"a":1})");
  // Close before reading the records: NoiseLog holds a count back until a minute has passed or it
  // is flushed, so an earlier sum could fall short.
  ASSERT_TRUE((*client)->close());

  const auto whole = records->with_message("the server wrote a line that is not JSON");
  ASSERT_EQ(whole.size(), 5u);
  EXPECT_EQ(testing::attr_text(whole[0], "line"), "flooding line 0 is not JSON");
  int64_t counted = 0;
  // A slow run may log more than one count, so the counts are added up.
  for (const auto& r : records->with_message("the server wrote more lines that are not JSON")) {
    counted += r.attrs.at(0).value.int64();
  }
  // Three answers with 20000 lines before each make 60000 lines; five were logged whole, which
  // leaves 59995.
  EXPECT_EQ(counted, 3 * kLines - 5) << "every other line is counted";
  // The five whole lines and the counts must fit, with some room for other records, however long
  // the flood is.
  EXPECT_LT(records->all().size(), 20u);
}

// An answer nested past what the JSON readers take fails its call with the reason, and nothing
// follows it down; one just inside the bound is taken whole.
TEST(Client, AnAnswerNestedTooDeepFailsItsCallClearly) {
  auto fake = start_fake({"--tools=deep"});
  ASSERT_TRUE(fake.client->initialize(seconds(10)));
  for (const auto& n : testing::kNestings) {
    SCOPED_TRACE(n.levels);
    // Doubled braces are fmt's escape for literal ones, so 100 levels would be sent as
    // {"levels":100}.
    auto r = fake.client->call_tool(seconds(60), "deep", fmt::format(R"({{"levels":{}}})", n.levels));
    if (n.accepted) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->content[0]["text"], "deep");
      continue;
    }
    ASSERT_FALSE(r);
    // The failure belongs to this one call and carries -32700, the JSON-RPC code for a parse
    // error, so the loop can go on using the same client.
    EXPECT_EQ(r.error().message(), std::string("mcp: tools/call: the server's answer cannot be read: ") +
                                       testing::kTooDeep + " (code -32700)");
  }
  EXPECT_TRUE(fake.client->call_tool(seconds(10), "echo", "{}"));  // the connection goes on
}

// A batch is one array of messages: arrays inside it, nested as deep as a line may go, are refused
// with one record, and nothing walks down them.
TEST(Client, ABatchOfNestedArraysIsRefusedWithOneWarning) {
  auto records = std::make_shared<testing::LogRecords>();
  auto t = std::make_shared<StdioTransport>(testing::fake_mcp_server(), std::vector<std::string>{},
                                            std::vector<std::string>{"--nested-batch=9999"});
  // Unlike in the flood test the logger goes to the client, because the record looked for below
  // comes from there and not from the transport.
  auto client = Client::connect(Context(), t, {.log = logging::Logger(records)});
  ASSERT_TRUE(client) << client.error().message();
  auto init = (*client)->initialize(seconds(30));
  ASSERT_TRUE(init) << init.error().message();
  // One record for the whole batch, although 9999 is asked for as the nesting.
  EXPECT_EQ(records->with_message("a batch from the server holds an array; it was ignored").size(), 1u);
  EXPECT_TRUE((*client)->list_tools(seconds(10)));
}

TEST(Client, ChildThatFloodsStderrStillAnswers) {
  // A child whose stderr is a pipe that nobody drains blocks once the pipe is full, and the
  // handshake would then run into its 20 seconds.
  auto fake = start_fake({"--stderr=4194304"});
  auto init = fake.client->initialize(seconds(20));
  EXPECT_TRUE(init) << init.error().message();
}

TEST(Client, ChildKilledOrExitingMidCallFailsTheCall) {
  auto fake = start_fake({});
  ASSERT_TRUE(fake.client->initialize(seconds(10)));
  const pid_t pid = *fake.transport->pid();
  // The call blocks, so it runs on its own thread while this one kills the child. The future's
  // destructor waits for that thread, and fake is declared earlier, so it outlives the call even
  // if an assertion returns early.
  auto call = std::async(std::launch::async,
                         [&] { return fake.client->call_tool(seconds(60), "sleep", R"({"ms": 30000})"); });
  // Gives the request time to reach the server, so that the kill lands in the middle of the call.
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Five seconds is well short of the tool's 30 and the call's 60, so a ready future means that
  // the child's death ended the call.
  ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "mcp: tools/call: the server exited (signal: killed)");
  // A call made after the death gets the same reason at once, not a bare timeout.
  auto after = fake.client->list_tools(seconds(5));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "mcp: tools/list: the server exited (signal: killed)");

  // A new server, as the first is dead. This one exits by itself, and the message gives its exit
  // status in place of a signal.
  auto other = start_fake({});
  ASSERT_TRUE(other.client->initialize(seconds(10)));
  auto exited = other.client->call_tool(seconds(10), "exit", "{}");
  ASSERT_FALSE(exited);
  EXPECT_EQ(exited.error().message(), "mcp: tools/call: the server exited (exit status 3)");
}

TEST(Client, DeadlineEndsTheCallAtOnceAndTellsTheServer) {
  TempDir dir;
  auto fake = start_fake({"--log=" + dir / "wire.log"});
  ASSERT_TRUE(fake.client->initialize(seconds(10)));
  // The deadline of 200 ms falls well inside the 1500 ms the tool sleeps. Returning in under a
  // second therefore shows that the client did not wait for the answer.
  auto [ctx, cancel] = with_timeout(Context(), 200ms);
  const auto started = std::chrono::steady_clock::now();
  auto r = fake.client->call_tool(ctx, "sleep", R"({"ms": 1500})");
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrDeadlineExceeded)) << r.error().message();
  EXPECT_EQ(r.error().message(), "mcp: tools/call: context deadline exceeded");
  EXPECT_LT(took, 1s);
  // The server reads the notice once its sleep is over.
  bool noticed = false;
  // Polls for up to 100 times 50 ms, about five seconds, which covers what is left of the sleep.
  for (int i = 0; i < 100 && !noticed; ++i) {
    // The handshake took id 1, so the abandoned call is request 2.
    noticed = text::contains(wire(dir), R"("method":"notifications/cancelled","params":{"requestId":2,)");
    if (!noticed) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(noticed) << wire(dir);
  // The late answer to the abandoned call is dropped; the client goes on.
  auto next = fake.client->call_tool(seconds(10), "echo", R"({"n":1})");
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->content[0]["text"], R"({"n":1})");
}

TEST(Client, CloseAndTheEndOfTheStartContextKillTheChild) {
  auto fake = start_fake({});
  ASSERT_TRUE(fake.client->initialize(seconds(10)));
  // Taken before close, while the transport still has a running child to ask about.
  const pid_t pid = *fake.transport->pid();
  ASSERT_TRUE(fake.client->close());
  // Signal 0 only tests whether the process exists, and a dead child that has not been waited for
  // still does. False means that close has both ended and reaped it.
  EXPECT_FALSE(alive(pid));
  auto r = fake.client->list_tools(seconds(5));
  ASSERT_FALSE(r);
  // After our own close the error is ErrClosed, which sets it apart from a server that went away
  // by itself.
  EXPECT_TRUE(is(r.error(), ErrClosed)) << r.error().message();
  EXPECT_TRUE(fake.client->close());  // a second close is harmless

  // The second half ends the context given to connect while a call with a much longer deadline of
  // its own is waiting.
  auto [life, end_life] = with_cancel(Context());
  auto bound = start_fake({}, life);
  ASSERT_TRUE(bound.client->initialize(seconds(10)));
  const pid_t bound_pid = *bound.transport->pid();
  auto call = std::async(std::launch::async,
                         [&] { return bound.client->call_tool(seconds(60), "sleep", R"({"ms": 30000})"); });
  std::this_thread::sleep_for(100ms);
  end_life();
  ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
  auto ended = call.get();
  ASSERT_FALSE(ended);
  // The caller sees the child's death and not a cancellation, because the context that ended was
  // the connection's and not the call's.
  EXPECT_EQ(ended.error().message(), "mcp: tools/call: the server exited (signal: killed)");
  ASSERT_TRUE(bound.client->close());
  EXPECT_FALSE(alive(bound_pid));
}

TEST(SpawnChild, EnvironmentLaterEntryWinsAndLookupUsesOurPath) {
  // sh is found although the child's PATH is /nowhere, so the lookup goes by the PATH of this
  // process. X is given twice and the child must see the second value.
  auto child = spawn_child(Context(), "sh", {"PATH=/nowhere", "X=first", "X=second"},
                           {"-c", "printf '%s %s' \"$PATH\" \"$X\""});
  ASSERT_TRUE(child) << child.error().message();
  std::string out;
  while (true) {
    auto chunk = (*child)->read(process::Child::Pipe::out, seconds(5));
    ASSERT_TRUE(chunk);
    // An empty chunk marks the end of the output; until then the text may arrive in several
    // pieces.
    if (chunk->empty()) break;
    out += *chunk;
  }
  EXPECT_EQ(out, "/nowhere second");
}

TEST(SpawnChild, MatchOnlyFromARelativePathEntryIsRefused) {
  TempDir dir;
  const std::string tool = dir.write("bin/mytool", "#!/bin/sh\necho hi\n");
  // The file needs its execute bit, or the lookup would have no executable to find.
  ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // Copied into a string because setenv may invalidate the pointer that getenv returned. The
  // directory and PATH belong to the whole process, so both are saved here and put back below.
  const std::string old_path = std::getenv("PATH");
  // From here the relative entry bin leads to the folder that holds mytool.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);

  ::setenv("PATH", "bin", 1);
  auto relative = look_path("mytool");
  ::setenv("PATH", ("bin:" + dir.path() + "/bin").c_str(), 1);
  // The relative match comes first in PATH, yet the search goes on and takes the absolute one.
  auto absolute = look_path("mytool");
  ::setenv("PATH", "/nowhere", 1);
  auto missing = look_path("mytool");
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_EQ(::chdir(cwd), 0);

  // The results are checked only now, since a failed ASSERT returns at once and would have left
  // later tests with the changed PATH and directory.
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message(),
            "found only relative to the current directory, as \"bin/mytool\"; refusing to run it");
  ASSERT_TRUE(absolute) << absolute.error().message();
  EXPECT_EQ(*absolute, dir.path() + "/bin/mytool");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "executable file not found in PATH");
}

}  // namespace
}  // namespace tessarune::mcp
