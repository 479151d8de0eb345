// The client against the MCP reference server from npm, over stdio and over streamable HTTP.
#include <signal.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/text.h"
#include "mcp/mcp.h"
#include "peers.h"

namespace tessarune::mcp {
namespace {

using namespace std::chrono_literals;

// Checks the client against a server we did not write, so the tests look at results and error
// texts and not at exact wire lines. StdioPeer and HttpPeer each start a server and connect a
// client to it; start comes first, then one handshake, made by exercise, by HttpPeer's initialize
// or by the test itself. The rest ends the server, a deadline or a session at a chosen moment and
// checks that the waiting call returns soon with a clear error, or that the client recovers. Where
// the npm peers cannot be installed, the tests skip.
Context seconds(int n) {
  auto [ctx, cancel] = with_timeout(Context(), std::chrono::seconds(n));
  (void)cancel;
  return ctx;
}

std::vector<std::string> names_of(const std::vector<Tool>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.name);
  return out;
}

bool has(const std::vector<std::string>& v, std::string_view s) {
  return std::ranges::find(v, s) != v.end();
}

// A call that runs for half a minute unless something ends it.
constexpr std::string_view kLongCall = R"({"duration": 30, "steps": 30})";

// Lists, calls echo and get-sum, and checks what came back.
void exercise(Client& client) {
  // Includes the handshake, so it needs a client that is connected but not yet initialized. It
  // returns void because the ASSERT macros leave a function with a plain return.
  auto init = client.initialize(seconds(30));
  ASSERT_TRUE(init) << init.error().message();
  // The server chooses the version, so whichever one we speak will do.
  EXPECT_TRUE(speaks(init->protocol_version)) << init->protocol_version;
  EXPECT_FALSE(init->server.name.empty());

  auto tools = client.list_tools(seconds(30));
  ASSERT_TRUE(tools) << tools.error().message();
  const auto names = names_of(*tools);
  EXPECT_TRUE(has(names, "echo")) << text::join(names, ",");
  EXPECT_TRUE(has(names, "get-sum")) << text::join(names, ",");
  EXPECT_TRUE(has(names, "trigger-long-running-operation")) << text::join(names, ",");

  auto echo = client.call_tool(seconds(30), "echo", R"({"message": "hello, world"})");
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_FALSE(echo->is_error);
  EXPECT_EQ(echo->content[0]["type"], "text");
  EXPECT_EQ(echo->content[0]["text"], "Echo: hello, world");

  auto sum = client.call_tool(seconds(30), "get-sum", R"({"a": 2, "b": 40})");
  ASSERT_TRUE(sum) << sum.error().message();
  // Only the sum, 2 + 40 = 42, is looked for, which leaves the server free in its wording.
  EXPECT_TRUE(text::contains(sum->content[0]["text"].get<std::string>(), "42")) << json::encode(sum->raw);

  // Arguments the tool's schema refuses come back as a result flagged as an error.
  auto refused = client.call_tool(seconds(30), "get-sum", R"({"a": "two"})");
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_TRUE(refused->is_error) << json::encode(refused->raw);
}

// The reference server over HTTP on a port of its own, and a client connected to it.
struct HttpPeer {
  // The tests unpack these members by position, so their order matters. It also makes the client
  // and transport go before the server, as members are destroyed in reverse.
  int port = 0;
  std::unique_ptr<process::Child> server;
  std::shared_ptr<HttpTransport> http;
  std::shared_ptr<Client> client;

  void start(const std::string& bin) {
    // Kept in the struct so that a test can start another server at the same address.
    port = testing::free_port();
    // Waits until the port accepts connections, so the client does not race the server's start.
    server = testing::start_everything_http(bin, port);
    // A fatal failure leaves only this function; callers wrap start in ASSERT_NO_FATAL_FAILURE so
    // as not to go on with a null client.
    ASSERT_NE(server, nullptr);
    auto t = HttpTransport::open(fmt::format("http://127.0.0.1:{}/mcp", port));
    ASSERT_TRUE(t) << t.error().message();
    http = std::move(*t);
    // The connection gets a context without a deadline, because it has to outlive the calls, which
    // bring their own.
    auto c = Client::connect(Context(), http);
    ASSERT_TRUE(c) << c.error().message();
    client = *c;
  }

  // For tests that do not go through exercise, which makes its own handshake.
  void initialize() {
    auto init = client->initialize(seconds(30));
    ASSERT_TRUE(init) << init.error().message();
  }
};

// The reference server as our child over stdio, and a client connected to it.
struct StdioPeer {
  std::shared_ptr<StdioTransport> t;
  std::shared_ptr<Client> client;

  void start(const std::string& bin) {
    t = std::make_shared<StdioTransport>(bin + "/mcp-server-everything", std::vector<std::string>{},
                                         std::vector<std::string>{"stdio"});
    auto c = Client::connect(Context(), t);
    ASSERT_TRUE(c) << c.error().message();
    client = *c;
  }
};

TEST(Everything, StdioListsAndCalls) {
  REQUIRE_PEERS(bin);
  StdioPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.start(bin));
  auto& [t, client] = peer;
  exercise(*client);
  // Read before close, while there is still a child to ask about.
  const pid_t pid = *t->pid();
  ASSERT_TRUE(client->close());
  EXPECT_NE(::kill(pid, 0), 0) << "the child outlived close";
}

TEST(Everything, StdioChildKilledMidCallGivesAClearError) {
  REQUIRE_PEERS(bin);
  StdioPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.start(bin));
  auto& [t, client] = peer;
  ASSERT_TRUE(client->initialize(seconds(30)));
  auto call = std::async(std::launch::async, [&] {
    return client->call_tool(seconds(120), "trigger-long-running-operation", kLongCall);
  });
  // Lets the call reach the server, so that the kill interrupts running work.
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(::kill(*t->pid(), SIGKILL), 0);
  // The tool would run for 30 seconds and the call could wait for 120, so only the child's death
  // explains an end within five.
  ASSERT_EQ(call.wait_for(5s), std::future_status::ready) << "the call hangs after the child died";
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "mcp: tools/call: the server exited (signal: killed)");
}

TEST(Everything, HttpListsAndCallsWithinASession) {
  REQUIRE_PEERS(bin);
  HttpPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.start(bin));
  auto& [port, server, http, client] = peer;
  exercise(*client);
  // The id comes from the server during the exchange, so it can be checked only after exercise.
  EXPECT_FALSE(http->session_id().empty()) << "the server's session id was not kept";
  ASSERT_TRUE(client->close());
}

TEST(Everything, HttpServerKilledMidCallAndDeadlineGiveClearErrors) {
  REQUIRE_PEERS(bin);
  HttpPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.start(bin));
  ASSERT_NO_FATAL_FAILURE(peer.initialize());
  auto& [port, server, http, client] = peer;

  // First a deadline far shorter than the tool's 30 seconds. The same client is then used again,
  // which also shows that a timed-out call does not spoil the connection.
  auto [short_ctx, cancel] = with_timeout(Context(), 300ms);
  const auto started = std::chrono::steady_clock::now();
  auto timed_out = client->call_tool(short_ctx, "trigger-long-running-operation", kLongCall);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(is(timed_out.error(), ErrDeadlineExceeded)) << timed_out.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);

  auto call = std::async(std::launch::async, [&] {
    return client->call_tool(seconds(120), "trigger-long-running-operation", kLongCall);
  });
  std::this_thread::sleep_for(500ms);
  // Ends the server while the second call waits for its answer.
  server->kill_group();
  ASSERT_EQ(call.wait_for(5s), std::future_status::ready) << "the call hangs after the server died";
  auto r = call.get();
  ASSERT_FALSE(r);
  // Over HTTP there is no exit status to report, so the error names the failed POST; the rest of
  // the text is left open.
  EXPECT_TRUE(text::contains(r.error().message(), "mcp: tools/call: http: POST")) << r.error().message();
}

TEST(Everything, HttpClientStartsANewSessionWhenTheServerForgotIt) {
  REQUIRE_PEERS(bin);
  HttpPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.start(bin));
  ASSERT_NO_FATAL_FAILURE(peer.initialize());
  auto& [port, server, http, client] = peer;
  // A copy, because the transport's id is expected to change below.
  const std::string first = http->session_id();

  server.reset();  // killed and reaped; a fresh server knows no session
  // The same port, since the client keeps the URL it was opened with.
  server = testing::start_everything_http(bin, port);
  ASSERT_NE(server, nullptr);
  // The test makes no second handshake: the client has to notice the lost session, open another
  // and still complete this call.
  auto echo = client->call_tool(seconds(30), "echo", R"({"message": "again"})");
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(echo->content[0]["text"], "Echo: again");
  EXPECT_FALSE(http->session_id().empty());
  EXPECT_NE(http->session_id(), first);
}

}  // namespace
}  // namespace tessarune::mcp
