// Our client against an OpenAI-compatible mock server that someone else wrote (an npm package),
// installed on first use into the build folder. Skipped when npm or its registry cannot be reached.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "llm/common/common.h"
#include "process/process.h"
#include "support/temp_dir.h"

namespace tessarune::llm {
namespace {

using framework::Message;
using framework::MessagePtr;

constexpr const char* kPackage = "@dwmkerr/mock-llm@0.1.29";

// The kernel chooses the port. The zeroed address leaves sin_port at 0, so bind assigns an unused
// loopback port and getsockname reads it back into the same struct. The socket is closed before
// returning, because the server started later has to bind that number itself.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // sin_port is in network byte order, so it is converted before it goes into PORT and the base
  // URL.
  return ntohs(a.sin_port);
}

// The server's entry script, installed if need be; the error says why npm could not help.
Result<std::string> installed_server() {
  const std::string dir = std::string(TESSARUNE_BINARY_DIR) + "/npm/mock-llm";
  const std::string main_js = dir + "/node_modules/@dwmkerr/mock-llm/dist/main.js";
  if (fs::exists(main_js)) return main_js;
  // The 240 seconds bound the whole install. Within that, each fetch gets 60000 ms and no retry,
  // so an unreachable registry ends in an error rather than a long wait.
  auto [ctx, cancel] = with_timeout(Context(), std::chrono::seconds(240));
  process::Spec spec{.argv = {"npm", "install", "--prefix", dir, "--no-audit", "--no-fund",
                              "--loglevel=error", "--fetch-retries=0", "--fetch-timeout=60000", kPackage}};
  spec.in = process::Stdio::null;
  auto out = process::run(ctx, spec);
  if (!out) return fail(out.error());
  // A process that ran and failed still yields a value in out, so its exit status needs a check
  // apart from the one above.
  if (!out->status.exited() || out->status.code != 0)
    return failf("npm install: {}: {}", out->status.text(), out->err);
  if (!fs::exists(main_js)) return failf("npm install left no {}", main_js);
  return main_js;
}

TEST(ThirdPartyMockServer, PlainAndStreamedChatRoundTrip) {
  auto main_js = installed_server();
  if (!main_js) GTEST_SKIP() << "npm or its registry is unreachable: " << main_js.error().message();

  testing::TempDir cwd;  // no mock-llm.yaml there: the server's default rules echo the last message
  const int port = free_port();
  auto env = process::environ_map();
  env["PORT"] = std::to_string(port);
  env["HOST"] = "127.0.0.1";
  process::Spec spec{.argv = {"node", *main_js}, .env = env, .dir = cwd.path()};
  spec.in = process::Stdio::null;
  spec.out = process::Stdio::null;
  spec.err = process::Stdio::null;
  auto server = process::Child::start(spec);
  ASSERT_TRUE(server) << server.error().message();

  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  bool up = false;
  // Node needs time before it listens, and early probes simply fail. With 50 ms of sleep after
  // each failure, 200 tries allow about 10 seconds plus the time spent in the requests.
  for (int i = 0; i < 200 && !up; ++i) {
    httpclient::Request probe;
    probe.url = base + "/health";
    auto r = httpclient::HttpClient{nullptr, std::chrono::seconds(2)}.send(std::move(probe));
    up = r && r->status == 200;
    if (!up) ::usleep(50'000);
  }
  ASSERT_TRUE(up) << "the mock server did not answer on " << base;

  Config cfg{.ProviderID = "mock", .APIKey = "sk-mock", .BaseURL = base + "/v1", .Model = "gpt-4"};
  auto model = New(Context(), &cfg);
  ASSERT_TRUE(model) << model.error().message();
  // These are 82 characters, so pieces of 50 give two chunks, 50 and 32. A text of 50 or fewer
  // would fail the chunk count below.
  const std::string text =
      "a plain round trip through a server that no one here wrote, long enough for chunks";
  const std::vector<MessagePtr> ask = {
      std::make_shared<Message>(Message{.role = "system", .content = "echo"}),
      std::make_shared<Message>(Message{.role = "user", .content = text})};

  auto plain = (*model)->generate(Context(), ask, {});
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ((*plain)->content, text);
  EXPECT_EQ((*plain)->response_meta->finish_reason, "stop");

  auto stream = (*model)->stream(Context(), ask, {});
  ASSERT_TRUE(stream) << stream.error().message();
  std::vector<MessagePtr> chunks;
  while (true) {
    // recv has three outcomes: an error, an empty optional at the end of the stream, or a chunk.
    auto item = stream->recv();
    ASSERT_TRUE(item) << item.error().message();
    if (!*item) break;
    chunks.push_back(**item);
  }
  EXPECT_GE(chunks.size(), 2u);  // it streams in pieces of 50 characters
  // Joining the chunks must give the same text and finish reason as the plain call.
  auto whole = framework::concat_chunks(chunks);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ((*whole)->content, text);
  EXPECT_EQ((*whole)->response_meta->finish_reason, "stop");
}

}  // namespace
}  // namespace tessarune::llm
