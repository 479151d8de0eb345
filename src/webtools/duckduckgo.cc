/*
 * Posts a query to the configured results page and scans the returned HTML for titles and
 * snippets. NewDuckDuckGoSearch checks the configuration once and wraps the search in a tool; each
 * call fetches the page, passes the body to ParseDuckDuckGoResults and encodes the list as JSON.
 */
#include "webtools/duckduckgo.h"

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "framework/typed_tool.h"
#include "httpclient/url.h"
#include "webtools/fetch.h"
#include "webtools/html.h"
#include "webtools/search.h"

namespace tessarune::webtools {
namespace {

bool is_title(const html::Tag& t) {
  return t.name == "a" && (html::has_class(t.attrs, "result__a") || html::has_class(t.attrs, "result-link"));
}

bool is_snippet(const html::Tag& t) {
  return html::has_class(t.attrs, "result__snippet") || html::has_class(t.attrs, "result-snippet");
}

bool is_ad_block(const html::Tag& t) {
  return html::has_class(t.attrs, "result--ad") || html::has_class(t.attrs, "result-sponsored");
}

// The target of a result link: DuckDuckGo wraps it as //duckduckgo.com/l/?uddg=<target>; ad
// clicks go through /y.js and give none.
std::string result_link(std::string href) {
  // This test must come before the next one: "//duckduckgo.com/l/" also starts with a single slash
  // and would otherwise get the host prepended twice.
  if (href.starts_with("//")) href = "https:" + href;
  if (href.starts_with("/")) href = "https://duckduckgo.com" + href;
  auto u = httpclient::parse_url(href);
  // An empty return makes the parser drop the result.
  if (!u) return {};
  if (u->path.starts_with("/y.js")) return {};
  if (u->path.starts_with("/l/") && u->query) {
    const auto q = httpclient::parse_query(*u->query);
    if (auto it = q.find("uddg"); it != q.end() && !it->second.empty()) return it->second.front();
  }
  return href;
}

std::string results_json(const std::string& query, const std::vector<SearchResult>& results) {
  // Created as an array explicitly, because a default JSON value is null and an empty search must
  // give [].
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& r : results) list.push_back({{"title", r.title}, {"url", r.url}, {"snippet", r.snippet}});
  return results_text(query, std::move(list));
}

}  // namespace

// Walks the opening tags once, front to back. A title creates a result and the first non-empty
// snippet after it fills that result in; an ad mark covers only the next title.
std::vector<SearchResult> ParseDuckDuckGoResults(std::string_view page, size_t max) {
  std::vector<SearchResult> out;
  bool in_ad = false;      // an ad block opened since the last title
  bool last_kept = false;  // the latest title became a result, so a snippet belongs to it
  for (auto t = html::next_tag(page, 0); t; t = html::next_tag(page, t->end)) {
    if (t->closing) continue;
    if (is_ad_block(*t)) {
      in_ad = true;
      continue;
    }
    if (is_title(*t)) {
      const size_t end = html::closing_tag(page, t->end, "a");
      SearchResult r{.title = html::text_of(page.substr(t->end, end - t->end)),
                     .url = result_link(html::attr(t->attrs, "href").value_or(""))};
      // Also guards out.back() below: it is true only after a title was kept, so the list is not
      // empty there. A dropped title clears it, which keeps its snippet off the previous result.
      last_kept = !in_ad && !r.url.empty() && !r.title.empty();
      in_ad = false;
      if (!last_kept) continue;
      // Stops at the first kept title beyond the limit rather than on reaching it. With max 2 the
      // scan runs on to the third title, so the second result still gets its snippet.
      if (out.size() == max) break;
      out.push_back(std::move(r));
    } else if (is_snippet(*t) && last_kept && out.back().snippet.empty()) {
      // Snippets are matched by class alone, so the closing tag to look for is that of whichever
      // element carried it.
      const size_t end = html::closing_tag(page, t->end, t->name);
      out.back().snippet = html::text_of(page.substr(t->end, end - t->end));
    }
  }
  return out;
}

Result<std::shared_ptr<const framework::Tool>> NewDuckDuckGoSearch(DuckDuckGoConfig cfg) {
  if (cfg.max_results < 1) return failf("duckduckgo: max_results must be positive, got {}", cfg.max_results);
  TRY(check_web_url(cfg.endpoint));
  const std::vector<framework::ToolField> fields = {{"query", "string", "The search query.", true}};
  std::string desc = fmt::format(
      "Searches the web with DuckDuckGo and returns up to {} results, each with its title, URL and snippet.",
      cfg.max_results);
  // The configuration is captured by copy because the tool runs long after this function returns.
  framework::TypedInvoke<QueryArgs> run = [cfg](const Context& ctx, QueryArgs args) -> Result<std::string> {
    const std::string query = TRY(query_of("duckduckgo", args));
    // Content-Type describes the body and is dropped with it on a redirect, while every_hop sends
    // the User-Agent again on each request. Escaping keeps an "&" in the query from ending the q
    // field.
    Fetch req{.method = "POST",
              .url = cfg.endpoint,
              .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
              .every_hop = {{"User-Agent", "Mozilla/5.0 (compatible; tessarune)"}},
              .body = "q=" + httpclient::query_escape(query) + "&kl=" + httpclient::query_escape(cfg.region)};
    const Fetched page = TRY(fetch(bounded(ctx, cfg.timeout), cfg.client, std::move(req)));
    // A redirect status without a Location also ends here, since fetch returns it as an ordinary
    // answer.
    if (page.status != 200) return failf("duckduckgo: the search answered {}", status_line(page));
    // The cast cannot wrap, as values below 1 were refused above.
    return results_json(query, ParseDuckDuckGoResults(page.body, static_cast<size_t>(cfg.max_results)));
  };
  return framework::make_typed_tool<QueryArgs>(cfg.name, std::move(desc), fields, std::move(run));
}

}  // namespace tessarune::webtools
