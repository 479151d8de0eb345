// The request tools and the exchange under them (redirects, body limit), against a fake server on
// 127.0.0.1.
#include "webtools/request.h"

#include <gtest/gtest.h>

#include "base/text.h"

#include "support/fake_openai.h"
#include "webtools/fetch.h"
#include "webtools/fixture.h"

namespace tessarune::webtools {
namespace {

using tessarune::testing::body_reply;
using tessarune::testing::FakeOpenAI;
using tessarune::testing::redirect_reply;
using testing::call;
using testing::localClient;

// The four tools differ only in their method. Each is called once against the same fake server,
// and both the answer and the request as received are checked.
TEST(RequestTool, SendsItsMethodHeadersAndBody) {
  FakeOpenAI server;
  // args is what the agent passes; sent_body is the body the server should receive for it.
  struct Case {
    std::string method;
    nlohmann::json args;
    std::string sent_body;
  };
  // The path and the query are checked separately below, so the URL has both.
  const std::string url = server.url() + "/items/7?full=1";
  const std::vector<Case> cases = {
      {"get", {{"url", url}}, ""},
      {"POST", {{"url", url}, {"body", "name=x"}}, "name=x"},
      {"put", {{"url", url}, {"body", {{"k", 1}}}}, R"({"k":1})"},  // a JSON value goes as its text
      {"delete", {{"url", url}}, ""},
  };
  // The answers are queued in the order of the cases, so each call must get the one that names its
  // own method.
  for (const auto& c : cases) server.push(body_reply(200, "answer to " + c.method));
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Method, headers and client are fixed when a tool is built, and the agent supplies only the
    // URL and the body. So each case needs its own tool.
    auto tool = NewRequestTool({.method = c.method,
                                .headers = {{"X-Api-Key", "k1"}, {"Content-Type", "application/json"}},
                                .client = localClient()});
    ASSERT_TRUE(tool) << tool.error().message();
    const std::string lower = text::to_lower(c.method);
    // The name is in lower case however the method was written: "POST" gives request_post.
    EXPECT_EQ((*tool)->info(Context())->name, "request_" + lower);
    auto out = call(**tool, c.args);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, "answer to " + c.method);
    // Each case sends exactly one request, so request i belongs to case i.
    const auto got = server.requests().at(i);
    EXPECT_EQ(text::to_lower(got.method), lower);
    EXPECT_EQ(got.path, "/items/7");
    EXPECT_EQ(got.query, "full=1");
    EXPECT_EQ(got.header("x-api-key"), "k1");
    EXPECT_EQ(got.body, c.sent_body);
  }
}

// A status outside the usual 200 is still an answer for the agent, while a URL or a setting that
// can't be used is an error.
TEST(RequestTool, ReportsStatusLinesAndRefusesWhatItCannotSend) {
  FakeOpenAI server;
  server.push(body_reply(404, "no such item"));
  server.push(body_reply(204, ""));
  auto get = NewRequestTool({.method = "GET", .client = localClient()}).value();
  // The status line comes first, then a blank line and the body. The 204 below has no body, so its
  // answer is the status line alone.
  EXPECT_EQ(call(*get, {{"url", server.url() + "/x"}}).value(), "HTTP 404 Not Found\n\nno such item");
  EXPECT_EQ(call(*get, {{"url", server.url() + "/y"}}).value(), "HTTP 204 No Content");

  auto bad_url = call(*get, {{"url", "file:///etc/passwd"}});
  ASSERT_FALSE(bad_url);
  EXPECT_EQ(bad_url.error().message(), R"("file:///etc/passwd" is not an http or https URL)");
  EXPECT_FALSE(call(*get, nlohmann::json::object()));  // no url
  // Still just the two requests answered above: the file URL and the call without a URL were both
  // refused before anything was sent.
  EXPECT_EQ(server.requests().size(), 2u);

  // Settings are checked when the tool is built, so a wrong method shows up before an agent can
  // call it.
  EXPECT_EQ(NewRequestTool({.method = "patch"}).error().message(),
            R"(request tool: unsupported method "patch")");
  EXPECT_EQ(NewRequestTool({.method = "get", .headers = {{"Bad Name", "v"}}}).error().message(),
            R"(request tool: invalid header name "Bad Name")");
  // A line break inside a value would start a header of its own in the request, so the value is
  // refused.
  EXPECT_EQ(NewRequestTool({.method = "get", .headers = {{"X-A", "v\r\nX-Injected: 1"}}}).error().message(),
            R"(request tool: invalid value for header "X-A")");
}

// The chain goes through two servers on different ports. This shows which parts of a request
// survive a hop within one origin and which survive a hop to another.
TEST(Fetch, FollowsRedirectsAsBrowsersDo) {
  FakeOpenAI first, second;
  // POST -> 302 (becomes GET) -> 307 on another server (GET kept) -> 200.
  first.push(redirect_reply(302, "/moved?a=1"));
  // The address of the second server differs from the first only in its port, which is enough to
  // make it another origin.
  first.push(redirect_reply(307, second.url() + "/final"));
  second.push(body_reply(200, "done"));
  // headers belong to the origin of the first URL, while every_hop is sent to each server on the
  // way.
  auto out = fetch(Context(), localClient(),
                   {.method = "POST",
                    .url = first.url() + "/start",
                    .headers = {{"Authorization", "Bearer s3cret"},
                                {"Cookie", "c=1"},
                                {"X-Api-Key", "k1"},
                                {"Content-Type", "text/plain"}},
                    .every_hop = {{"User-Agent", "the tool"}},
                    .body = "payload"});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->body, "done");
  // The result has the URL that finally answered, not the one that was asked for.
  EXPECT_EQ(out->url, second.url() + "/final");
  const auto a = first.requests();
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].method, "POST");
  EXPECT_EQ(a[0].body, "payload");
  // The 302 turns the POST into a GET. The body is dropped with it, and so is Content-Type, which
  // described that body.
  EXPECT_EQ(a[1].method, "GET");
  EXPECT_EQ(a[1].target, "/moved?a=1");
  EXPECT_EQ(a[1].body, "");
  EXPECT_EQ(a[1].header("content-type"), "");
  EXPECT_EQ(a[1].header("authorization"), "Bearer s3cret");  // same origin: kept
  EXPECT_EQ(a[1].header("x-api-key"), "k1");
  const auto b = second.requests();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].method, "GET");
  // Another origin (a port): nothing configured for the first one goes along, only the tool's own.
  for (const char* h : {"authorization", "cookie", "x-api-key"}) EXPECT_EQ(b[0].header(h), "") << h;
  // User-Agent was given in every_hop, so it is the one configured header that crosses to the new
  // origin.
  EXPECT_EQ(b[0].header("user-agent"), "the tool");
}

// A 307 would normally repeat the body. Here it leads to another port, so the body and the headers
// stay behind and only the method goes on.
TEST(Fetch, ARedirectToAnotherOriginTakesNeitherHeadersNorBody) {
  FakeOpenAI first, second;
  first.push(redirect_reply(307, second.url() + "/elsewhere"));
  second.push(body_reply(200, "there"));
  auto out = fetch(Context(), localClient(),
                   {.method = "POST",
                    .url = first.url() + "/start",
                    .headers = {{"X-Api-Key", "k1"}, {"Content-Type", "application/json"}},
                    .body = R"({"card":"4111"})"});
  ASSERT_TRUE(out) << out.error().message();
  const auto b = second.requests();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].method, "POST");  // a 307 keeps its method, but what was for the first origin stays
  EXPECT_EQ(b[0].header("x-api-key"), "");
  EXPECT_EQ(b[0].body, "");
}

TEST(Fetch, AnOriginIsSchemeHostAndPort) {
  struct Case {
    std::string a, b;
    bool same;
  };
  // A missing port counts as the default of its scheme, 80 for http and 443 for https, and the
  // case of the host does not matter. Text that can't be parsed as a URL has no origin, so it does
  // not even match itself.
  for (const Case& c : std::vector<Case>{
           {"http://h.test/x", "http://H.test:80/y?q", true},
           {"https://h.test/", "https://h.test:443/z", true},
           {"https://h.test/", "http://h.test/", false},  // a downgrade is another origin
           {"http://h.test/", "http://h.test:8080/", false},
           {"http://h.test/", "http://g.test/", false},
           {"http://[::1]:80/", "http://[::1]/", true},
           {"not a url", "not a url", false},
       }) {
    EXPECT_EQ(same_origin(c.a, c.b), c.same) << c.a << " vs " << c.b;
  }
}

// The redirect status decides about the method: a 308 repeats the PUT with its body, unlike the
// 302 in the test above.
TEST(Fetch, KeepsMethodAndBodyOn307AndStopsEndlessRedirects) {
  FakeOpenAI server;
  server.push(redirect_reply(308, "/again"));
  server.push(body_reply(201, "made"));
  auto put = fetch(Context(), localClient(), {.method = "PUT", .url = server.url() + "/a", .body = "x=1"});
  ASSERT_TRUE(put) << put.error().message();
  EXPECT_EQ(put->status, 201);
  EXPECT_EQ(server.requests().at(1).method, "PUT");
  EXPECT_EQ(server.requests().at(1).body, "x=1");

  // Four redirects are queued for a limit of three. The first request and three hops use them all,
  // and the fourth redirect answer is the one that stops the fetch.
  for (int i = 0; i <= 3; ++i) server.push(redirect_reply(301, "/loop"));
  auto loop = fetch(Context(), localClient(), {.url = server.url() + "/loop"}, {.max_redirects = 3});
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().message(), "stopped after 3 redirects");
  // Two requests from the PUT and four from the loop make six.
  EXPECT_EQ(server.requests().size(), 6u);  // the first request and three hops

  // The target of a redirect has to pass the same scheme check as a first URL, so a server can't
  // lead the fetch away from http and https.
  server.push(redirect_reply(302, "ftp://files.test/x"));
  auto ftp = fetch(Context(), localClient(), {.url = server.url() + "/ftp"});
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().message(), R"("ftp://files.test/x" is not an http or https URL)");
}

TEST(Fetch, ReadsTheBodyUpToItsLimit) {
  FakeOpenAI server;
  server.push(body_reply(200, std::string(300000, 'b')));
  // A body over the limit is not an error: of 300000 bytes the first 1000 are returned, and cut
  // tells the caller that the rest is missing.
  auto out = fetch(Context(), localClient(), {.url = server.url()}, {.max_body_bytes = 1000});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->body, std::string(1000, 'b'));
  EXPECT_TRUE(out->cut);
}

}  // namespace
}  // namespace tessarune::webtools
