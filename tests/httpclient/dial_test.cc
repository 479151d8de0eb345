// The dialer of the curl transport: resolver, address rule, per-transport pools and per-request
// proxies, against fake servers on 127.0.0.1. Names resolve only through a fake resolver.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "httpclient/dial.h"
#include "httpclient/http.h"
#include "support/fake_openai.h"
#include "support/fake_resolver.h"

namespace tessarune::httpclient {
namespace {

using testing::body_reply;
using testing::FakeOpenAI;
using testing::FakeResolver;

// TRY returns a failed round trip to the caller at once. Failures while connecting and while
// reading the body therefore reach the test as the same kind of Result.
Result<std::string> get(const Transport& t, const std::string& url) {
  Response resp = TRY(t.round_trip(make_request(Context(), "GET", url, "")));
  return read_all(*resp.body);
}

// Records what it was asked and admits only the addresses given.
struct RecordingRule {
  struct Seen {
    std::string host, address;
    int port;
  };
  std::vector<std::string> admitted;
  // Shared, because the function made by rule() may be copied into the transport. All copies
  // append to this one list, which the test reads afterwards.
  std::shared_ptr<std::vector<Seen>> seen = std::make_shared<std::vector<Seen>>();

  AddressRule rule() const {
    // Both members are captured by value: admitted is a snapshot taken when rule() is called, so
    // later changes to it have no effect, while the copied pointer still leads to the common list.
    return [admitted = admitted, seen = seen](std::string_view host, const IpAddress& ip,
                                              int port) -> Result<void> {
      const std::string a = ip.str() + ":" + std::to_string(port);
      // Recorded before the decision, so refused addresses show up in the list too.
      seen->push_back({std::string(host), ip.str(), port});
      for (const auto& ok : admitted) {
        // The namespace is spelled out because the loop variable ok hides the function of that
        // name.
        if (ok == a) return tessarune::ok();
      }
      return failf("not admitted: {} ({})", host, a);
    };
  }
};

TEST(IpAddress, ParsesAddressesAndNothingElse) {
  struct Case {
    std::string text;
    bool parses;
    bool v4;
    std::string str;
  };
  // Brackets and zone suffixes are refused, so a host taken from a URL such as [::1] must lose its
  // brackets before it is parsed.
  const std::vector<Case> cases = {
      {"192.0.2.1", true, true, "192.0.2.1"},
      {"2001:db8::1", true, false, "2001:db8::1"},
      {"::ffff:127.0.0.1", true, false, "::ffff:127.0.0.1"},  // kept as IPv6
      {"[::1]", false, false, ""},
      {"localhost", false, false, ""},
      {"fe80::1%eth0", false, false, ""},
      {"", false, false, ""},
  };
  for (const auto& c : cases) {
    auto ip = IpAddress::parse(c.text);
    ASSERT_EQ(ip.has_value(), c.parses) << c.text;
    if (!ip) continue;
    EXPECT_EQ(ip->v4, c.v4) << c.text;
    EXPECT_EQ(ip->str(), c.str) << c.text;
  }
  // The numeric form puts the first octet in the highest byte: 0x7f is 127 and 0x01 is the final
  // 1. Range checks on v4_value() rely on that order.
  EXPECT_EQ(IpAddress::from_v4(0x7f000001).str(), "127.0.0.1");
  EXPECT_EQ(IpAddress::parse("10.1.2.3")->v4_value(), 0x0a010203u);
}

TEST(Dialer, RuleSeesEveryAddressAndItsRefusalIsTheError) {
  FakeOpenAI server;
  RecordingRule r;  // admits nothing
  auto t = curl_transport({.proxy = {.mode = Proxy::Mode::none}, .dialer = {.rule = r.rule()}});
  // The query is there to show that it stays out of the error: the expected message names the URL
  // only as far as /x.
  auto out = get(*t, server.url() + "/x?secret=1");
  ASSERT_FALSE(out);
  EXPECT_NE(as<TransportError>(out.error()), nullptr);
  EXPECT_EQ(out.error().message(),
            fmt::format("GET {}/x: not admitted: 127.0.0.1 (127.0.0.1:{})", server.url(), server.port()));
  ASSERT_EQ(r.seen->size(), 1u);
  EXPECT_EQ((*r.seen)[0].host, "127.0.0.1");
  EXPECT_EQ((*r.seen)[0].port, server.port());
  // The refusal comes before any request is sent, so the server has seen nothing.
  EXPECT_TRUE(server.requests().empty());
}

TEST(Dialer, ResolverAnswersAreTriedInOrderAndRefusedOnesSkipped) {
  FakeOpenAI server;
  server.push(body_reply(200, "hello"));
  // The first answer is refused by the rule, the second is the fake server. The request succeeds
  // only if a refusal moves on to the next address instead of ending the attempt.
  auto resolver = FakeResolver::with("api.test", {"10.0.0.5", "127.0.0.1"});
  RecordingRule r{.admitted = {"127.0.0.1:" + std::to_string(server.port())}};
  auto t = curl_transport(
      {.proxy = {.mode = Proxy::Mode::none}, .dialer = {.resolver = resolver, .rule = r.rule()}});

  auto out = get(*t, fmt::format("http://api.test:{}/hi", server.port()));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "hello");
  ASSERT_EQ(r.seen->size(), 2u);
  EXPECT_EQ((*r.seen)[0].address, "10.0.0.5");
  // The rule gets the name from the URL along with the address, so it can judge either of them.
  EXPECT_EQ((*r.seen)[0].host, "api.test");
  EXPECT_EQ((*r.seen)[1].address, "127.0.0.1");
  ASSERT_EQ(server.requests().size(), 1u);
  // Connecting to a resolved address leaves the Host header alone: it still carries the name and
  // port from the URL.
  EXPECT_EQ(server.requests()[0].header("host"), fmt::format("api.test:{}", server.port()));
}

TEST(Dialer, ResolverFailuresNameTheHost) {
  // void.test is known but has no addresses, whereas nowhere.test is unknown to the resolver. The
  // two failures have different messages, and both name the host.
  auto empty = FakeResolver::with("void.test", {});
  auto t = curl_transport({.proxy = {.mode = Proxy::Mode::none}, .dialer = {.resolver = empty}});

  auto unknown = get(*t, "http://nowhere.test/");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), R"(resolve "nowhere.test": no such host "nowhere.test")");
  auto none = get(*t, "http://void.test/");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), R"(resolve "void.test": no address)");
}

TEST(Dialer, IpLiteralsAndNormalisedNumbersNeverReachTheResolverButMeetTheRule) {
  FakeOpenAI server;
  auto resolver = std::make_shared<FakeResolver>();
  RecordingRule r;
  auto t = curl_transport(
      {.proxy = {.mode = Proxy::Mode::none}, .dialer = {.resolver = resolver, .rule = r.rule()}});
  // 0x7f.1 is 127.0.0.1 written another way: curl connects to it, so the rule must see it.
  for (const std::string host : {"127.0.0.1", "0x7f.1", "2130706433"}) {
    // 2130706433 is 127 * 2^24 + 1, again 127.0.0.1. In 0x7f.1 the last part fills the remaining
    // three bytes, giving the same address.
    auto out = get(*t, fmt::format("http://{}:{}/", host, server.port()));
    ASSERT_FALSE(out) << host;
    EXPECT_NE(out.error().message().find("not admitted"), std::string::npos) << out.error().message();
  }
  // Curl turns these spellings into an address by itself, so a check placed in the resolver would
  // miss them. The rule has to run where the connection is made.
  EXPECT_TRUE(resolver->asked().empty());
  for (const auto& s : *r.seen) EXPECT_EQ(s.address, "127.0.0.1");
  EXPECT_TRUE(server.requests().empty());
}

TEST(SystemResolver, ResolvesLiteralsAndTheHostsFile) {
  auto r = system_resolver();
  auto literal = r->resolve(Context(), "127.0.0.1");
  ASSERT_TRUE(literal) << literal.error().message();
  ASSERT_EQ(literal->size(), 1u);
  EXPECT_EQ((*literal)[0].str(), "127.0.0.1");

  auto local = r->resolve(Context(), "localhost");
  ASSERT_TRUE(local) << local.error().message();
  ASSERT_FALSE(local->empty());
  // The order and the family of the answers depend on the machine's setup, so either loopback
  // address is accepted.
  for (const auto& a : *local) EXPECT_TRUE(a.str() == "127.0.0.1" || a.str() == "::1") << a.str();

  auto [ctx, cancel] = with_cancel(Context());
  // The context is cancelled before the call, so resolve must fail even for a name that has just
  // been resolved.
  cancel();
  EXPECT_FALSE(r->resolve(ctx, "localhost"));
}

TEST(Pool, ConnectionsAreKeptPerTransportAndNeverShared) {
  FakeOpenAI server;
  for (int i = 0; i < 5; ++i) server.push(body_reply(200, "ok"));
  const Pool pool{.max_idle = 32, .idle_timeout = std::chrono::seconds(90)};
  auto a = curl_transport(
      {.proxy = {.mode = Proxy::Mode::none}, .connections = Connections::pooled, .pool = pool});
  auto b = curl_transport(
      {.proxy = {.mode = Proxy::Mode::none}, .connections = Connections::pooled, .pool = pool});
  // This overload takes no pool settings and uses the process-wide cache, in contrast to the two
  // transports that own a pool.
  auto shared = curl_transport({.mode = Proxy::Mode::none}, Connections::shared);

  // The order is shared, a, a, b, shared. The last request shows that the shared connection
  // survived the use of both private pools in between.
  ASSERT_TRUE(get(*shared, server.url()));
  ASSERT_TRUE(get(*a, server.url()));
  ASSERT_TRUE(get(*a, server.url()));
  ASSERT_TRUE(get(*b, server.url()));
  ASSERT_TRUE(get(*shared, server.url()));
  const auto got = server.requests();
  ASSERT_EQ(got.size(), 5u);
  // remote_port is the client's end of the connection as the server sees it. Equal ports mean a
  // reused connection, different ports a separate one.
  const int shared_port = got[0].remote_port, a_port = got[1].remote_port, b_port = got[3].remote_port;
  EXPECT_EQ(got[2].remote_port, a_port);       // a's second request reused a's connection
  EXPECT_EQ(got[4].remote_port, shared_port);  // the process-wide cache kept its own
  EXPECT_NE(a_port, shared_port);
  EXPECT_NE(b_port, a_port);
  EXPECT_NE(b_port, shared_port);
}

TEST(PerRequestProxy, TheChoiceRoutesEachRequest) {
  FakeOpenAI proxy;
  FakeOpenAI direct;
  proxy.push(body_reply(200, "via proxy"));
  direct.push(body_reply(200, "direct"));
  auto resolver = FakeResolver::with("near.test", {"127.0.0.1"});
  // The choice has three outcomes: a proxy URL, an empty optional for a direct connection, or an
  // error that stops the request. It captures proxy by reference, so that server must outlive the
  // transport.
  ProxyFunc choose = [&](const std::string& url) -> Result<std::optional<std::string>> {
    if (url.find("far.test") != std::string::npos) return std::optional<std::string>(proxy.url());
    if (url.find("bad.test") != std::string::npos) return failf("no proxy for {}", url);
    return std::optional<std::string>();
  };
  auto t = curl_transport(
      {.proxy = {.mode = Proxy::Mode::per_request, .proxy_for = choose}, .dialer = {.resolver = resolver}});

  auto far = get(*t, "http://far.test/page?q=1");
  ASSERT_TRUE(far) << far.error().message();
  EXPECT_EQ(*far, "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  // A plain HTTP request through a proxy carries the whole URL as its target. This shows that the
  // request was sent as a proxy request and not merely to another address.
  EXPECT_EQ(proxy.requests()[0].target, "http://far.test/page?q=1");

  auto near = get(*t, fmt::format("http://near.test:{}/", direct.port()));
  ASSERT_TRUE(near) << near.error().message();
  EXPECT_EQ(*near, "direct");
  EXPECT_EQ(resolver->asked(),
            std::vector<std::string>{"near.test"});  // far.test went to the proxy unresolved

  auto bad = get(*t, "http://bad.test/");
  ASSERT_FALSE(bad);
  // The error from the choice is passed on word for word, without the "GET url:" prefix that a
  // refused address gets.
  EXPECT_EQ(bad.error().message(), "no proxy for http://bad.test/");
}

}  // namespace
}  // namespace tessarune::httpclient
