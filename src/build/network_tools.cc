/*
 * Turns the HTTP, web search and Wikipedia sections of a configuration into ready tools. The
 * providers pass on their environment's configuration with default seams, and a factory returns an
 * empty list when its section is absent. Otherwise it settles the settings, has newNetworkClient
 * build a client, gives that to the tool maker and wraps the result in a cappedTool. When such a
 * tool is called, the wrapper runs the inner one first and shortens its text afterwards.
 */
#include "build/network_tools.h"

#include <array>
#include <chrono>
#include <set>

#include "base/text.h"
#include "webtools/duckduckgo.h"
#include "webtools/request.h"
#include "webtools/wikipedia.h"

namespace tessarune::build {
namespace {

using std::chrono::seconds;

// Lower case, since configured names are lowered before the comparison. The order here is the
// order of the tools: methods of DELETE and get yield request_get, then request_delete.
constexpr std::array<std::string_view, 4> kMethods = {"get", "post", "put", "delete"};

ToolPtr capped(ToolPtr tool) {
  return std::make_shared<const cappedTool>(std::move(tool), kNetworkResultBytes);
}

// The two search tools settle their time-out here because the client and the tool's own
// configuration both receive it; a zero passed straight to newNetworkClient would become 30 s
// there, not 60 or 15.
Duration orDefault(Duration d, Duration fallback) {
  return d > Duration::zero() ? d : fallback;
}

std::string trimmed(std::string_view s) {
  return std::string(text::trim_space(s));
}

}  // namespace

Result<std::string> cappedTool::invoke(const Context& ctx, std::string args,
                                       const framework::ToolOptions& opts) const {
  std::string out = TRY(invoke_inner(ctx, std::move(args), opts));
  // An inner error has already left through TRY. The test for 0 comes first because such a limit
  // would otherwise cut the whole text. At 20000, a text of exactly 20000 bytes passes and one of
  // 20001 is cut; the appended notice comes on top of the limit.
  if (maxBytes_ <= 0 || out.size() <= static_cast<size_t>(maxBytes_)) return out;
  return truncatedText(out, static_cast<size_t>(maxBytes_));
}

Result<std::vector<ToolPtr>> httpRequestTools(const spec::Config* cfg, const networkSeams& seams) {
  if (cfg == nullptr || !cfg->Tools.HTTP) return std::vector<ToolPtr>{};
  const decl::HTTPToolsCfg& h = *cfg->Tools.HTTP;
  // Timeout goes in raw, as newNetworkClient supplies the default. The client is made first, so a
  // bad proxy is reported before an unknown method.
  const httpclient::HttpClient client = TRY(newNetworkClient(h.Timeout.value(), h.Proxy, seams));
  std::set<std::string, std::less<>> wanted;
  for (const std::string& m : h.Methods) {
    std::string method = text::to_lower(text::trim_space(m));
    // One unknown entry fails the whole call. A blank entry counts as unknown too, so the fallback
    // to get below applies to an empty list alone.
    if (std::ranges::find(kMethods, method) == kMethods.end()) {
      return failf("unknown http method {} (supported: get, post, put, delete)", text::quote(method));
    }
    wanted.insert(std::move(method));
  }
  if (wanted.empty()) wanted.insert("get");
  const httpclient::Headers headers(h.Headers.begin(), h.Headers.end());
  std::vector<ToolPtr> tools;
  for (std::string_view method : kMethods) {
    if (!wanted.contains(method)) continue;
    ToolPtr tool = TRY(webtools::NewRequestTool({.method = std::string(method),
                                                 .name = "request_" + std::string(method),
                                                 .headers = headers,
                                                 .client = client}));
    tools.push_back(capped(std::move(tool)));
  }
  return tools;
}

Result<std::vector<ToolPtr>> webSearchTools(const spec::Config* cfg, const networkSeams& seams) {
  if (cfg == nullptr || !cfg->Tools.WebSearch) return std::vector<ToolPtr>{};
  const decl::WebSearchCfg& w = *cfg->Tools.WebSearch;
  // Blank counts as the default provider. The message quotes the setting as written, not the
  // lowered copy.
  if (const std::string p = text::to_lower(text::trim_space(w.Provider)); !p.empty() && p != "duckduckgo") {
    return failf("unknown web search provider {} (supported: duckduckgo)", text::quote(w.Provider));
  }
  const Duration timeout = orDefault(w.Timeout.value(), seconds(60));
  const std::string region = trimmed(w.Region);
  httpclient::HttpClient client = TRY(newNetworkClient(timeout, w.Proxy, seams));
  webtools::DuckDuckGoConfig ddg{.client = std::move(client),
                                 .timeout = timeout,
                                 .max_results = w.MaxResults > 0 ? static_cast<int>(w.MaxResults) : 10,
                                 .region = region.empty() ? "wt-wt" : region};
  if (!seams.duckDuckGoEndpoint.empty()) ddg.endpoint = seams.duckDuckGoEndpoint;
  auto tool = webtools::NewDuckDuckGoSearch(std::move(ddg));
  // Unwrapped by hand instead of with TRY, which would return the error without this prefix.
  if (!tool) return fail(wrap("build the duckduckgo search tool", tool.error()));
  return std::vector<ToolPtr>{capped(std::move(*tool))};
}

Result<std::vector<ToolPtr>> wikipediaTools(const spec::Config* cfg, const networkSeams& seams) {
  if (cfg == nullptr || !cfg->Tools.Wikipedia) return std::vector<ToolPtr>{};
  const decl::WikipediaCfg& w = *cfg->Tools.Wikipedia;
  const Duration timeout = orDefault(w.Timeout.value(), seconds(15));
  const std::string language = trimmed(w.Language);
  // No proxy setting exists for this tool: it goes out directly, to public addresses only.
  httpclient::HttpClient client = TRY(newNetworkClient(timeout, "", seams));
  // A TopK of zero or below becomes 3, while base_url is passed on even when empty.
  webtools::WikipediaConfig wiki{.client = std::move(client),
                                 .timeout = timeout,
                                 .top_k = w.TopK > 0 ? static_cast<int>(w.TopK) : 3,
                                 .language = language.empty() ? "zh" : language,
                                 .base_url = trimmed(w.BaseURL),
                                 .user_agent = std::string(kWikipediaUserAgent)};
  if (!seams.wikipediaEndpoint.empty()) wiki.endpoint = seams.wikipediaEndpoint;
  auto tool = webtools::NewWikipediaSearch(std::move(wiki));
  if (!tool) return fail(wrap("build the wikipedia tool", tool.error()));
  return std::vector<ToolPtr>{capped(std::move(*tool))};
}

Result<std::vector<ToolPtr>> httpRequestToolProvider::Provide(const Context&, const toolEnv& env) const {
  return httpRequestTools(env.cfg.get());
}

Result<std::vector<ToolPtr>> webSearchToolProvider::Provide(const Context&, const toolEnv& env) const {
  return webSearchTools(env.cfg.get());
}

Result<std::vector<ToolPtr>> wikipediaToolProvider::Provide(const Context&, const toolEnv& env) const {
  return wikipediaTools(env.cfg.get());
}

}  // namespace tessarune::build
