/*
 * Exercises the HTTP client end to end over real loopback sockets. In the usual pattern a test
 * queues a reply on a FakeOpenAI server, sends a request built by post(), then checks both the
 * response and what the server recorded. Relay sits between client and server as a small proxy on
 * its own thread and remembers what the client asked it for, so the proxy tests can check the
 * request form and who resolved the name. Two tests set proxy variables, which belong to the whole
 * process, so nothing else in it may depend on them meanwhile. The last test checks host spellings
 * without a server.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "httpclient/dial.h"
#include "httpclient/http.h"
#include "support/fake_openai.h"
#include "support/scoped_env.h"

namespace tessarune::httpclient {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing::FakeOpenAI;
using testing::FakeReply;

// The context defaults to an empty one, so just the cancellation test has to supply its own.
// X-Probe is there for the round-trip test to find again on the server side.
Request post(const std::string& url, std::string body, Context ctx = {}) {
  Request req = make_request(std::move(ctx), "POST", url, std::move(body));
  req.headers.emplace_back("X-Probe", "one");
  return req;
}

TEST(Transport, RoundTripSendsAndReadsEverything) {
  FakeOpenAI fake;
  FakeReply reply;
  reply.status = 201;
  reply.body = std::string(200000, 'z');  // larger than one transfer buffer
  reply.content_type = "text/plain";
  fake.push(reply);

  // The target carries a query, which the server reports apart from the path: "/v1/thing" and
  // "x=1".
  auto resp = HttpClient{}.send(post(fake.url() + "/v1/thing?x=1", R"({"q":1})"));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->reason, "Created");
  EXPECT_EQ(header_value(resp->headers, "content-type"), "text/plain");
  auto body = read_all(*resp->body);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, reply.body);

  const auto got = fake.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/v1/thing");
  EXPECT_EQ(got[0].query, "x=1");
  EXPECT_EQ(got[0].body, R"({"q":1})");
  EXPECT_EQ(got[0].header("x-probe"), "one");
  // header() gives an empty string for a header that did not arrive, so this asserts that no
  // Expect header was sent along with the body.
  EXPECT_EQ(got[0].header("expect"), "");
}

TEST(Transport, ErrorStatusIsAnAnswerNotAFailure) {
  FakeOpenAI fake;
  fake.push(testing::error_reply(503, "busy"));
  // An HTTP error status still yields a response with a readable body; the error side of the
  // result is kept for exchanges that did not complete.
  auto resp = HttpClient{}.send(post(fake.url() + "/v1/x", "{}"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 503);
  EXPECT_NE(read_all(*resp->body).value().find("busy"), std::string::npos);
}

TEST(Transport, RefusedConnectionIsATransportErrorWithoutSecrets) {
  int port = 0;
  {
    // The inner block ends the server's life before the request is made, so its port refuses
    // connections; the number has to be copied out first.
    FakeOpenAI gone;  // a port that was just free
    port = gone.port();
  }
  auto resp =
      HttpClient{}.send(post(fmt::format("http://user:pw@127.0.0.1:{}/v1/x?key=sk-secret", port), "{}"));
  ASSERT_FALSE(resp);
  EXPECT_NE(as<TransportError>(resp.error()), nullptr);
  const std::string text = resp.error().message();
  // The message names method, scheme, host, port and path, but the user info before the host and
  // the query after the path must be gone, since both can carry credentials.
  EXPECT_NE(text.find(fmt::format("POST http://127.0.0.1:{}/v1/x: ", port)), std::string::npos) << text;
  EXPECT_EQ(text.find("sk-secret"), std::string::npos);
  EXPECT_EQ(text.find("pw"), std::string::npos);
}

TEST(Transport, HeaderInjectionIsRefused) {
  FakeOpenAI fake;
  Request req = post(fake.url() + "/v1/x", "{}");
  // The CR LF inside the value would end X-Bad on the wire and start a second header. The send has
  // to fail before anything goes out, which the empty request list confirms.
  req.headers.emplace_back("X-Bad", "a\r\nX-Smuggled: 1");
  EXPECT_FALSE(HttpClient{}.send(std::move(req)));
  EXPECT_TRUE(fake.requests().empty());
}

TEST(Transport, CancelEndsABodyThatWaitsForData) {
  FakeOpenAI fake;
  FakeReply reply = testing::stream_reply({testing::content_chunk("first")});
  reply.events->pop_back();  // no "[DONE]": the stream stays open, quiet
  reply.hold_open = true;
  fake.push(reply);

  auto [ctx, cancel] = with_cancel(Context());
  auto resp = HttpClient{}.send(post(fake.url() + "/v1/chat/completions", "{}", ctx));
  ASSERT_TRUE(resp);
  auto first = resp->body->read();
  ASSERT_TRUE(first);
  EXPECT_NE(first->find("first"), std::string::npos);

  // Cancelling needs a second thread because read_all blocks this one. The 100 ms pause gives the
  // read time to be waiting for data when the cancel comes.
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(100));
    cancel();
  });
  const auto start = steady_clock::now();
  auto next = read_all(*resp->body);
  const auto took = steady_clock::now() - start;
  // Joined before the ASSERT below: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(next);
  EXPECT_TRUE(is(next.error(), ErrCanceled));
  // The server holds the stream open, so a read that ends this soon was ended by the cancel.
  EXPECT_LT(took, milliseconds(1000));
}

TEST(Transport, BodyIsSentOnlyWhenThereIsOne) {
  // A POST without a body still announces a length of 0, while a DELETE without one sends no
  // Content-Length at all.
  const struct {
    const char* method;
    std::optional<std::string> body;
    const char* want_length;  // the Content-Length header the server saw; "" for none
  } cases[] = {
      {"POST", std::nullopt, "0"},
      {"POST", "{}", "2"},
      {"DELETE", std::nullopt, ""},
      {"DELETE", "gone", "4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.method, c.body.value_or("(none)")));
    FakeOpenAI fake;
    fake.push(testing::empty_reply(204));
    Request req = make_request(Context(), c.method, fake.url() + "/v1/x", c.body.value_or(""));
    // make_request was handed a string either way, so the cases without a body have to clear it
    // here; an empty body and no body are different things to the client.
    if (!c.body) req.body.reset();
    auto resp = HttpClient{}.send(std::move(req));
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 204);
    const auto got = fake.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, c.method);
    EXPECT_EQ(got[0].header("content-length"), c.want_length);
    EXPECT_EQ(got[0].body, c.body.value_or(""));
    if (*c.want_length == '\0') {
      EXPECT_EQ(got[0].header("content-type"), "");  // no body, no body headers
    }
  }
}

// So do those of the default transport, which model and embedding clients use.
TEST(Transport, SharedConnectionsCarryLaterRequests) {
  FakeOpenAI fake;
  // Sends two requests through one client and returns the client-side port the server saw for
  // each. Equal ports mean that both travelled over the same TCP connection.
  const auto ports_of_two_requests = [&](std::shared_ptr<const Transport> transport) {
    const HttpClient client{std::move(transport)};
    std::vector<int> ports;
    for (int i = 0; i < 2; ++i) {
      fake.push(testing::chat_reply("x"));
      Request req = post(fake.url() + "/v1/x", "{}");
      // The last one closes, so the server does not wait out its keep-alive when it stops.
      if (i == 1) req.headers.emplace_back("Connection", "close");
      auto resp = client.send(std::move(req));
      // The body is read to its end because a connection with an unfinished response cannot carry
      // the next request.
      EXPECT_TRUE(resp && read_all(*resp->body));
      ports.push_back(fake.requests().back().remote_port);
    }
    return ports;
  };
  const auto per_request = ports_of_two_requests(curl_transport({}, Connections::per_request));
  EXPECT_NE(per_request[0], per_request[1]);
  for (const auto& transport : {curl_transport({}, Connections::shared), default_transport()}) {
    const auto shared = ports_of_two_requests(transport);
    EXPECT_EQ(shared[0], shared[1]);
    // Rules out two unset ports, which would also compare equal.
    EXPECT_NE(shared[0], 0);
  }
}

TEST(Transport, ClientTimeoutCoversTheWholeExchange) {
  FakeOpenAI fake;
  FakeReply slow = testing::chat_reply("late");
  // The reply is held back for 3 s against a client timeout of 200 ms. Returning within 1.5 s
  // shows that the client gave up by itself and did not wait for the answer.
  slow.delay = milliseconds(3000);
  fake.push(slow);
  const auto start = steady_clock::now();
  auto resp = HttpClient{nullptr, milliseconds(200)}.send(post(fake.url() + "/v1/x", "{}"));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(is(resp.error(), ErrDeadlineExceeded)) << resp.error().message();
  EXPECT_LT(steady_clock::now() - start, milliseconds(1500));
}

// A one-connection-at-a-time proxy on 127.0.0.1 that relays to the fake server: plain HTTP proxying
// (the request goes to the proxy in absolute form) or SOCKS5 without authentication.
class Relay {
 public:
  enum class Kind { http, socks5 };

  // Port 0 in the zeroed address lets the kernel choose a free port, which getsockname then reads
  // back. The thread starts last because run() needs the listener to be ready.
  Relay(Kind kind, int upstream_port) : kind_(kind), upstream_(upstream_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener_, 4) != 0) {
      throw std::runtime_error("relay: cannot listen");
    }
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // The order matters: stop_ ends a running serve() at its next poll, shutdown wakes a blocked
  // accept, and the descriptor is closed after the join so the thread cannot use a number that has
  // been handed out again.
  ~Relay() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }
  // Returns a copy made under the lock, since the relay thread may be writing the string.
  std::string seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // Connections are served one after another; a later one waits in the listen backlog until
  // serve() returns. A failing accept ends the thread, which is how the destructor stops an idle
  // relay.
  void run() {
    while (!stop_) {
      const int c = ::accept(listener_, nullptr, nullptr);
      if (c < 0) return;
      serve(c);
      ::close(c);
    }
  }

  // Loops because a stream socket may deliver fewer bytes than asked for. Gives false on end of
  // stream or error, even if part of the data has arrived.
  static bool read_n(int fd, unsigned char* buf, size_t n) {
    for (size_t got = 0; got < n;) {
      const ssize_t r = ::read(fd, buf + got, n - got);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }

  // Reads the SOCKS5 greeting and CONNECT; records "ipv4 a.b.c.d:port" or "domain name:port".
  bool socks_handshake(int c) {
    // Large enough for the longest greeting, 2 bytes plus 255 methods, and for a domain name of
    // 255 bytes, as both lengths come from a single byte.
    unsigned char b[262];
    if (!read_n(c, b, 2) || b[0] != 5 || !read_n(c, b + 2, b[1])) return false;
    const unsigned char no_auth[] = {5, 0};
    // The request head is version, command, reserved byte and address type. Command 1 is CONNECT,
    // the one kind served here.
    if (::write(c, no_auth, 2) != 2 || !read_n(c, b, 4) || b[1] != 1) return false;
    std::string target;
    // Type 1 is followed by four raw address bytes, type 3 by a length byte and a name. Which one
    // arrives tells whether the client resolved the host or left that to the proxy.
    if (b[3] == 1) {
      unsigned char ip[4];
      if (!read_n(c, ip, 4)) return false;
      target = fmt::format("ipv4 {}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]);
    } else if (b[3] == 3) {
      unsigned char n = 0;
      if (!read_n(c, &n, 1) || !read_n(c, b, n)) return false;
      target = "domain " + std::string(reinterpret_cast<char*>(b), n);
    } else {
      return false;
    }
    unsigned char port[2];
    if (!read_n(c, port, 2)) return false;
    {
      std::lock_guard lock(mu_);
      // The port comes high byte first: 8080 arrives as 31 and 144, and 31 * 256 + 144 = 8080.
      seen_ = fmt::format("{}:{}", target, port[0] * 256 + port[1]);
    }
    const unsigned char granted[] = {5, 0, 0, 1, 127, 0, 0, 1, 0, 0};
    return ::write(c, granted, sizeof granted) == sizeof granted;
  }

  // Connects to the fake server's port whatever target the client named, then copies bytes both
  // ways until one side closes. The upstream socket is closed here on every path; the client
  // socket belongs to run().
  void serve(int c) {
    std::string first;
    if (kind_ == Kind::socks5 && !socks_handshake(c)) return;
    const int up = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(upstream_));
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(up);
      return;
    }
    // Index 0 is the client and 1 the upstream, so fds[1 - i] below is the opposite side of the
    // one just read.
    pollfd fds[] = {{c, POLLIN, 0}, {up, POLLIN, 0}};
    char buf[16384];
    bool first_chunk = true;
    // The 100 ms timeout bounds how long the destructor waits for stop_ to be noticed. After a
    // timeout no revents are set and the inner loop does nothing.
    while (!stop_ && ::poll(fds, 2, 100) >= 0) {
      for (int i = 0; i < 2; ++i) {
        // A hang-up counts as readable, so that the read below returns 0 or an error and ends the
        // relay.
        if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          ::close(up);
          return;
        }
        // Keeps the request line from the client's first chunk. It is recorded before the chunk is
        // forwarded, so it is in place by the time the client has its answer.
        if (i == 0 && first_chunk && kind_ == Kind::http) {
          std::lock_guard lock(mu_);
          const std::string_view s(buf, static_cast<size_t>(n));
          seen_ = std::string(s.substr(0, s.find("\r\n")));
        }
        if (i == 0) first_chunk = false;
        if (::write(fds[1 - i].fd, buf, static_cast<size_t>(n)) != n) {
          ::close(up);
          return;
        }
      }
    }
    ::close(up);
  }

  Kind kind_;
  int upstream_;
  int listener_ = -1;
  int port_ = 0;
  // Set by the thread that destroys the relay and read by the relay's own thread.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  // Guarded by mu_.
  std::string seen_;
};

TEST(Transport, ProxiesCarryTheRequest) {
  FakeOpenAI fake;
  const struct {
    Relay::Kind kind;
    const char* scheme;
    const char* host;  // the target as the client names it
    const char* want;  // what the proxy saw; {} is the fake's port
  } cases[] = {
      {Relay::Kind::http, "http", "127.0.0.1", "POST http://127.0.0.1:{}/v1/x HTTP/1.1"},
      {Relay::Kind::socks5, "socks5", "localhost", "ipv4 127.0.0.1:{}"},     // resolved by the client
      {Relay::Kind::socks5, "socks5h", "localhost", "domain localhost:{}"},  // resolved by the proxy
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme);
    // A fresh relay for each case, so seen() cannot return what an earlier case recorded.
    Relay relay(c.kind, fake.port());
    fake.push(testing::chat_reply("via proxy"));
    HttpClient client{
        curl_transport(Proxy{Proxy::Mode::url, fmt::format("{}://127.0.0.1:{}", c.scheme, relay.port())})};
    auto resp = client.send(post(fmt::format("http://{}:{}/v1/x", c.host, fake.port()), "{}"));
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_NE(read_all(*resp->body).value().find("via proxy"), std::string::npos);
    // The expected text is a format string picked at run time, which fmt accepts only through
    // fmt::runtime.
    EXPECT_EQ(relay.seen(), fmt::format(fmt::runtime(c.want), fake.port()));
  }
}

TEST(Transport, NoProxyIgnoresTheEnvironment) {
  FakeOpenAI fake;
  fake.push(testing::chat_reply("direct"));
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("no_proxy", "", 1);
  // Succeeds only if the http_proxy variable set above is ignored, because nothing is expected to
  // answer at that port.
  auto direct =
      HttpClient{curl_transport(Proxy{Proxy::Mode::none, ""})}.send(post(fake.url() + "/v1/x", "{}"));
  // Only the proxy is connected to (and it refuses): the name is never looked up.
  auto via_env = HttpClient{curl_transport()}.send(post("http://public.test/v1/x", "{}"));
  ::unsetenv("http_proxy");
  ::unsetenv("no_proxy");
  // Checked after the variables are removed: a failing ASSERT returns at once and would leave them
  // set for later tests.
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_EQ(direct->status, 200);
  EXPECT_FALSE(via_env);  // the environment's proxy at port 1 refuses
}

TEST(Transport, ThisMachineInAnySpellingIsNeverReachedThroughTheEnvironmentsProxy) {
  FakeOpenAI target, proxy;
  ::tessarune::testing::ScopedEnv env;
  // Both spellings of each variable are handled, so the settings of the machine that runs the test
  // do not decide the outcome.
  env.set("http_proxy", proxy.url()).set("HTTP_PROXY", proxy.url()).unset("no_proxy").unset("NO_PROXY");
  // Takes what follows the last colon of the server's URL, which is its port.
  const std::string port = target.url().substr(target.url().rfind(':') + 1);
  for (const std::string host :
       {"127.0.0.1", "localhost", "2130706433", "0x7f000001", "127.1", "0177.0.0.1", "[::ffff:127.0.0.1]"}) {
    target.push(testing::chat_reply("direct"));
    auto r = HttpClient{curl_transport()}.send(post("http://" + host + ":" + port + "/v1/x", "{}"));
    ASSERT_TRUE(r) << host << ": " << r.error().message();
    EXPECT_EQ(r->status, 200) << host;
  }
  // One direct request for each of the seven spellings.
  EXPECT_EQ(target.requests().size(), 7u);
  EXPECT_TRUE(proxy.requests().empty());
}

TEST(IsLoopbackHost, EverySpellingOfThisMachine) {
  for (const std::string host :
       {"localhost", "LocalHost", "localhost.", "app.localhost", "127.0.0.1", "127.8.9.10", "[127.0.0.1]",
        "2130706433", "0x7f000001", "0X7F.1", "127.1", "127.0.1", "0177.0.0.1", "::1", "[::1]",
        "0:0:0:0:0:0:0:1", "[::ffff:127.0.0.1]", "::ffff:7f00:1", "[::1%lo]"}) {
    EXPECT_TRUE(is_loopback_host(host)) << host;
  }
  // Near misses: neighbours of the 127 block on both sides, localhost as a mere prefix of another
  // domain, numbers with trailing characters, and the unspecified addresses.
  for (const std::string host :
       {"", "example.com", "localhost.example.com", "128.0.0.1", "2130706432x", "126.255.255.255", "10.0.0.1",
        "::2", "::ffff:10.0.0.1", "[::]", "127.0.0.1 x", "0"}) {
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }
}

}  // namespace
}  // namespace tessarune::httpclient
