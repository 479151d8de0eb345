// The request guard over real HTTP on 127.0.0.1: Host, Origin, Sec-Fetch-Site and methods, on a
// loopback-only server and on one that listens beyond the loopback.
#include "api/guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api_server.h"

namespace tessarune::api {
namespace {

using testing::ApiServer;

// Sends tables of requests to a running server and checks which ones the request guard lets
// through and which it answers with 403. Each row pairs a request with the code its rejection must
// carry; check() sends the rows one after another and compares status and body. guarded() builds
// the setup function given to ApiServer, which installs the guard together with a one-page front
// end. The later tests cover logging, a server with no guard, and the address helpers, which are
// called directly.
struct GuardCase {
  std::string name;
  std::string method;
  std::string host;     // the Host header; "" sends none
  std::string headers;  // more header lines
  std::string code;     // "" when the request passes
};

// A request that passes reaches the routes: GET /v2/health answers 200, anything else 404 from the
// front end's fallback.
void check(const ApiServer& s, const std::vector<GuardCase>& cases) {
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A passing row must end in a status other than 403, which proves that the request got past
    // the guard. Methods other than GET aim at a path that is expected to give 404, so a passing
    // POST or DELETE needs no real resource.
    const std::string target = tc.method == "GET" ? "/v2/health" : "/v2/nope";
    const auto a = s.raw(tc.method, target, tc.host, tc.headers);
    if (tc.code.empty()) {
      EXPECT_EQ(a.status, tc.method == "GET" ? 200 : 404);
      continue;
    }
    EXPECT_EQ(a.status, 403);
    const auto body = json::parse(a.body).value();
    EXPECT_EQ(body["code"], tc.code);
    // Sec-Fetch-Site and Origin failures share one code and one text, so the body does not tell
    // which of the two headers was at fault.
    EXPECT_EQ(body["error"], tc.code == "forbidden_host" ? "the request does not name this host"
                                                         : "the request does not come from this site");
    EXPECT_EQ(body["retryable"], false);
    EXPECT_FALSE(body.contains("kind"));
    EXPECT_FALSE(body.contains("hint"));
  }
}

std::shared_ptr<webui::MemoryFS> front_end() {
  return std::make_shared<webui::MemoryFS>(
      std::map<std::string, std::string, std::less<>>{{"index.html", "<p>"}});
}

// A guard for a machine named "testbox", and a front end for the requests it lets through.
std::function<void(Server&, httpserver::Server&)> guarded(bool loopback_only) {
  // The flag is captured by value because the function runs after guarded() has returned.
  return [loopback_only](Server& api, httpserver::Server&) {
    api.SetGuard(Guard(loopback_only, "testbox"));
    // ASSERT_TRUE leaves only this lambda, so a failure here is recorded but does not by itself
    // stop the test that built the server.
    ASSERT_TRUE(api.SetEmbeddedFrontend(front_end(), "").has_value());
  };
}

TEST(Guard, LoopbackOnly) {
  ApiServer s(guarded(true));
  const std::string here = s.host();
  // Built from the same text as the Host header, so Origin matches it exactly. In the rows that
  // add Sec-Fetch-Site: cross-site to it, that header alone decides the outcome.
  const std::string origin = "Origin: http://" + here + "\r\n";
  check(s, {
               {"localhost with a port", "GET", "localhost:8080", "", ""},
               {"localhost in capitals", "GET", "LocalHost", "", ""},
               {"any 127 address", "GET", "127.9.8.7:1", "", ""},
               {"::1 in brackets", "GET", "[::1]:8080", "", ""},
               {"IPv4-mapped loopback", "GET", "[::ffff:127.0.0.1]:80", "", ""},
               {"another machine", "GET", "example.com", "", "forbidden_host"},
               {"this machine's name", "GET", "testbox:8080", "", "forbidden_host"},
               {"a shortened address", "GET", "127.1", "", "forbidden_host"},
               {"all interfaces", "GET", "0.0.0.0:8080", "", "forbidden_host"},
               {"no Host header", "GET", "", "", "forbidden_host"},
               {"cross-site POST from a loopback origin", "POST", here,
                "Sec-Fetch-Site: cross-site\r\n" + origin, "forbidden_origin"},
               {"cross-site PUT", "PUT", here, "Sec-Fetch-Site: cross-site\r\n", "forbidden_origin"},
               {"cross-site PATCH", "PATCH", here, "Sec-Fetch-Site: cross-site\r\n", "forbidden_origin"},
               {"cross-site DELETE", "DELETE", here, "Sec-Fetch-Site: cross-site\r\n", "forbidden_origin"},
               {"cross-site GET", "GET", here, "Sec-Fetch-Site: cross-site\r\n" + origin, ""},
               {"cross-site OPTIONS", "OPTIONS", here, "Sec-Fetch-Site: cross-site\r\n", ""},
               {"same-site fetch from this origin", "POST", here, "Sec-Fetch-Site: same-origin\r\n" + origin,
                ""},
               {"the origin null", "POST", here, "Origin: null\r\n", "forbidden_origin"},
               {"an origin that is no URL", "POST", here, "Origin: ::nope\r\n", "forbidden_origin"},
               {"a tool sending neither header", "POST", here, "", ""},
               // A page served by another local port is another site.
               {"a dev server on another port", "POST", here, "Origin: http://localhost:5173\r\n",
                "forbidden_origin"},
               {"a same-site fetch from another port", "POST", here,
                "Sec-Fetch-Site: same-site\r\nOrigin: http://localhost:5173\r\n", "forbidden_origin"},
               {"two loopback names for one server", "PATCH", "localhost:" + std::to_string(s.port()),
                "Origin: http://127.0.0.1:" + std::to_string(s.port()) + "\r\n", ""},
               {"letter case only", "PATCH", "localhost:" + std::to_string(s.port()),
                "Origin: http://LOCALHOST:" + std::to_string(s.port()) + "\r\n", ""},
               {"default ports on both sides", "PUT", "127.0.0.1", "Origin: http://127.0.0.1\r\n", ""},
               {"an explicit default port", "DELETE", "127.0.0.1:80", "Origin: http://127.0.0.1\r\n", ""},
               {"the default of another scheme", "DELETE", "127.0.0.1:80", "Origin: https://127.0.0.1\r\n",
                "forbidden_origin"},
               {"a port only on one side", "POST", "127.0.0.1", "Origin: http://127.0.0.1:8080\r\n",
                "forbidden_origin"},
           });
}

TEST(Guard, BeyondTheLoopback) {
  ApiServer s(guarded(false));
  check(s, {
               {"an IPv4 literal", "GET", "192.168.1.10:8080", "", ""},
               {"an IPv6 literal", "GET", "[fe80::1]:8080", "", ""},
               {"localhost", "GET", "localhost", "", ""},
               {"this machine's name", "GET", "TestBox:8080", "", ""},
               {"this machine's name with .local", "GET", "testbox.local", "", ""},
               // A name that DNS could point here (rebinding) is not this machine's.
               {"another name", "GET", "attacker.example:8080", "", "forbidden_host"},
               {"a name ending in ours", "GET", "testbox.lan", "", "forbidden_host"},
               {"no Host header", "GET", "", "", "forbidden_host"},
               {"the page of this server", "POST", "192.168.1.10:8080",
                "Origin: http://192.168.1.10:8080\r\n", ""},
               {"a local page on another port", "POST", "192.168.1.10:8080",
                "Origin: http://localhost:5173\r\n", "forbidden_origin"},
               {"localhost on the same port but another host", "POST", "192.168.1.10:8080",
                "Origin: http://localhost:8080\r\n", "forbidden_origin"},
               {"another host", "POST", "testbox", "Origin: http://other.example\r\n", "forbidden_origin"},
           });
}

TEST(Guard, ARejectionIsLoggedOnceAndAPassIsNot) {
  // No front end is needed here: one request hits an existing route and the other is rejected.
  ApiServer s([](Server& api, httpserver::Server&) { api.SetGuard(Guard(true, "")); });
  EXPECT_EQ(s.raw("GET", "/v2/health", s.host()).status, 200);
  // The log must be empty at this point, or the total of one at the end would not belong to the
  // rejection.
  EXPECT_TRUE(s.logs->all().empty());
  EXPECT_EQ(s.raw("POST", "/v2/health?x=1", s.host(), "Sec-Fetch-Site: cross-site\r\n").status, 403);
  const auto records = s.logs->with_message("[api] request rejected");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, logging::kWarn);
  EXPECT_EQ(::tessarune::testing::attr_text(records[0], "method"), "POST");
  // The query string is part of the logged uri.
  EXPECT_EQ(::tessarune::testing::attr_text(records[0], "uri"), "/v2/health?x=1");
  EXPECT_EQ(::tessarune::testing::attr_text(records[0], "code"), "forbidden_origin");
  EXPECT_EQ(s.logs->all().size(), 1u);
}

TEST(Guard, WithoutAGuardNothingIsChecked) {
  ApiServer s;
  EXPECT_EQ(s.raw("GET", "/v2/health", "example.com").status, 200);
  // 404 instead of 403 shows that neither the foreign Host nor the cross-site mark was looked at.
  EXPECT_EQ(s.raw("POST", "/v2/health/", "example.com", "Sec-Fetch-Site: cross-site\r\n").status, 404);
}

TEST(LoopbackOnly, ListenAddresses) {
  for (const std::string addr :
       {"127.0.0.1:8080", "localhost:80", "[::1]:8080", "127.0.0.2:1", "LOCALHOST:9"})
    EXPECT_TRUE(LoopbackOnly(addr)) << addr;
  for (const std::string addr :
       {":8080", "0.0.0.0:8080", "[::]:8080", "192.168.1.2:80", "example.com:80", ""})
    EXPECT_FALSE(LoopbackOnly(addr)) << addr;
  // Brackets are stripped, and a bare IPv6 address comes back whole: its colons are not mistaken
  // for the start of a port.
  EXPECT_EQ(hostName("[::1]"), "::1");
  EXPECT_EQ(hostName("::1"), "::1");
  EXPECT_EQ(hostName("example.com"), "example.com");
  EXPECT_EQ(hostName(""), "");
}

}  // namespace
}  // namespace tessarune::api
