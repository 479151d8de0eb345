/*
 * Drives the release client against a local scripted HTTP server and checks both the result and
 * the requests made on the way. The client asks the API for the latest release. When the API
 * refuses because of a rate limit, it asks the web page, takes the tag from the redirect and asks
 * the API for that tag. The fixture puts both hosts on one server under different path prefixes,
 * so the recorded paths show which route was taken. Two tests at the end work without the fixture,
 * for a closed port and for the building of URLs.
 */
#include <gtest/gtest.h>

#include "desktop/release/release.h"
#include "support/scripted_http.h"

namespace tessarune::desktop::release {
namespace {

using testing::ScriptedHttp;

// The prefixes /api and /web stand for the two hosts, so one list of requests shows the order
// across both.
constexpr const char* kLatest = "/api/repos/tessarune/tessarune/releases/latest";
constexpr const char* kTagV031 = "/api/repos/tessarune/tessarune/releases/tags/v0.3.1";
constexpr const char* kPage = "/web/tessarune/tessarune/releases/latest";

// One asset has no size and the other has one, so a missing size must not spoil the reading. The
// name differs from the tag, so mixing up the two would show.
const char* kReleaseV031 = R"({"tag_name": "v0.3.1", "name": "ignored", "assets": [
  {"name": "tessarune_v0.3.1_linux_amd64.tar.gz", "browser_download_url": "https://example.invalid/a"},
  {"name": "checksums.txt", "browser_download_url": "https://example.invalid/c", "size": 3}]})";

class ReleaseClient : public ::testing::Test {
 protected:
  // Builds a client on the scripted server. The proxy is switched off so that requests go straight
  // to the local address. The web base ends in a slash and kPage has just one at that place, so
  // the client must not double it.
  Client client() const {
    return Client{
        .HTTP = {.transport =
                     httpclient::curl_transport(httpclient::Proxy{.mode = httpclient::Proxy::Mode::none}),
                 .timeout = std::chrono::seconds(30)},
        .APIHost = feed.url("/api"),
        .WebHost = feed.url("/web/"),
    };
  }
  // The web page redirects to the release page of a tag.
  void page_redirects_to(const std::string& target, int status = 302) {
    feed.redirect(kPage, status, feed.url("/web/tessarune/tessarune/releases/tag/") + target);
  }

  // The test framework creates a new fixture object for each test, so answers and recorded
  // requests do not carry over from one to the next.
  ScriptedHttp feed;
};

TEST_F(ReleaseClient, LatestReadsTheTagAndTheAssetsInOrder) {
  feed.answer(kLatest, {.body = kReleaseV031});
  auto rel = client().Latest(Context());
  ASSERT_TRUE(rel) << rel.error().message();
  EXPECT_EQ(rel->Tag, "v0.3.1");
  ASSERT_EQ(rel->Assets.size(), 2u);
  EXPECT_EQ(rel->Assets[0].Name, "tessarune_v0.3.1_linux_amd64.tar.gz");
  EXPECT_EQ(rel->Assets[0].URL, "https://example.invalid/a");
  EXPECT_EQ(rel->Assets[1].Name, "checksums.txt");
  const auto seen = feed.seen();
  // A single request: a good answer from the API makes the web page unnecessary.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, kLatest);
  EXPECT_EQ(seen[0].user_agent, "tessarune-desktop");
  EXPECT_EQ(seen[0].accept, "application/vnd.github+json");
}

TEST_F(ReleaseClient, RateLimitedAPIFallsBackToTheLatestReleasePage) {
  struct Case {
    int status;
    const char* body;
    int redirect;
  };
  // Both statuses can mean a rate limit, and the words in the body decide, whatever their case.
  // The two rows also cover both redirect codes that are accepted.
  const Case cases[] = {
      {403, R"({"message": "API rate limit exceeded for 127.0.0.1."})", 302},
      {429, "Secondary RATE Limit hit", 301},
  };
  for (const Case& c : cases) {
    feed.answer(kLatest, {.status = c.status, .body = c.body});
    feed.answer(kTagV031, {.body = kReleaseV031});
    page_redirects_to("v0.3.1", c.redirect);
    // The server keeps recording across the rows, so each row counts from here: the first covers
    // requests 0 to 2, the second 3 to 5.
    const size_t before = feed.seen().size();
    auto rel = client().Latest(Context());
    ASSERT_TRUE(rel) << rel.error().message();
    EXPECT_EQ(rel->Tag, "v0.3.1");
    const auto seen = feed.seen();
    ASSERT_EQ(seen.size(), before + 3) << c.status;
    EXPECT_EQ(seen[before].path, kLatest);
    EXPECT_EQ(seen[before + 1].path, kPage);
    EXPECT_EQ(seen[before + 1].user_agent, "tessarune-desktop");
    // The API's media type belongs to the API requests; the page must not be asked with it.
    EXPECT_NE(seen[before + 1].accept, "application/vnd.github+json");
    EXPECT_EQ(seen[before + 2].path, kTagV031);
  }
}

TEST_F(ReleaseClient, OtherFailuresAreReturnedWithoutAskingThePage) {
  struct Case {
    int status;
    std::string body;
    std::string text;
  };
  // A fallback needs both the status and the words: 403 and 429 without them fail, and so does 500
  // with them. The body is trimmed before it joins the message, and when nothing is left, as for
  // 502, the colon goes too.
  const Case cases[] = {
      {403, "  forbidden\n", "release: GitHub answered 403: forbidden"},
      {429, "slow down", "release: GitHub answered 429: slow down"},
      {500, "rate limit exceeded", "release: GitHub answered 500: rate limit exceeded"},
      {502, " \n", "release: GitHub answered 502"},
      {404, R"({"message":"Not Found"})", R"(release: GitHub answered 404: {"message":"Not Found"})"},
  };
  for (const Case& c : cases) {
    feed.answer(kLatest, {.status = c.status, .body = c.body});
    auto rel = client().Latest(Context());
    ASSERT_FALSE(rel) << c.status;
    EXPECT_EQ(rel.error().message(), c.text);
    // The error keeps its type, so a caller can read the status code without parsing the text.
    const auto* status = as<StatusError>(rel.error());
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->code, c.status);
  }
  // Checked once for all rows: neither the page nor a tag was asked for.
  for (const auto& path : feed.paths()) EXPECT_EQ(path, kLatest);
}

TEST_F(ReleaseClient, AnswersThatAreNotAUsableRelease) {
  const std::string url = feed.url(kLatest);
  struct Case {
    std::string body;
    std::string text;  // the whole text, or its start when prefix is set
    bool prefix = false;
  };
  // A missing tag, an empty one and a bare null all count as no tag, while a tag that is present
  // but could climb out of a path is named in the error. The rows with prefix set end in a reason
  // from the parser, whose wording is not pinned.
  const Case cases[] = {
      {R"({"name": "v0.3.1", "assets": []})", "release: the release at " + url + " has no tag"},
      {R"({"tag_name": ""})", "release: the release at " + url + " has no tag"},
      {"null", "release: the release at " + url + " has no tag"},
      {R"({"tag_name": "../x"})", R"(release: the release tag "../x" is not usable)"},
      {R"({"tag_name": 7})", "release: read the answer from " + url + ": ", true},
      {R"({"tag_name": "v1", "assets": {}})", "release: read the answer from " + url + ": ", true},
      {"<html>", "release: read the answer from " + url + ": ", true},
  };
  for (const Case& c : cases) {
    feed.answer(kLatest, {.body = c.body});
    auto rel = client().Latest(Context());
    ASSERT_FALSE(rel) << c.body;
    if (c.prefix) {
      EXPECT_TRUE(rel.error().message().starts_with(c.text)) << rel.error().message();
    } else {
      EXPECT_EQ(rel.error().message(), c.text);
    }
  }
}

TEST_F(ReleaseClient, AnAnswerIsReadUpToOneMebibyte) {
  // The server sends 3 MiB, which is 3145728 bytes, and the error keeps the first 1048576. The
  // excess is cut off; it does not turn the status error into another one.
  feed.answer(kLatest, {.status = 500, .body = std::string(3 << 20, 'x')});
  auto rel = client().Latest(Context());
  ASSERT_FALSE(rel);
  const auto* status = as<StatusError>(rel.error());
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->body.size(), size_t{1} << 20);
}

TEST_F(ReleaseClient, TheTagFromTheRedirect) {
  // These two answers serve all rows; the page's answer is the one that changes.
  feed.answer(kLatest, {.status = 403, .body = "API rate limit exceeded"});
  feed.answer(kTagV031, {.body = kReleaseV031});
  struct Case {
    std::string location;  // "" for no Location header
    std::string want;      // the tag, or the error text
    bool ok;
  };
  const std::string tag_page = feed.url("/web/tessarune/tessarune/releases/tag/");
  // The tag is what follows the last "/releases/tag/", less one trailing slash. "v0.3.1/"
  // therefore gives v0.3.1, but "v0.3.1//" and "a/b" still hold a slash and name no release.
  // Escapes and queries are not interpreted: "v1%2F.." and "v1?x=y" are refused as they stand. A
  // location without a host works as well.
  const Case cases[] = {
      {tag_page + "v0.3.1", "v0.3.1", true},
      {tag_page + "v0.3.1/", "v0.3.1", true},
      {"/web/releases/tag/other/releases/tag/v0.3.1", "v0.3.1", true},
      {tag_page, "release: the latest release page did not say which release it is", false},
      {tag_page + "v0.3.1//", "release: the latest release page did not say which release it is", false},
      {tag_page + "a/b", "release: the latest release page did not say which release it is", false},
      {feed.url("/web/tessarune/tessarune/releases"),
       "release: the latest release page did not say which release it is", false},
      {"", "release: the latest release page did not say which release it is", false},
      {tag_page + "..", R"(release: the release tag ".." is not usable)", false},
      {tag_page + "v1%2F..", R"(release: the release tag "v1%2F.." is not usable)", false},
      {tag_page + "v1?x=y", R"(release: the release tag "v1?x=y" is not usable)", false},
  };
  for (const Case& c : cases) {
    // An empty location means a 302 without the header, which the plain answer gives and the
    // redirect helper would not.
    if (c.location.empty()) {
      feed.answer(kPage, {.status = 302});
    } else {
      feed.redirect(kPage, 302, c.location);
    }
    // A refused row adds two requests, to the API and to the page. A third would mean that an
    // unusable tag had been put into a request path.
    const size_t before = feed.seen().size();
    auto rel = client().Latest(Context());
    if (c.ok) {
      ASSERT_TRUE(rel) << c.location << ": " << rel.error().message();
      EXPECT_EQ(rel->Tag, c.want);
    } else {
      ASSERT_FALSE(rel) << c.location;
      EXPECT_EQ(rel.error().message(), c.want);
      // No tag was asked for.
      EXPECT_EQ(feed.seen().size(), before + 2) << c.location;
    }
  }
}

TEST_F(ReleaseClient, ThePageMustRedirect) {
  feed.answer(kLatest, {.status = 429, .body = "rate limit"});
  // A 200 carries no location to take a tag from, so the status itself becomes the error.
  feed.answer(kPage, {.status = 200, .body = "<html>", .content_type = "text/html"});
  auto rel = client().Latest(Context());
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().message(), "release: the latest release page answered 200 OK");
  // A redirect other than 301 and 302 is not read for a tag either.
  feed.redirect(kPage, 307, feed.url("/web/tessarune/tessarune/releases/tag/v0.3.1"));
  rel = client().Latest(Context());
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().message(), "release: the latest release page answered 307 Temporary Redirect");
}

TEST_F(ReleaseClient, ByTagAsksForThatTagAndRefusesAnUnusableOneBeforeAsking) {
  feed.answer(kTagV031, {.body = kReleaseV031});
  auto rel = client().ByTag(Context(), "v0.3.1");
  ASSERT_TRUE(rel) << rel.error().message();
  EXPECT_EQ(rel->Tag, "v0.3.1");
  // Each of these would alter the request path if it were put there: two climb upwards and the
  // empty one leaves nothing after the last slash.
  for (const char* tag : {"../x", "v1/../../x", ""}) {
    auto bad = client().ByTag(Context(), tag);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), fmt::format("release: the release tag \"{}\" is not usable", tag));
  }
  // The list holds the request for the good tag alone, so the three others were refused before
  // anything was sent.
  EXPECT_EQ(feed.paths(), std::vector<std::string>{kTagV031});
}

TEST(Client, FailuresToAsk) {
  // A port nothing listens on: take one from a server that is gone.
  std::string closed;
  {
    ScriptedHttp gone;
    // The address is copied out before the scope ends and the server goes away with its port.
    closed = gone.url();
  }
  Client c{.HTTP = {.transport =
                        httpclient::curl_transport(httpclient::Proxy{.mode = httpclient::Proxy::Mode::none})},
           .APIHost = closed + "/api",
           .WebHost = closed + "/web"};
  // The error names the full address asked for, which tells a failure to connect from an answer
  // with a bad status.
  auto rel = c.Latest(Context());
  ASSERT_FALSE(rel);
  EXPECT_TRUE(rel.error().message().starts_with("release: ask GitHub about " + closed +
                                                "/api/repos/tessarune/tessarune/releases/latest: "))
      << rel.error().message();
  // Without a scheme this is no address at all, so the failure comes from building the request and
  // has a different text from the failed connection above.
  c.APIHost = "no scheme";
  rel = c.ByTag(Context(), "v1");
  ASSERT_FALSE(rel);
  EXPECT_TRUE(rel.error().message().starts_with("release: build the request: ")) << rel.error().message();
}

TEST(Client, BasesAndDownloadURLs) {
  const Client defaults = New();
  EXPECT_EQ(defaults.HTTP.timeout, std::chrono::seconds(30));
  EXPECT_EQ(defaults.api(), kDefaultAPIBase);
  EXPECT_EQ(defaults.DownloadURL("v0.3.1", "checksums.txt"),
            "https://github.com/tessarune/tessarune/releases/download/v0.3.1/checksums.txt");
  // One trailing slash is removed from a base and no more: "/api/" becomes "/api", while the web
  // base that ends in two keeps one, and the path adds its own, hence the double slash in the
  // download address.
  const Client own{.APIHost = "http://127.0.0.1:9/api/", .WebHost = "http://127.0.0.1:9//"};
  EXPECT_EQ(own.api(), "http://127.0.0.1:9/api");
  EXPECT_EQ(own.DownloadURL("v1", "a.zip"),
            "http://127.0.0.1:9//tessarune/tessarune/releases/download/v1/a.zip");
}

}  // namespace
}  // namespace tessarune::desktop::release
