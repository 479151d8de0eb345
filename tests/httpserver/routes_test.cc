// Routing over real HTTP on 127.0.0.1: parameters, literal segments, the trailing-slash redirect,
// the fallback for any method, the middleware ahead of everything, and the static folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "support/http_serving.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"

namespace tessarune::httpserver {
namespace {

using testing::Serving;

// Starts servers on the loopback address and checks who answers a request: the middleware first,
// then a route, a redirect, and last the fallback, which may serve a folder. Many handlers answer
// through text() with a body that names them and the parameters they got, so the body shows which
// one matched. Ordinary requests use Serving's send(); those whose path must stay unaltered, or
// whose raw bytes matter, go over a RawConnection. The last tests cover failures of listen() and
// two plain functions that need no server.
void text(Context& c, std::string body) {
  c.data(200, "text/plain; charset=utf-8", std::move(body));
}

// One request and the answer it must get. An empty location is checked too: header() gives an
// empty string for an absent header, so an unexpected Location fails the row.
struct RouteCase {
  std::string method;
  std::string target;
  int status;
  std::string body;
  std::string location;  // of a redirect
};

TEST(Routes, MatchParamsLiteralsRedirectsAndFallback) {
  Serving s;
  s.server->handle("GET", "/v2/sessions/:id", [](Context& c) { text(c, "id=" + c.param("id")); });
  s.server->handle("GET", "/v2/sessions/:id/runs/:runId",
                   [](Context& c) { text(c, "id=" + c.param("id") + " run=" + c.param("runId")); });
  // The parameter route is registered first; the literal one still wins for its own path.
  s.server->handle("GET", "/v2/settings/:name", [](Context& c) { text(c, "param " + c.param("name")); });
  s.server->handle("GET", "/v2/settings/item", [](Context& c) { text(c, "literal"); });
  s.server->handle("POST", "/v2/sessions", [](Context& c) { c.data(201, "text/plain", "created"); });
  // Echoes the method and path it was given, so a row also shows that the path arrives with its
  // trailing or doubled slash intact.
  s.server->set_fallback([](Context& c) { text(c, "fallback " + c.method() + " " + c.path()); });
  s.start();

  // Paths are split into segments before escapes are decoded: "a%2Fb" stays one segment and gives
  // the id "a/b", while a redirect keeps it escaped as it was sent. PUT on "/v2/sessions/" isn't
  // redirected, because no PUT route exists for the path without the slash.
  const std::vector<RouteCase> cases = {
      {"GET", "/v2/sessions/abc", 200, "id=abc", ""},
      {"GET", "/v2/sessions/a%2Fb", 200, "id=a/b", ""},
      {"GET", "/v2/sessions/a%20b?x=1", 200, "id=a b", ""},
      {"GET", "/v2/sessions/x/runs/r-1", 200, "id=x run=r-1", ""},
      {"GET", "/v2/settings/item", 200, "literal", ""},
      {"GET", "/v2/settings/other", 200, "param other", ""},
      {"POST", "/v2/sessions", 201, "created", ""},
      // A known path with another method falls to the fallback: no 405.
      {"GET", "/v2/sessions", 200, "fallback GET /v2/sessions", ""},
      {"DELETE", "/v2/sessions", 200, "fallback DELETE /v2/sessions", ""},
      {"OPTIONS", "/v2/sessions/abc", 200, "fallback OPTIONS /v2/sessions/abc", ""},
      // A surplus trailing slash is redirected to the route of the same method, query kept.
      {"POST", "/v2/sessions/", 308, "", "/v2/sessions"},
      {"GET", "/v2/sessions/abc/", 308, "", "/v2/sessions/abc"},
      {"GET", "/v2/sessions/a%2Fb/?x=1", 308, "", "/v2/sessions/a%2Fb?x=1"},
      {"PUT", "/v2/sessions/", 200, "fallback PUT /v2/sessions/", ""},
      {"GET", "/v2/nope/", 200, "fallback GET /v2/nope/", ""},
      // An empty parameter matches nothing.
      {"GET", "/v2/sessions//runs/r", 200, "fallback GET /v2/sessions//runs/r", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    // send() doesn't follow redirects, so a 308 and its Location can be checked here.
    const auto a = s.send(tc.method, tc.target);
    EXPECT_EQ(a.status, tc.status);
    EXPECT_EQ(a.body, tc.body);
    EXPECT_EQ(a.header("Location"), tc.location);
  }
}

TEST(Routes, WithoutFallbackUnmatchedIsNotFound) {
  Serving s;
  s.server->handle("GET", "/a", [](Context& c) { text(c, "a"); });
  s.start();
  EXPECT_EQ(s.send("GET", "/b").status, 404);
  // The path exists for GET alone; another method is answered like an unknown path.
  EXPECT_EQ(s.send("POST", "/a").status, 404);
}

TEST(Routes, MiddlewareRunsFirstInOrderAndAbortEndsTheRequest) {
  Serving s;
  std::atomic<int> handled{0};
  std::vector<std::string> order;
  std::mutex mu;
  // Handlers run on the server's threads, so the list is only touched under the lock, and the
  // counter is atomic.
  const auto note = [&](std::string what) {
    std::lock_guard lock(mu);
    order.push_back(std::move(what));
  };
  s.server->use([&](Context& c) {
    // Noted before the header is checked, so blocked requests appear in the list as well.
    note("first " + c.path());
    if (c.has_header("X-Block")) {
      c.data(403, "text/plain", "blocked");
      // data() alone only sets the answer; abort() is what keeps the second middleware and the
      // route or fallback from running.
      c.abort();
    }
  });
  s.server->use([&](Context& c) { note("second " + c.path()); });
  s.server->handle("POST", "/r", [&](Context& c) {
    ++handled;
    text(c, "route");
  });
  s.server->set_fallback([&](Context& c) {
    ++handled;
    text(c, "fallback");
  });
  s.start();

  EXPECT_EQ(s.send("POST", "/r").body, "route");
  EXPECT_EQ(s.send("GET", "/elsewhere").body, "fallback");
  EXPECT_EQ(handled.load(), 2);
  // Without the header "/r/" would be redirected to "/r"; the 403 shows that middleware comes
  // before the redirect too.
  for (const std::string target : {"/r", "/r/", "/elsewhere"}) {
    const auto a = s.send("POST", target, "", {{"X-Block", "1"}});
    EXPECT_EQ(a.status, 403) << target;
    EXPECT_EQ(a.body, "blocked");
  }
  // Still 2: none of the three blocked requests reached a route or the fallback.
  EXPECT_EQ(handled.load(), 2);
  std::lock_guard lock(mu);
  // Each of the two requests let through leaves two entries, each of the three blocked ones a
  // single entry.
  EXPECT_THAT(order, ::testing::ElementsAre("first /r", "second /r", "first /elsewhere", "second /elsewhere",
                                            "first /r", "first /r/", "first /elsewhere"));
}

TEST(Routes, AThrowingHandlerOrMiddlewareAnswers500WithoutItsText) {
  Serving s;
  s.server->use([](Context& c) {
    // Throws for its own path only, so the requests for "/handler" get past it to the route.
    if (c.path() == "/middleware") throw std::runtime_error("secret detail");
  });
  s.server->handle("GET", "/handler", [](Context&) { throw std::runtime_error("secret detail"); });
  s.start();
  // "/handler" comes up again at the end to show that the server still answers after earlier
  // exceptions.
  for (const std::string target : {"/handler", "/middleware", "/handler"}) {
    ::tessarune::testing::RawConnection conn(s.port());
    ASSERT_TRUE(
        conn.send(::tessarune::testing::raw_request("GET", target, "127.0.0.1", "Connection: close\r\n")));
    const std::string& raw = conn.read_to_end();
    EXPECT_EQ(::tessarune::testing::parse_raw_answer(raw).status, 500) << target;
    // Searches the raw bytes, so the exception's text may not turn up in a header either.
    EXPECT_EQ(raw.find("secret"), std::string::npos) << target;
  }
}

// A folder served as a fallback: its file, else a plain 404.
Handler folder(std::string dir) {
  // The lambda holds its own copy of the path, as it is called long after folder() has returned.
  return [dir = std::move(dir)](Context& c) {
    // False means that no answer was given for this path, so the 404 is left to the caller.
    if (!serve_file_under(c, dir, "index.html"))
      c.data(404, "text/plain; charset=utf-8", "404 page not found");
  };
}

TEST(StaticFolder, ServesFilesInsideOnlyAfterTheRoutes) {
  ::tessarune::testing::TempDir outside;
  outside.write("secret.txt", "secret");
  ::tessarune::testing::TempDir dir;
  dir.write("index.html", "<html>home</html>");
  dir.write("app.js", "console.log(1)");
  dir.write("sub/index.html", "sub home");
  // Shares its path with a route whose body differs, so the answer shows which of the two was
  // used.
  dir.write("routed.txt", "file");
  // A link inside the folder that leads out of it. "/out/secret.txt" has no ".." in it, so
  // checking the path's text alone wouldn't stop it.
  ASSERT_EQ(::symlink(outside.path().c_str(), (dir / "out").c_str()), 0);

  Serving s;
  // Set before the route is registered, yet the route still wins: the fallback's place doesn't
  // depend on the order of these calls.
  s.server->set_fallback(folder(dir.path()));
  s.server->handle("GET", "/routed.txt", [](Context& c) { text(c, "route"); });
  s.start();

  struct Case {
    std::string target;
    int status;
    std::string body;
    std::string type;
  };
  // "/sub" gets the folder's index.html directly, with no redirect to "/sub/".
  const std::vector<Case> cases = {
      {"/", 200, "<html>home</html>", "text/html; charset=utf-8"},
      {"/app.js", 200, "console.log(1)", "text/javascript; charset=utf-8"},
      {"/sub/", 200, "sub home", "text/html; charset=utf-8"},
      {"/sub", 200, "sub home", "text/html; charset=utf-8"},
      {"/routed.txt", 200, "route", "text/plain; charset=utf-8"},
      {"/missing.css", 404, "404 page not found", "text/plain; charset=utf-8"},
      {"/out/secret.txt", 404, "404 page not found", "text/plain; charset=utf-8"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    const auto a = s.send("GET", tc.target);
    EXPECT_EQ(a.status, tc.status);
    EXPECT_EQ(a.body, tc.body);
    EXPECT_EQ(a.header("Content-Type"), tc.type);
  }
  // Paths that climb out, sent as they are (a client library would clean them).
  for (const std::string target :
       {"/../secret.txt", "/%2e%2e/secret.txt", "/sub/../../secret.txt", "/..%2fsecret.txt"}) {
    ::tessarune::testing::RawConnection conn(s.port());
    // The escaped targets decode to the same climb: "%2e%2e" is ".." and "..%2f" is "../".
    ASSERT_TRUE(
        conn.send(::tessarune::testing::raw_request("GET", target, "127.0.0.1", "Connection: close\r\n")));
    const auto a = ::tessarune::testing::parse_raw_answer(conn.read_to_end());
    EXPECT_EQ(a.status, 404) << target;
    EXPECT_EQ(a.body.find("secret"), std::string::npos) << target;
  }
}

TEST(StaticFolder, ASingleRangeGetsThePartAndHeadGetsTheLengthAlone) {
  ::tessarune::testing::TempDir dir;
  dir.write("app.js", "console.log(1)");
  Serving s;
  s.server->set_fallback(folder(dir.path()));
  s.start();
  struct Case {
    std::string method, range;
    int status;
    std::string length, body;
  };
  // The file has 14 bytes, numbered 0 to 13, and both ends of a range count: 0-6 is 7 bytes,
  // "console". "-2" means the last two bytes. Several ranges at once get the whole file with 200,
  // and a start at 14 lies just past the end, hence 416.
  const std::vector<Case> cases = {
      {"GET", "bytes=0-6", 206, "7", "console"},
      {"GET", "bytes=-2", 206, "2", "1)"},
      {"GET", "bytes=0-1,3-4", 200, "14", "console.log(1)"},
      {"GET", "bytes=14-", 416, "0", ""},
      {"HEAD", "", 200, "14", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.range);
    ::tessarune::testing::RawConnection conn(s.port());
    // An empty range sends no Range header at all, as in the HEAD row.
    const std::string range = tc.range.empty() ? "" : "Range: " + tc.range + "\r\n";
    ASSERT_TRUE(conn.send(::tessarune::testing::raw_request(tc.method, "/app.js", "127.0.0.1",
                                                            range + "Connection: close\r\n")));
    const auto a = ::tessarune::testing::parse_raw_answer(conn.read_to_end());
    EXPECT_EQ(a.status, tc.status);
    EXPECT_EQ(a.header("Content-Length"), tc.length);
    EXPECT_EQ(a.body, tc.body);
  }
}

TEST(Listen, FailsOnATakenPortAndABadAddress) {
  Serving first;
  first.start();
  // The first server is still listening, so its port is certain to be taken.
  Server second("127.0.0.1:" + std::to_string(first.port()));
  const auto r = second.listen();
  ASSERT_FALSE(r.has_value());
  // The first letter is left out so that either case of it matches.
  EXPECT_THAT(r.error().message(), ::testing::HasSubstr("ddress already in use"));
  EXPECT_FALSE(second.running());

  // No port at all, a port above 65535, and a name in place of a number.
  for (const std::string addr : {"127.0.0.1", "127.0.0.1:99999", "127.0.0.1:http"}) {
    Server bad(addr);
    EXPECT_FALSE(bad.listen().has_value()) << addr;
  }
}

TEST(SplitHostPort, Forms) {
  struct Case {
    std::string in;
    bool ok;
    std::string host, port;
  };
  // Splitting looks only at the form: an empty host or port is accepted as long as the colon is
  // there. A host with colons of its own needs brackets, so "::1" and "a:b:c" are refused, and
  // nothing may stand between the closing bracket and the port's colon.
  const std::vector<Case> cases = {
      {"127.0.0.1:8080", true, "127.0.0.1", "8080"},
      {"localhost:", true, "localhost", ""},
      {":8080", true, "", "8080"},
      {"[::1]:80", true, "::1", "80"},
      {"[::1]", false, "", ""},
      {"::1", false, "", ""},
      {"localhost", false, "", ""},
      {"[::1]x:80", false, "", ""},
      {"a:b:c", false, "", ""},
  };
  for (const auto& tc : cases) {
    const auto hp = split_host_port(tc.in);
    // An assertion and not an expectation, so hp isn't read below when it unexpectedly holds
    // nothing.
    ASSERT_EQ(hp.has_value(), tc.ok) << tc.in;
    if (!hp) continue;
    EXPECT_EQ(hp->host, tc.host) << tc.in;
    EXPECT_EQ(hp->port, tc.port) << tc.in;
  }
}

TEST(ContentTypeOf, ByExtension) {
  // The case of the extension doesn't matter.
  EXPECT_EQ(content_type_of("a/index.HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(content_type_of("app.css"), "text/css; charset=utf-8");
  EXPECT_EQ(content_type_of("x.svg"), "image/svg+xml");
  EXPECT_EQ(content_type_of("x.png"), "image/png");
  EXPECT_EQ(content_type_of("x.json"), "application/json");
  EXPECT_EQ(content_type_of("x.unknown"), "application/octet-stream");
  // The dot belongs to the directory, so the file has no extension and gets the same type as an
  // unknown one.
  EXPECT_EQ(content_type_of("dir.d/noext"), "application/octet-stream");
}

}  // namespace
}  // namespace tessarune::httpserver
