// The network tools' client: the public-address rule, fixed and environment proxies. Servers run
// on 127.0.0.1; names resolve only through a fake resolver, and "public" names lie under the
// reserved .example and .test domains, so nothing here can reach a real host.
#include "build/network.h"

#include <gtest/gtest.h>

#include "support/fake_openai.h"
#include "support/fake_resolver.h"
#include "support/scoped_env.h"

namespace tessarune::build {
namespace {

using httpclient::IpAddress;
using tessarune::testing::body_reply;
using tessarune::testing::FakeOpenAI;
using tessarune::testing::FakeResolver;
using tessarune::testing::ScopedEnv;

// A refusal while connecting comes back as the error of send, and TRY returns it before any body
// is read.
Result<std::string> get(const httpclient::HttpClient& client, const std::string& url) {
  httpclient::Response resp = TRY(client.send(httpclient::make_request(Context(), "GET", url, "")));
  return httpclient::read_all(*resp.body);
}

// The host is the name or literal from the URL, without brackets; the address is the one judged.
// The client puts "GET <url>: " in front, which callers add themselves.
std::string refusal(const std::string& host, const std::string& address) {
  return fmt::format("refusing to connect to a non-public address: {} ({})", host, address);
}

// Admits the one server a test started, and nothing else.
addressRule only(const FakeOpenAI& server) {
  // The port is captured by value, so the rule keeps no reference to the server.
  return [port = server.port()](const IpAddress& ip, int p) { return ip.str() == "127.0.0.1" && p == port; };
}

// The proxy variables a test sets, and none of the machine's.
struct ProxyEnv {
  ScopedEnv env;
  ProxyEnv() {
    // Both spellings have to go, because the client reads either: a lower-case variable left over
    // from the machine would change the results.
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      env.unset(v);
    }
  }
};

TEST(IsPublicIP, RefusesEveryNonPublicRangeAndEmbeddedForm) {
  for (const char* a : {"127.0.0.1",
                        "127.255.255.254",
                        "::1",
                        "10.0.0.5",
                        "172.16.0.1",
                        "172.31.255.255",
                        "192.168.1.1",
                        "fc00::1",
                        "fdff::1",
                        "0.0.0.0",
                        "0.1.2.3",
                        "::",
                        "169.254.169.254",
                        "fe80::1",
                        "febf::1",
                        "224.0.0.251",
                        "224.1.2.3",
                        "239.255.255.250",
                        "ff02::1",
                        "ff01::1",
                        "ff0e::1",
                        "fec0::1",
                        "feff::1",
                        "100.64.1.1",
                        "100.127.255.255",
                        "192.0.0.8",
                        "198.18.0.1",
                        "198.19.255.255",
                        "240.0.0.1",
                        "255.255.255.255",
                        "::ffff:192.168.1.1",
                        "::ffff:127.0.0.1",
                        "::ffff:169.254.169.254",
                        "::127.0.0.1",
                        "::10.0.0.1",
                        "64:ff9b::10.0.0.1",
                        "64:ff9b::7f00:1",
                        "2002:c0a8:101::1",
                        "2002:7f00:1::",
                        "2002:a9fe:a9fe::"}) {
    EXPECT_FALSE(isPublicIP(IpAddress::parse(a).value())) << a;
  }
  EXPECT_FALSE(isPublicIP(IpAddress{}));  // an address never set is ::
  for (const char* a :
       {"8.8.8.8", "1.1.1.1", "100.128.0.1", "100.63.255.255", "192.0.1.1", "172.15.255.255", "172.32.0.1",
        "198.20.0.1", "223.255.255.255", "2001:4860:4860::8888", "2606:4700::1111", "::ffff:8.8.8.8",
        "64:ff9b::8.8.8.8", "2002:808:808::1", "::8.8.8.8"}) {
    EXPECT_TRUE(isPublicIP(IpAddress::parse(a).value())) << a;
  }
}

TEST(PublicOnlyClient, RefusesLoopbackInEveryForm) {
  FakeOpenAI server;
  // An empty proxy setting gives the direct client, which applies the public-address rule itself.
  const auto client = newNetworkClient(Duration::zero(), "").value();
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string url, host, address;
  };
  for (const Case& c : std::vector<Case>{
           {"http://127.0.0.1:" + port + "/", "127.0.0.1", "127.0.0.1"},
           {"http://[::1]:" + port + "/", "::1", "::1"},
           {"http://[::ffff:127.0.0.1]:" + port + "/", "::ffff:127.0.0.1", "::ffff:127.0.0.1"}}) {
    auto out = get(client, c.url);
    ASSERT_FALSE(out) << c.url;
    EXPECT_EQ(out.error().message(), "GET " + c.url + ": " + refusal(c.host, c.address));
  }
  // The system resolver answers localhost from the hosts file.
  auto local = get(client, "http://localhost:" + port + "/");
  ASSERT_FALSE(local);
  EXPECT_NE(local.error().message().find("refusing to connect to a non-public address: localhost ("),
            std::string::npos)
      << local.error().message();
  // The server was listening on that very port, so an empty list shows the client stopped before
  // it sent a request.
  EXPECT_TRUE(server.requests().empty());
}

TEST(PublicOnlyClient, JudgesTheAddressesANameResolvesTo) {
  FakeOpenAI server;
  server.push(body_reply(200, "reached"));
  auto resolver = FakeResolver::with("intranet.test", {"10.0.0.5"});
  // The unreachable private address comes first, so the name works only if the client goes on to
  // the second one.
  resolver->map("mixed.test", {"10.0.0.5", "127.0.0.1"});
  const auto policy = newNetworkClient(Duration::zero(), "", {.resolver = resolver}).value();
  auto refused = get(policy, "http://intranet.test/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "GET http://intranet.test/: " + refusal("intranet.test", "10.0.0.5"));

  const auto admitted =
      newNetworkClient(Duration::zero(), "", {.resolver = resolver, .admit = only(server)}).value();
  auto out = get(admitted, fmt::format("http://mixed.test:{}/", server.port()));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "reached");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(FixedProxyClient, CarriesRequestsToAnyAddress) {
  FakeOpenAI proxy;
  proxy.push(body_reply(200, "from the proxy"));
  proxy.push(body_reply(200, "again"));
  ProxyEnv env;
  env.env.set("NO_PROXY", "*");  // a fixed proxy serves every host regardless
  const auto client = newNetworkClient(Duration::zero(), proxy.url()).value();
  // A private target and a proxy on loopback both get through: with a fixed proxy the
  // public-address rule is not applied to either.
  auto out = get(client, "http://10.0.0.5/internal?x=1");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "from the proxy");
  ASSERT_TRUE(get(client, "http://127.0.0.1:9/"));
  const auto got = proxy.requests();
  ASSERT_EQ(got.size(), 2u);
  // The full URL in the request line is the form used towards a proxy; a direct request would
  // carry just the path and query.
  EXPECT_EQ(got[0].target, "http://10.0.0.5/internal?x=1");
  EXPECT_EQ(got[1].target, "http://127.0.0.1:9/");
}

TEST(EnvProxyClient, ProxiesPublicNamesAndKeepsTheRuleForTheRest) {
  FakeOpenAI proxy;
  proxy.push(body_reply(200, "proxied"));
  ProxyEnv env;
  env.env.set("HTTP_PROXY", proxy.url()).set("no_proxy", "internal.test");
  // The resolver has no entry for search.example, as a proxied name is left to the proxy to
  // resolve.
  auto resolver = FakeResolver::with("localhost", {"127.0.0.1"});
  resolver->map("internal.test", {"10.1.1.1"});
  // The word that selects the environment is accepted in capitals and with spaces around it.
  const auto client = newNetworkClient(Duration::zero(), " ENV ", {.resolver = resolver}).value();
  env.env.set("HTTP_PROXY", "http://127.0.0.1:1");  // read once: later changes do not reach the client

  auto out = get(client, "http://search.example/q?term=1");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "proxied");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://search.example/q?term=1");

  // Localhost bypasses the proxy without being listed in no_proxy. It is then dialled directly, so
  // the public-address rule applies and refuses it.
  auto local = get(client, "http://localhost:8080/");
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().message(), "GET http://localhost:8080/: " + refusal("localhost", "127.0.0.1"));
  auto excluded = get(client, "http://internal.test/");
  ASSERT_FALSE(excluded);
  EXPECT_EQ(excluded.error().message(), "GET http://internal.test/: " + refusal("internal.test", "10.1.1.1"));
  // The list proves that search.example was never looked up here and that both refused names were
  // resolved once, in the order of the calls.
  EXPECT_EQ(resolver->asked(), (std::vector<std::string>{"localhost", "internal.test"}));
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST(ProxyFromEnvironment, ChoosesBySchemeAndHonoursExclusions) {
  ProxyEnv env;
  env.env.set("http_proxy", "proxy.test:3128")
      .set("HTTPS_PROXY", "https://secure-proxy.test")
      .set("https_proxy", "http://ignored.test")
      .set("NO_PROXY",
           " skip.test, .sub.test,*.star.test, 192.0.2.7, 198.51.100.0/24, port.test:8443 ,[2001:db8::1]");
  const auto proxyFor = proxyFromEnvironment();
  struct Case {
    std::string url;
    std::optional<std::string> proxy;
  };
  const std::optional<std::string> http = "http://proxy.test:3128", https = "https://secure-proxy.test";
  for (const Case& c : std::vector<Case>{
           {"http://public.test/", http},
           {"https://public.test/", https},
           {"ftp://public.test/", std::nullopt},
           {"http://localhost/", std::nullopt},
           {"http://LOCALHOST:81/", std::nullopt},
           {"http://127.1.2.3/", std::nullopt},
           {"http://[::1]:80/", std::nullopt},
           // This machine in the numeric forms a resolver reads.
           {"http://2130706433/", std::nullopt},
           {"http://0x7f000001:8080/", std::nullopt},
           {"http://127.1/", std::nullopt},
           {"http://[::ffff:127.0.0.1]/", std::nullopt},
           {"http://2130706431/", http},  // 126.255.255.255, just below this machine's range
           {"http://skip.test/", std::nullopt},
           {"http://a.skip.test/", std::nullopt},
           {"http://noskip.test/", http},
           {"http://sub.test/", http},  // ".sub.test" excludes subdomains only
           {"http://x.sub.test/", std::nullopt},
           {"http://x.star.test/", std::nullopt},
           {"http://192.0.2.7/", std::nullopt},
           {"http://198.51.100.99:8080/", std::nullopt},
           {"http://198.51.101.1/", http},
           {"https://port.test:8443/", std::nullopt},
           {"https://port.test/", https},
           {"http://[2001:db8::1]/", std::nullopt},
       }) {
    // Two layers are unpacked: the outer one fails on an error, the inner one is empty when no
    // proxy applies.
    auto got = proxyFor(c.url);
    ASSERT_TRUE(got) << c.url << ": " << got.error().message();
    EXPECT_EQ(*got, c.proxy) << c.url;
  }

  env.env.set("NO_PROXY", "*");
  EXPECT_EQ(proxyFromEnvironment()("http://public.test/").value(), std::nullopt);
  // The malformed proxy is reported when a URL is asked about, not when the chooser is made.
  // NO_PROXY is cleared because "*" would exclude this host. The lower-case http_proxy is still
  // set and valid, so the error also shows that the upper-case one takes precedence.
  env.env.set("HTTP_PROXY", "http://bad host").unset("NO_PROXY");
  auto bad = proxyFromEnvironment()("http://public.test/");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find(R"(invalid proxy address "http://bad host")"), std::string::npos)
      << bad.error().message();
}

TEST(NewNetworkClient, RefusesBadProxySettings) {
  // A bare host and port is refused as an explicit setting, although the environment variable
  // accepts that form.
  EXPECT_EQ(newNetworkClient(Duration::zero(), "127.0.0.1:7890").error().message(),
            R"(proxy "127.0.0.1:7890" is not a URL: it must carry a scheme, e.g. http://127.0.0.1:7890)");
  EXPECT_EQ(
      newNetworkClient(Duration::zero(), "ftp://p.test").error().message(),
      R"(proxy "ftp://p.test" uses the unsupported scheme "ftp" (supported: http, https, socks5, socks5h))");
  // Building the client is all that is checked; no request is sent through this proxy.
  EXPECT_TRUE(newNetworkClient(Duration::zero(), "socks5h://127.0.0.1:1080"));
}

}  // namespace
}  // namespace tessarune::build
