// The network tool providers: their settings and errors, the result cap, and the tools they make
// against fake servers on 127.0.0.1 through clients whose rule admits exactly that server.
#include "build/network_tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "build/providers.h"
#include "framework/middleware.h"
#include "httpclient/url.h"
#include "support/fake_model.h"
#include "support/fake_openai.h"
#include "support/log_records.h"

namespace tessarune::build {
namespace {

using nlohmann::json;
using tessarune::testing::attr_text;
using tessarune::testing::body_reply;
using tessarune::testing::FakeOpenAI;
using tessarune::testing::FakeTool;
using tessarune::testing::LogRecords;
using tessarune::testing::redirect_reply;
using ::testing::ElementsAre;

// Names come out in list order, and the tests compare that order exactly, so it is part of what
// they check.
std::vector<std::string> names(const std::vector<ToolPtr>& tools) {
  std::vector<std::string> out;
  for (const ToolPtr& t : tools) out.push_back(t->info(Context()).value().name);
  return out;
}

// Runs the tool through a ToolCallChain with nothing added to it, so the caller sees the tool's
// own result or error. Arguments travel as JSON text. A bare {} given for args is a null JSON
// value and goes out as "null", which suits only tools that ignore their arguments.
Result<std::string> call(const ToolPtr& tool, const json& args) {
  const std::string name = tool->info(Context()).value().name;
  return framework::ToolCallChain().call(Context(), *tool, {name, "call_1"}, args.dump());
}

networkSeams only(const FakeOpenAI& server) {
  return {.admit = [port = server.port()](const httpclient::IpAddress& ip, int p) {
    return ip.str() == "127.0.0.1" && p == port;
  }};
}

// Fills one optional section and leaves the others unset, as if only that tool had been
// configured.
spec::Config withHTTP(decl::HTTPToolsCfg h) {
  spec::Config cfg;
  cfg.Tools.HTTP = std::move(h);
  return cfg;
}

spec::Config withSearch(decl::WebSearchCfg w) {
  spec::Config cfg;
  cfg.Tools.WebSearch = std::move(w);
  return cfg;
}

spec::Config withWikipedia(decl::WikipediaCfg w) {
  spec::Config cfg;
  cfg.Tools.Wikipedia = std::move(w);
  return cfg;
}

// A default Config has none of the three sections. Each provider must then succeed with an empty
// list, because an error would make the registry log it as disabled.
TEST(NetworkProviders, AreOptionalAndQuietWithoutTheirFiles) {
  const httpRequestToolProvider http;
  const webSearchToolProvider search;
  const wikipediaToolProvider wiki;
  const auto cfg = std::make_shared<const spec::Config>();
  const std::vector<std::pair<const toolProvider*, std::string>> providers = {
      {&http, "http"}, {&search, "web_search"}, {&wiki, "wikipedia"}};
  for (const auto& [p, id] : providers) {
    EXPECT_EQ(p->ID(), id);
    EXPECT_TRUE(p->Optional()) << id;
    auto tools = p->Provide(Context(), {.cfg = cfg});
    ASSERT_TRUE(tools) << id;
    EXPECT_TRUE(tools->empty()) << id;
  }
}

TEST(NetworkProviders, HttpMethodsComeInTheirFixedOrder) {
  // Methods are trimmed, lower-cased and stripped of duplicates, and the declared order is
  // ignored: " Delete ", "put", "put" gives put and then delete. An empty list falls back to get
  // alone.
  const struct {
    decl::List methods;
    std::vector<std::string> tools;
  } cases[] = {
      {{"POST", "get"}, {"request_get", "request_post"}},
      {{" Delete ", "put", "put"}, {"request_put", "request_delete"}},
      {{}, {"request_get"}},
  };
  for (const auto& c : cases) {
    // The config sits in a temporary that is destroyed at the end of this statement, while the
    // tools are described two lines later. They must therefore not need the config once they are
    // made.
    auto tools = httpRequestTools(std::make_unique<spec::Config>(withHTTP({.Methods = c.methods})).get());
    ASSERT_TRUE(tools) << tools.error().message();
    EXPECT_EQ(names(*tools), c.tools);
  }
}

TEST(NetworkProviders, RefuseWhatTheyCannotServe) {
  // Each case owns its config, so the pointer passed to provide stays valid during the call. The
  // lambdas give the three factories one signature, without seams. The expected texts also fix how
  // a bad value is quoted: the method as normalised ("patch" for " PATCH "), the search provider
  // as written (" Bing ").
  const struct {
    spec::Config cfg;
    std::function<Result<std::vector<ToolPtr>>(const spec::Config*)> provide;
    std::string error;
  } cases[] = {
      {withHTTP({.Methods = {"get", " PATCH "}}), [](auto* c) { return httpRequestTools(c); },
       R"(unknown http method "patch" (supported: get, post, put, delete))"},
      {withHTTP({.Headers = {{"Bad Header", "x"}}}), [](auto* c) { return httpRequestTools(c); },
       R"(request tool: invalid header name "Bad Header")"},
      {withHTTP({.Proxy = "127.0.0.1:7890"}), [](auto* c) { return httpRequestTools(c); },
       R"(proxy "127.0.0.1:7890" is not a URL: it must carry a scheme, e.g. http://127.0.0.1:7890)"},
      {withSearch({.Provider = " Bing "}), [](auto* c) { return webSearchTools(c); },
       R"(unknown web search provider " Bing " (supported: duckduckgo))"},
      {withSearch({.Proxy = "gopher://p.test"}), [](auto* c) { return webSearchTools(c); },
       R"(proxy "gopher://p.test" uses the unsupported scheme "gopher" (supported: http, https, socks5, socks5h))"},
      {withWikipedia({.Language = "en/../x"}), [](auto* c) { return wikipediaTools(c); },
       R"(build the wikipedia tool: wikipedia: "en/../x" is not a Wikipedia language code)"},
  };
  for (const auto& c : cases) {
    auto tools = c.provide(&c.cfg);
    ASSERT_FALSE(tools) << c.error;
    EXPECT_EQ(tools.error().message(), c.error);
  }
  // Blanks and letter case around a supported provider name are accepted, although the refusal
  // above quotes them unchanged.
  auto ddg = webSearchTools(std::make_unique<spec::Config>(withSearch({.Provider = " DuckDuckGo "})).get());
  ASSERT_TRUE(ddg) << ddg.error().message();
  EXPECT_THAT(names(*ddg), ElementsAre("duckduckgo_search"));
}

TEST(NetworkProviders, JoinTheRegistryInOrderAndABrokenOneIsSwitchedOff) {
  // The methods are declared as put, get but must appear as get, put, ahead of the Wikipedia tool.
  // The unknown search provider between them must cost only its own tool, not the whole build.
  auto cfg = std::make_shared<spec::Config>(withHTTP({.Methods = {"put", "get"}}));
  cfg->Tools.WebSearch = decl::WebSearchCfg{.Provider = "bing"};
  cfg->Tools.Wikipedia = decl::WikipediaCfg{};
  auto log = std::make_shared<LogRecords>();
  auto tools = newToolRegistry()->Build(Context(), {.cfg = cfg, .log = logging::Logger(log)});
  ASSERT_TRUE(tools) << tools.error().message();
  EXPECT_THAT(names(*tools), ElementsAre("request_get", "request_put", "wikipedia_search"));
  // Exactly one record is expected: the provider that failed is reported, and the two that worked
  // are not.
  const auto disabled = log->with_message("[agent] tool provider disabled");
  ASSERT_EQ(disabled.size(), 1u);
  EXPECT_EQ(attr_text(disabled[0], "provider"), "web_search");
  EXPECT_EQ(attr_text(disabled[0], "err"), R"(unknown web search provider "bing" (supported: duckduckgo))");
}

TEST(CappedTool, CutsLongResultsOnACharacterBoundaryAndKeepsTheRest) {
  // Builds a tool that ignores its arguments and returns the given text, wrapped with a cap of 10
  // bytes.
  const auto echo = [](std::string out) {
    return std::make_shared<const cappedTool>(
        FakeTool::invokable("echo", [out](const Context&, const std::string&) { return out; }), 10);
  };
  const std::string e = "\u00e9";  // two bytes
  // The cap counts bytes. Ten bytes pass unchanged, and eleven lose one. In the third case nine
  // digits, a two-byte character and "Z" make 12 bytes; byte 10 falls inside the character, so the
  // cut moves back to 9 and 3 bytes are reported.
  const struct {
    std::string result, want;
  } cases[] = {
      {"0123456789", "0123456789"},
      {"0123456789X", "0123456789\n\n[truncated: 1 more bytes]"},
      {"012345678" + e + "Z", "012345678\n\n[truncated: 3 more bytes]"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(call(echo(c.result), {}).value(), c.want) << c.result;

  // The wrapper must hand on the inner tool's error and its description, not just successful
  // results.
  auto failing = std::make_shared<const cappedTool>(
      FakeTool::invokable(
          "broken",
          [](const Context&, const std::string&) -> Result<std::string> { return failf("it broke"); }),
      10);
  EXPECT_EQ(call(failing, {}).error().message(), "it broke");
  EXPECT_EQ(failing->info(Context())->name, "broken");
  EXPECT_EQ(call(std::make_shared<const cappedTool>(echo("0123456789X"), 0), {}).value(),
            "0123456789\n\n[truncated: 1 more bytes]");  // the inner cap still holds; 0 adds none
}

TEST(RequestTools, ReachTheAdmittedServerWithMethodHeadersAndBodyAndAreCapped) {
  FakeOpenAI server;
  // Replies are served in the order they are queued, so the calls below must keep this order: the
  // post first, then the two gets.
  server.push(body_reply(201, "created"));
  server.push(body_reply(200, std::string(30000, 'r')));
  // Each of the two characters takes three bytes, so the body has 20005 bytes. Cutting at 19999
  // leaves 6 to report, not the 5 that lie beyond the 20000 limit.
  server.push(body_reply(200, std::string(19999, 'm') + "\u4e2d\u6587"));
  const auto cfg = withHTTP({.Methods = {"get", "post"}, .Headers = {{"X-Token", "t0"}}});
  auto tools = httpRequestTools(&cfg, only(server));
  ASSERT_TRUE(tools) << tools.error().message();
  ASSERT_THAT(names(*tools), ElementsAre("request_get", "request_post"));
  const ToolPtr& get = (*tools)[0];
  const ToolPtr& post = (*tools)[1];

  EXPECT_EQ(call(post, {{"url", server.url() + "/things"}, {"body", R"({"a":1})"}}).value(), "created");
  const auto sent = server.requests().at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, "/things");
  // The header is configured as X-Token and looked up here in lower case.
  EXPECT_EQ(sent.header("x-token"), "t0");
  EXPECT_EQ(sent.body, R"({"a":1})");

  EXPECT_EQ(call(get, {{"url", server.url() + "/big"}}).value(),
            std::string(20000, 'r') + "\n\n[truncated: 10000 more bytes]");
  // 19999 ASCII bytes, then a three-byte character across the limit: cut before it.
  EXPECT_EQ(call(get, {{"url", server.url() + "/cjk"}}).value(),
            std::string(19999, 'm') + "\n\n[truncated: 6 more bytes]");
}

TEST(RequestTools, ARedirectToAnotherLoopbackPortIsRefused) {
  FakeOpenAI server, other;
  server.push(redirect_reply(302, other.url() + "/secret"));
  const auto cfg = withHTTP({});
  auto get = httpRequestTools(&cfg, only(server)).value().at(0);
  auto out = call(get, {{"url", server.url() + "/start"}});
  ASSERT_FALSE(out);
  // The error names the URL that was refused, /secret on the other server, rather than the /start
  // URL the caller asked for.
  EXPECT_EQ(out.error().message(), fmt::format("GET {}/secret: refusing to connect to a non-public address: "
                                               "127.0.0.1 (127.0.0.1)",
                                               other.url()));
  // One request here shows that the first hop was admitted. None at the other server shows that
  // the refusal came before any request was sent there.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(other.requests().empty());
}

TEST(SearchTools, DuckDuckGoAndWikipediaWithTheProvidersSettings) {
  FakeOpenAI server;
  // Two results are queued so that MaxResults = 1 has one to drop. This reply must come before the
  // Wikipedia one, as the search tool is called first.
  server.push(body_reply(200, R"(<a class="result__a" href="https://one.test/">One</a>
      <a class="result__snippet">first</a><a class="result__a" href="https://two.test/">Two</a>)",
                         "text/html"));
  server.push(body_reply(
      200, R"({"query":{"pages":[{"title":"T","index":1,"extract":"E","fullurl":"https://w.test/T"}]}})",
      "application/json"));
  // One set of seams serves both tools: the rule admits the fake server, and the endpoints replace
  // the public ones. The {language} part is filled in from the settings.
  networkSeams seams = only(server);
  seams.duckDuckGoEndpoint = server.url() + "/html/";
  seams.wikipediaEndpoint = server.url() + "/{language}/api.php";

  const auto search = withSearch({.MaxResults = 1, .Region = "  "});
  auto ddg = webSearchTools(&search, seams).value().at(0);
  EXPECT_EQ(json::parse(call(ddg, {{"query", "q"}}).value())["results"],
            json::parse(R"([{"title":"One","url":"https://one.test/","snippet":"first"}])"));
  // The search sends its parameters in the request body, so they are parsed from there. The blank
  // Region counts as unset and becomes "wt-wt".
  EXPECT_EQ(httpclient::parse_query(server.requests().at(0).body).at("kl"),
            std::vector<std::string>{"wt-wt"});

  // Empty settings bring out the defaults checked below: language "zh" in the path and a limit of
  // 3 in the query.
  const auto wikiCfg = withWikipedia({});
  auto wiki = wikipediaTools(&wikiCfg, seams).value().at(0);
  EXPECT_EQ(json::parse(call(wiki, {{"query", "q"}}).value())["results"][0]["title"], "T");
  const auto asked = server.requests().at(1);
  EXPECT_EQ(asked.path, "/zh/api.php");
  EXPECT_EQ(httpclient::parse_query(asked.query).at("gsrlimit"), std::vector<std::string>{"3"});
  EXPECT_EQ(asked.header("user-agent"), kWikipediaUserAgent);
}

TEST(SearchTools, WikipediaBaseUrlReachesPublicAddressesOnly) {
  FakeOpenAI mirror;
  // A valid reply is waiting, so if the connection were admitted the call could succeed and the
  // test would notice.
  mirror.push(body_reply(200, "{}", "application/json"));
  // The blanks around the URL must be trimmed. Reaching the address refusal, rather than a URL
  // error, shows that the setting was understood.
  const auto cfg = withWikipedia({.BaseURL = "  " + mirror.url() + "  "});
  auto wiki = wikipediaTools(&cfg).value().at(0);  // the providers' own client: isPublicIP
  auto out = call(wiki, {{"query", "q"}});
  ASSERT_FALSE(out);
  // Only the refusal is searched for, so text that the tool puts around it may change without
  // breaking the test.
  EXPECT_NE(out.error().message().find("refusing to connect to a non-public address: 127.0.0.1 (127.0.0.1)"),
            std::string::npos)
      << out.error().message();
  EXPECT_TRUE(mirror.requests().empty());
}

}  // namespace
}  // namespace tessarune::build
