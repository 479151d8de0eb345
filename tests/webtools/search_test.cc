// The DuckDuckGo and Wikipedia tools against fakes of their pages on 127.0.0.1. The DuckDuckGo
// page below follows the markup of the real results page as far as the reader relies on it.
#include <gtest/gtest.h>

#include "httpclient/url.h"
#include "support/fake_openai.h"
#include "webtools/duckduckgo.h"
#include "webtools/fixture.h"
#include "webtools/html.h"
#include "webtools/wikipedia.h"

namespace tessarune::webtools {
namespace {

using nlohmann::json;
using tessarune::testing::body_reply;
using tessarune::testing::FakeOpenAI;
using testing::call;
using testing::localClient;

// Six link titles are in this page and only three are results. One sits in a script, one in a
// comment and one in an advert block. The results differ on purpose: the first has a redirect link
// and entities, the second a plain link and a snippet in a div, the third no snippet.
constexpr const char* kResultsPage = R"html(<!DOCTYPE html>
<html><head>
<script>var decoy = '<a class="result__a" href="https://decoy.test/">decoy</a>';</script>
<style>.result__a { color: red }</style>
</head><body>
<div id="links" class="results">
  <div class="result results_links results_links_deep result--ad ">
    <h2 class="result__title"><a rel="nofollow" class="result__a"
        href="https://duckduckgo.com/y.js?ad_domain=shop.test&amp;u3=x">Buy now</a></h2>
    <a class="result__snippet" href="https://duckduckgo.com/y.js?x">An advert</a>
  </div>
  <div class="result results_links results_links_deep web-result ">
    <h2 class="result__title">
      <a rel="nofollow" class="result__a" href="//duckduckgo.com/l/?uddg=https%3A%2F%2Fwww.example.org%2Fa%3Fx%3D1%26y%3D2&amp;rut=abc">Example &amp; <b>Co</b></a>
    </h2>
    <div class="result__extras__url"><a class="result__url" href="//duckduckgo.com/l/?uddg=x">www.example.org</a></div>
    <a class="result__snippet" href="//duckduckgo.com/l/?uddg=x">The <b>example</b> page&#39;s
       text &#x263A;&nbsp;here</a>
  </div>
  <!-- <a class="result__a" href="https://commented.test/">commented out</a> -->
  <div class="result results_links web-result">
    <h2 class="result__title"><a class="result__a" href="https://second.test/page">Second</a></h2>
    <div class="result__snippet">Second <span>snippet</span></div>
  </div>
  <div class="result results_links web-result">
    <h2 class="result__title"><a class="result__a" href="https://third.test/">Third</a></h2>
  </div>
</div></body></html>)html";

TEST(DuckDuckGoPage, ReadsTitlesLinksAndSnippetsAndSkipsAdsAndScripts) {
  // The limit of 10 is above what the page has, so the count of 3 shows what was skipped and not
  // where reading stopped.
  const auto results = ParseDuckDuckGoResults(kResultsPage, 10);
  ASSERT_EQ(results.size(), 3u);
  // The tag inside the title is dropped and its text kept, and &amp;amp; is decoded.
  EXPECT_EQ(results[0].title, "Example & Co");
  // The href is a redirect link. The real address is its uddg parameter with the percent encoding
  // removed, and the rut parameter after it is not part of the result.
  EXPECT_EQ(results[0].url, "https://www.example.org/a?x=1&y=2");
  // The line break and indentation in the source, and the non-breaking space before "here", all
  // become single spaces.
  EXPECT_EQ(results[0].snippet, "The example page's text \u263A here");
  EXPECT_EQ(results[1].title, "Second");
  EXPECT_EQ(results[1].url, "https://second.test/page");
  EXPECT_EQ(results[1].snippet, "Second snippet");
  EXPECT_EQ(results[2].title, "Third");
  // A result without a snippet is kept with an empty one, and must not take the snippet of another
  // result.
  EXPECT_EQ(results[2].snippet, "");

  // The limit cuts the list: two of the three results are returned.
  EXPECT_EQ(ParseDuckDuckGoResults(kResultsPage, 2).size(), 2u);
}

TEST(DuckDuckGoPage, ToleratesTheLightPageAndPagesItDoesNotKnow) {
  // The light page uses other class names, single quotes and a table, and breaks the title over
  // two lines.
  const char* lite = R"(<table><tr><td><a rel="nofollow" href="https://lite.test/" class='result-link'>Lite
      title</a></td></tr><tr><td class='result-snippet'>Lite &lt;snippet&gt;</td></tr></table>)";
  const auto results = ParseDuckDuckGoResults(lite, 5);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].title, "Lite title");
  // Entities are decoded after the tags are taken out, so the decoded "<snippet>" stays as text.
  EXPECT_EQ(results[0].snippet, "Lite <snippet>");
  // An empty page, a page without results, a tag cut off in the middle, a snippet with no title
  // before it, and plain noise all give an empty list.
  for (const char* page : {"", "<html><body>No results.</body></html>", "<a class=\"result__a\" href=",
                           "<div class='result__snippet'>orphan</div>", "<<<>>> &#xzz; &#99999999;"}) {
    EXPECT_TRUE(ParseDuckDuckGoResults(page, 5).empty()) << page;
  }
  // Zero and the surrogate D800 are not valid characters, so both become U+FFFD. An unknown name,
  // and an entity without its semicolon, stay as they were written.
  EXPECT_EQ(html::decode_entities("&#0;&#xD800;&bogus;&amp"), "\uFFFD\uFFFD&bogus;&amp");
}

TEST(DuckDuckGoTool, PostsTheQueryInItsRegionAndAnswersWithJson) {
  FakeOpenAI server;
  server.push(body_reply(200, kResultsPage, "text/html"));
  // A 202 is in the success range but brings no results, so the tool has to report it as a failure
  // and not as an empty search.
  server.push(body_reply(202, "<html>anomaly</html>", "text/html"));
  // max_results of 1 leaves only the first of the three results on the page.
  auto tool = NewDuckDuckGoSearch(
      {.client = localClient(), .max_results = 1, .region = "de-de", .endpoint = server.url() + "/html/"});
  ASSERT_TRUE(tool) << tool.error().message();
  EXPECT_EQ((*tool)->info(Context())->name, "duckduckgo_search");

  auto out = call(**tool, {{"query", "  café & co "}});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(json::parse(*out), json::parse(R"({"query":"café & co","results":[{"title":"Example & Co",
      "url":"https://www.example.org/a?x=1&y=2","snippet":"The example page's text \u263A here"}]})"));
  const auto got = server.requests().at(0);
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.path, "/html/");
  EXPECT_EQ(got.header("content-type"), "application/x-www-form-urlencoded");
  // The query itself has an ampersand, so it must be encoded in the form; sent as it is, it would
  // split into two fields. The spaces around it are already trimmed.
  const auto form = httpclient::parse_query(got.body);
  EXPECT_EQ(form.at("q"), std::vector<std::string>{"café & co"});
  EXPECT_EQ(form.at("kl"), std::vector<std::string>{"de-de"});

  auto refused = call(**tool, {{"query", "again"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "duckduckgo: the search answered 202 Accepted");
  EXPECT_EQ(call(**tool, {{"query", "  "}}).error().message(), "duckduckgo: the query is empty");
  // The blank query was refused before sending, so only the two earlier calls reached the server.
  EXPECT_EQ(server.requests().size(), 2u);

  DuckDuckGoConfig bad;
  bad.max_results = 0;
  EXPECT_EQ(NewDuckDuckGoSearch(bad).error().message(), "duckduckgo: max_results must be positive, got 0");
  // The first fault is repaired before the next is made, so each message has a single cause.
  bad.max_results = 1;
  bad.endpoint = "not a url";
  EXPECT_EQ(NewDuckDuckGoSearch(bad).error().message(), R"("not a url" is not an http or https URL)");
}

// The pages test three things: Third comes first though it ranks last, the extract of First has
// spaces and a newline around it, and Second has no extract at all.
json wikiAnswer() {
  // Pages arrive in any order; "index" is the search rank.
  return {{"batchcomplete", true},
          {"query",
           {{"pages",
             {{{"pageid", 3},
               {"title", "Third"},
               {"index", 3},
               {"extract", "c"},
               {"fullurl", "https://w.test/3"}},
              {{"pageid", 1},
               {"title", "First"},
               {"index", 1},
               {"extract", " First intro.\n"},
               {"fullurl", "https://w.test/1"}},
              {{"pageid", 2}, {"title", "Second"}, {"index", 2}, {"fullurl", "https://w.test/2"}}}}}}};
}

TEST(WikipediaTool, AsksTheApiInItsLanguageWithItsUserAgent) {
  FakeOpenAI server;
  server.push(body_reply(200, wikiAnswer().dump(), "application/json"));
  // The API reports an error inside a 200 answer, so the tool can't go by the status alone.
  server.push(
      body_reply(200, R"({"error":{"code":"srsearch-error","info":"bad query"}})", "application/json"));
  // "{language}" in the endpoint is replaced by the language setting, which gives the path
  // /de/w/api.php checked below.
  auto tool = NewWikipediaSearch({.client = localClient(),
                                  .top_k = 2,
                                  .language = "de",
                                  .user_agent = "tessarune-test (https://example.test/contact)",
                                  .endpoint = server.url() + "/{language}/w/api.php"});
  ASSERT_TRUE(tool) << tool.error().message();
  auto out = call(**tool, {{"query", "Berlin Mitte"}});
  ASSERT_TRUE(out) << out.error().message();
  // The pages are sorted by index before the limit of 2 applies, so Third is left out although it
  // arrived first. The missing extract becomes an empty string.
  EXPECT_EQ(json::parse(*out), json::parse(R"({"query":"Berlin Mitte","results":[
      {"title":"First","url":"https://w.test/1","extract":"First intro."},
      {"title":"Second","url":"https://w.test/2","extract":""}]})"));

  const auto got = server.requests().at(0);
  EXPECT_EQ(got.method, "GET");
  EXPECT_EQ(got.path, "/de/w/api.php");
  EXPECT_EQ(got.header("user-agent"), "tessarune-test (https://example.test/contact)");
  const auto q = httpclient::parse_query(got.query);
  EXPECT_EQ(q.at("gsrsearch"), std::vector<std::string>{"Berlin Mitte"});
  // The limit is also sent to the API, besides being applied to the answer, where the fake returns
  // three pages.
  EXPECT_EQ(q.at("gsrlimit"), std::vector<std::string>{"2"});
  EXPECT_EQ(q.at("generator"), std::vector<std::string>{"search"});
  EXPECT_EQ(q.at("format"), std::vector<std::string>{"json"});

  auto failed = call(**tool, {{"query", "x"}});
  ASSERT_FALSE(failed);
  // The message joins the code and the info of the API's error object.
  EXPECT_EQ(failed.error().message(), "wikipedia: srsearch-error: bad query");
}

TEST(WikipediaTool, BaseUrlStandsInForTheEndpointAndSettingsAreChecked) {
  FakeOpenAI server;
  // An answer without a "query" member means that nothing was found, and the tool returns an empty
  // result list, not an error.
  server.push(body_reply(200, R"({"batchcomplete":true})", "application/json"));
  server.push(body_reply(200, std::string(5000, 'x')));
  // With only base_url set, the tool adds /w/api.php to it.
  auto tool = NewWikipediaSearch(
      {.client = localClient(), .base_url = server.url(), .user_agent = "ua", .max_answer_bytes = 4096});
  ASSERT_TRUE(tool) << tool.error().message();
  EXPECT_EQ(call(**tool, {{"query", "q"}}).value(), R"({"query":"q","results":[]})");
  EXPECT_EQ(server.requests().at(0).path, "/w/api.php");
  // 5000 bytes exceed the limit of 4096. The answer is refused and not shortened, since JSON that
  // is cut off can't be parsed.
  EXPECT_EQ(call(**tool, {{"query", "q"}}).error().message(),
            "wikipedia: the answer is larger than 4096 bytes");

  // The config is taken by value, so the same bad object can be changed and tried again. "built"
  // matches none of the expected messages, so a config that is accepted by mistake fails the
  // comparison.
  const auto refusal = [](WikipediaConfig c) {
    auto t = NewWikipediaSearch(std::move(c));
    return t ? std::string("built") : t.error().message();
  };
  WikipediaConfig bad;
  bad.user_agent = "ua";
  // The language becomes part of the URL, where dots, slashes and question marks could change the
  // host or the path.
  bad.language = "en.evil.test/x?";
  EXPECT_EQ(refusal(bad), R"(wikipedia: "en.evil.test/x?" is not a Wikipedia language code)");
  bad.language = "en";
  bad.top_k = 0;
  EXPECT_EQ(refusal(bad), "wikipedia: top_k must be positive, got 0");
  bad.top_k = 3;
  // The message shows the joined address: the slash at the end of the base URL is not doubled.
  bad.base_url = "ftp://mirror.test/";
  EXPECT_EQ(refusal(bad), R"(wikipedia: "ftp://mirror.test/w/api.php" is not an http or https URL)");
  EXPECT_EQ(refusal(WikipediaConfig()), "wikipedia: the User-Agent is empty");
}

}  // namespace
}  // namespace tessarune::webtools
