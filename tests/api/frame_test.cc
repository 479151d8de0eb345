// The frame over real HTTP: the front-end fallback, the static folder, the trailing-slash
// redirect, the body limits, the health answer and Spin on a taken port.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api_server.h"
#include "base/path.h"
#include "spec/config.h"
#include "support/temp_dir.h"

namespace tessarune::api {
namespace {

using testing::ApiServer;

// Compared as a whole string, so the order of the keys and the spacing are fixed along with the
// values.
constexpr std::string_view kNotFound = R"({"error":"no such endpoint","code":"not_found","retryable":false})";

// Paths are kept without a leading slash. The etc/passwd entry is bait: if a request that climbs
// out were merely cleaned and looked up, it would find this file, and the cases that expect the
// application page would fail.
std::shared_ptr<webui::MemoryFS> front_end() {
  return std::make_shared<webui::MemoryFS>(std::map<std::string, std::string, std::less<>>{
      {"index.html", "<html>app</html>"},
      {"assets/app.js", "let a = 1;"},
      {"assets/style.css", "p{}"},
      {"icon.svg", "<svg/>"},
      {"logo.png", "\x89PNG"},
      {"data.json", "{}"},
      {"blob.bin", "??"},
      {"etc/passwd", "root:x:0:0"},
  });
}

TEST(Fallback, AssetsJSONNotFoundAndTheApplication) {
  ApiServer s([](Server& api, httpserver::Server&) {
    api.SetGuard(Guard(true));
    ASSERT_TRUE(api.SetEmbeddedFrontend(front_end(), "").has_value());
  });
  struct Case {
    std::string method, target;
    int status;
    std::string type, body;
    bool deny_frames;
  };
  const std::string app = "<html>app</html>";
  const std::string html = "text/html; charset=utf-8", json = "application/json; charset=utf-8";
  // The first group is served by name with a type per extension. The API's own prefixes answer the
  // JSON 404, with or without /v2 in front and also for a known path with the wrong method. The
  // rest gets index.html with status 200, even /missing.js, so the application can do its own
  // routing. Prefixes match whole segments: /v2 is reserved, /v2x is not.
  const std::vector<Case> cases = {
      {"GET", "/assets/app.js", 200, "text/javascript; charset=utf-8", "let a = 1;", false},
      {"GET", "/assets/style.css", 200, "text/css; charset=utf-8", "p{}", false},
      {"GET", "/icon.svg", 200, "image/svg+xml", "<svg/>", false},
      {"GET", "/logo.png", 200, "image/png", "\x89PNG", false},
      {"GET", "/data.json", 200, "application/json", "{}", false},
      {"GET", "/blob.bin", 200, "application/octet-stream", "??", false},
      // Asked for by name, the page is still no page another site may frame.
      {"GET", "/index.html", 200, html, app, true},
      {"POST", "/assets/app.js", 200, "text/javascript; charset=utf-8", "let a = 1;", false},
      {"GET", "/v2/nope", 404, json, std::string(kNotFound), false},
      {"GET", "/v2", 404, json, std::string(kNotFound), false},
      {"GET", "/sessions/abc", 404, json, std::string(kNotFound), false},
      {"GET", "/health", 404, json, std::string(kNotFound), false},
      {"GET", "/agents", 404, json, std::string(kNotFound), false},
      {"DELETE", "/runtime/x", 404, json, std::string(kNotFound), false},
      {"GET", "/v2/run", 404, json, std::string(kNotFound), false},
      {"POST", "/v2/health", 404, json, std::string(kNotFound), false},
      {"GET", "/v2x", 200, html, app, true},
      {"GET", "/settings/agents", 200, html, app, true},
      {"GET", "/", 200, html, app, true},
      {"GET", "/assets/", 200, html, app, true},
      {"GET", "/missing.js", 200, html, app, true},
      // Paths that climb out are never served, whatever the file system holds.
      {"GET", "/../etc/passwd", 200, html, app, true},
      {"GET", "/%2e%2e/etc/passwd", 200, html, app, true},
      {"GET", "/assets/../../etc/passwd", 200, html, app, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    // The target goes out as written, so the dots and escapes in the climbing paths reach the
    // server instead of being resolved on the way.
    const auto a = s.raw(tc.method, tc.target, s.host());
    EXPECT_EQ(a.status, tc.status);
    EXPECT_EQ(a.header("Content-Type"), tc.type);
    EXPECT_EQ(a.body, tc.body);
    // The framing headers follow the content, not the path: wherever the page is the answer they
    // are present, and scripts, pictures and JSON go without.
    EXPECT_EQ(a.header("X-Frame-Options"), tc.deny_frames ? "DENY" : "");
    EXPECT_EQ(a.header("Content-Security-Policy"), tc.deny_frames ? "frame-ancestors 'none'" : "");
  }
}

TEST(Fallback, APrefixIsCutFromThePath) {
  // The handler is called directly, without a server. With /ui cut off, /ui/assets/app.js is
  // looked up as assets/app.js; uncut, it would match no file and fall back to the page.
  auto handler = webui::Handler(front_end(), "/ui");
  ASSERT_TRUE(handler.has_value());
  httpserver::Context c({.method = "GET", .path = "/ui/assets/app.js"}, Context());
  (*handler)(c);
  EXPECT_EQ(c.answer_body(), "let a = 1;");
}

TEST(Fallback, AFrontEndWithoutIndexIsRefused) {
  auto empty =
      std::make_shared<webui::MemoryFS>(std::map<std::string, std::string, std::less<>>{{"a.js", ""}});
  EXPECT_FALSE(webui::Available(*empty));
  EXPECT_TRUE(webui::Available(*front_end()));
  auto api =
      Server::New(nullptr, nullptr, std::make_shared<httpserver::Server>("127.0.0.1:0"), logging::Logger());
  // A front end without its page is reported as an error when it is set, so the caller learns of
  // it before any request. The server here is never started.
  const auto r = api->SetEmbeddedFrontend(empty, "");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), ::testing::HasSubstr("index.html"));
}

TEST(Fallback, WithoutAFrontEndTheServersOwnNotFoundApplies) {
  ApiServer s;
  const auto a = s.raw("GET", "/v2/nope", s.host());
  EXPECT_EQ(a.status, 404);
  // The JSON body belongs to the front-end fallback, so without one an unknown path is still a 404
  // but with a different body.
  EXPECT_NE(a.body, kNotFound);
}

TEST(StaticDir, ServedAtTheRootWhenNoFrontEndIsEmbedded) {
  ::tessarune::testing::TempDir dir;
  dir.write("index.html", "from disk");
  dir.write("app.js", "js");
  {
    // The static folder covers the root, yet /v2/health still answers: the API's routes come
    // before the files.
    ApiServer s([&](Server& api, httpserver::Server&) { api.SetStaticDir(dir.path()); });
    EXPECT_EQ(s.raw("GET", "/", s.host()).body, "from disk");
    EXPECT_EQ(s.raw("GET", "/app.js", s.host()).body, "js");
    EXPECT_EQ(s.raw("GET", "/v2/health", s.host()).status, 200);
  }
  ApiServer both([&](Server& api, httpserver::Server&) {
    api.SetStaticDir(dir.path());
    ASSERT_TRUE(api.SetEmbeddedFrontend(front_end(), "").has_value());
  });
  // With both set, the embedded front end wins, although the folder was given first and has an
  // index.html too.
  EXPECT_EQ(both.raw("GET", "/", both.host()).body, "<html>app</html>");
}

TEST(StaticDir, FilesCarryTheirCacheAndHtmlItsFramingHeaders) {
  ::tessarune::testing::TempDir dir, outside;
  dir.write("index.html", "<p>home</p>");
  dir.write("docs/index.html", "<p>docs</p>");
  dir.write("page.htm", "<p>page</p>");
  dir.write("app.js", "js");
  // The secret lies outside the served folder, which holds a link to it. A server that followed
  // the link, or the climbing path tried further down, would send the text the last check looks
  // for.
  outside.write("secret.txt", "not served");
  ASSERT_EQ(::symlink((outside / "secret.txt").c_str(), (dir / "secret.txt").c_str()), 0);
  ApiServer s([&](Server& api, httpserver::Server&) { api.SetStaticDir(dir.path()); });
  struct Case {
    std::string method, target;
    int status;
    std::string body;
    bool html;
  };
  for (const Case& c : std::vector<Case>{
           {"GET", "/", 200, "<p>home</p>", true},
           {"GET", "/index.html", 200, "<p>home</p>", true},
           {"GET", "/docs/", 200, "<p>docs</p>", true},
           {"GET", "/page.htm", 200, "<p>page</p>", true},
           {"GET", "/app.js", 200, "js", false},
           {"HEAD", "/app.js", 200, "", false},
       }) {
    SCOPED_TRACE(c.method + " " + c.target);
    const auto a = s.raw(c.method, c.target, s.host());
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    // Files of the folder all carry this short cache time, whatever their type; the framing
    // headers go only with HTML, for .htm as well as .html and for a folder's index.
    EXPECT_EQ(a.header("Cache-Control"), "max-age=1");
    EXPECT_EQ(a.header("X-Frame-Options"), c.html ? "DENY" : "");
    EXPECT_EQ(a.header("Content-Security-Policy"), c.html ? "frame-ancestors 'none'" : "");
  }
  // Only files inside the folder, and only to GET and HEAD.
  for (const Case& c :
       std::vector<Case>{{"GET", "/missing.js", 404, "", false},
                         {"GET", "/secret.txt", 404, "", false},
                         {"GET", "/../" + path::base(outside.path()) + "/secret.txt", 404, "", false},
                         {"GET", "/index.html%00.js", 404, "", false},
                         {"POST", "/app.js", 404, "", false}}) {
    const auto a = s.raw(c.method, c.target, s.host());
    EXPECT_EQ(a.status, 404) << c.method << " " << c.target;
    // The body is checked besides the status, since a 404 that still carried the file's text would
    // give it away just the same.
    EXPECT_THAT(a.body, ::testing::Not(::testing::HasSubstr("not served"))) << c.target;
  }
  // A file of the folder is a file answer: one range is its part, with the folder's headers.
  const auto part = s.raw("GET", "/index.html", s.host(), "Range: bytes=3-6\r\n");
  // Both ends of a range count, so bytes 3 to 6 of the 11 in <p>home</p> skip the three of the
  // opening tag and take the four of home.
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "home");
  EXPECT_EQ(part.header("Content-Range"), "bytes 3-6/11");
  EXPECT_EQ(part.header("Cache-Control"), "max-age=1");
  EXPECT_EQ(part.header("X-Frame-Options"), "DENY");
}

TEST(Routing, ASurplusTrailingSlashIsRedirected) {
  ApiServer s([](Server& api, httpserver::Server&) {
    ASSERT_TRUE(api.SetEmbeddedFrontend(front_end(), "").has_value());
  });
  // A front end is set that could answer any path, so the redirect has to come before the
  // fallback. The status 308 tells the client to keep its method and body, and the query moves
  // along to the new address.
  const auto a = s.raw("GET", "/v2/health/?probe=1", s.host());
  EXPECT_EQ(a.status, 308);
  EXPECT_EQ(a.header("Location"), "/v2/health?probe=1");
}

TEST(BodyLimits, OversizedBodiesAreRefusedBeforeAnyHandler) {
  // Atomic because the handler runs on the server's side while the test reads the count from its
  // own thread.
  std::atomic<int> handled{0};
  ApiServer s([&](Server& api, httpserver::Server& engine) {
    ASSERT_TRUE(api.SetEmbeddedFrontend(front_end(), "").has_value());
    // The upload route's limits, as the route table gives them to its upload row.
    engine.handle(
        "POST", "/v2/sessions/:id/files", [&](httpserver::Context& c) { ++handled, c.data(201, "", ""); },
        api.bodyLimits(Server::Body::upload));
  });
  struct Case {
    std::string target;
    size_t length;
    std::string code;
  };
  // The first length is over the general limit and the second over the upload limit. The same 17
  // MiB refused for /v2/nope is accepted by the upload route at the end, so the two limits really
  // differ, and each has its own code.
  for (const Case& tc : {Case{"/v2/nope", (size_t{17} << 20), "invalid_body"},
                         Case{"/v2/sessions/abc/files", (size_t{300} << 20), "file_too_large"}}) {
    SCOPED_TRACE(tc.target);
    ::tessarune::testing::RawConnection conn(s.port());
    // The head alone: the answer comes without a byte of the body.
    ASSERT_TRUE(conn.send(
        "POST " + tc.target + " HTTP/1.1\r\nHost: " + s.host() +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(tc.length) + "\r\n\r\n"));
    // The answer is read up to the end of its JSON instead of until the connection closes, so the
    // test does not depend on the server hanging up.
    conn.read_until(R"("retryable":false})");
    const auto a = ::tessarune::testing::parse_raw_answer(conn.received());
    EXPECT_EQ(a.status, 413);
    const auto body = json::parse(a.body).value();
    EXPECT_EQ(body["code"], tc.code);
  }
  // Within the limits both are read and handled.
  EXPECT_EQ(s.raw("POST", "/v2/sessions/abc/files", s.host(), "", std::string(size_t{17} << 20, 'x')).status,
            201);
  // Only the accepted upload was counted, so the refused one never reached the handler.
  EXPECT_EQ(handled.load(), 1);
}

TEST(Health, WithoutAConfigurationAndWithOne) {
  // Declared before the servers because one of them captures it by reference and must not outlive
  // it. The source is asked again on later requests, so assigning a new value here changes the
  // next answer without a restart.
  spec::ConfigPtr loaded;
  ApiServer bare;
  ApiServer none(
      [](Server& api, httpserver::Server&) { api.SetConfigSource([] { return spec::ConfigPtr(); }); });
  ApiServer with([&](Server& api, httpserver::Server&) { api.SetConfigSource([&] { return loaded; }); });

  const Time before = Time::now();
  // One server has no source at all and the other has one that returns null; both must give the
  // same short answer.
  for (const ApiServer* s : {&bare, &none}) {
    const auto a = s->raw("GET", "/v2/health", s->host());
    EXPECT_EQ(a.status, 200);
    // The ordered parse keeps the keys as they were sent, so the check below covers their order
    // and also that configVersion and deferred are absent.
    const auto body = json::parse_ordered(a.body).value();
    std::vector<std::string> keys;
    for (const auto& [k, v] : body.items()) keys.push_back(k);
    EXPECT_THAT(keys, ::testing::ElementsAre("status", "startedAt", "uptimeSecs"));
    EXPECT_EQ(body["status"], "ok");
    const Time started = Time::parse_rfc3339(body["startedAt"].get<std::string>()).value();
    // Both servers were up before the time was noted, so their start cannot be later than it.
    EXPECT_LE(started, before);
    EXPECT_THAT(body["startedAt"].get<std::string>(), ::testing::EndsWith("Z"));
    EXPECT_GE(body["uptimeSecs"].get<int64_t>(), 0);
    // The clock is read after the answer came, so its distance from the start, cut to whole
    // seconds, is an upper bound for the uptime reported.
    EXPECT_LE(body["uptimeSecs"].get<int64_t>(), Time::now().since(started).count() / 1'000'000'000);
  }

  auto cfg = std::make_shared<spec::Config>();
  cfg->Version = "abc123";
  loaded = cfg;
  auto body = json::parse(with.raw("GET", "/v2/health", with.host()).body).value();
  EXPECT_EQ(body["configVersion"], "abc123");
  // With a configuration that has no notices the key is present as an empty array, unlike the
  // answers above, where it is missing.
  EXPECT_EQ(body["deferred"], json::Json::array());

  // A new object replaces the old one instead of changing it, as the server may share the one it
  // was given.
  auto noted = std::make_shared<spec::Config>();
  noted->Version = "v2";
  noted->add_notice({"llm/x.yaml", "a note"});
  noted->add_notice({"", "plain"});
  loaded = noted;
  body = json::parse(with.raw("GET", "/v2/health", with.host()).body).value();
  // A notice with a source is written as source, colon and text; one with an empty source is the
  // text alone, without a leading colon.
  EXPECT_EQ(body["deferred"], (json::Json{"llm/x.yaml: a note", "plain"}));
}

TEST(Spin, FailsOnATakenPort) {
  ApiServer first;
  auto api =
      Server::New(nullptr, nullptr, std::make_shared<httpserver::Server>(first.host()), logging::Logger());
  // first.host() names the address and port already being listened on. Spin has to return with the
  // error, where a successful start would go on to serve.
  const auto r = api->Spin();
  ASSERT_FALSE(r.has_value());
  // The first letter is left out so that the message matches whether or not it is capitalised.
  EXPECT_THAT(r.error().message(), ::testing::HasSubstr("ddress already in use"));
  EXPECT_FALSE(api->Running());
}

}  // namespace
}  // namespace tessarune::api
