/*
 * Searches Wikipedia with one API query per call. NewWikipediaSearch checks the configuration and
 * fixes the endpoint once, and the closure it builds does the rest: query_of, search_url, fetch,
 * then results_json. The size and status checks come before parsing, so results_json sees only a
 * complete answer with status 200.
 */
#include "webtools/wikipedia.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "framework/typed_tool.h"
#include "httpclient/url.h"
#include "webtools/fetch.h"
#include "webtools/search.h"

namespace tessarune::webtools {
namespace {

// Language codes are what the standard endpoint puts into a host name.
bool valid_language(std::string_view lang) {
  // "zh-yue" passes; "EN", "-en" and "en.x" do not. Without dots and slashes, a code cannot change
  // which domain the endpoint's host name belongs to.
  if (lang.empty() || std::islower(static_cast<unsigned char>(lang[0])) == 0) return false;
  return std::ranges::all_of(lang, [](char c) {
    return std::islower(static_cast<unsigned char>(c)) != 0 ||
           std::isdigit(static_cast<unsigned char>(c)) != 0 || c == '-';
  });
}

// A base_url replaces the endpoint template altogether, so the language then has no part in the
// address. The language must have been checked before this call.
Result<std::string> api_endpoint(const WikipediaConfig& cfg) {
  std::string url;
  if (cfg.base_url.empty()) {
    url = text::replace_all(cfg.endpoint, "{language}", cfg.language);
  } else {
    auto u = httpclient::parse_url(cfg.base_url);
    if (!u) return failf("wikipedia: base_url {} is not an http or https URL", text::quote(cfg.base_url));
    // A mirror given as a bare host gets the usual script path; any other path is kept as
    // configured.
    if (u->path.empty() || u->path == "/") u->path = "/w/api.php";
    url = u->str();
  }
  // Both branches end here, so a configured endpoint template is checked as well, after the
  // language is filled in.
  if (!check_web_url(url)) return failf("wikipedia: {} is not an http or https URL", text::quote(url));
  return url;
}

// Uses the search as a generator, so a single request returns the matching pages along with their
// introductions and addresses. formatversion=2 makes "pages" an array, the only form results_json
// reads.
std::string search_url(const std::string& endpoint, const std::string& query, int top_k) {
  const std::string limit = std::to_string(top_k);
  const httpclient::Query q = {
      {"action", {"query"}},  {"format", {"json"}},   {"formatversion", {"2"}},    {"generator", {"search"}},
      {"gsrsearch", {query}}, {"gsrlimit", {limit}},  {"prop", {"extracts|info"}}, {"inprop", {"url"}},
      {"exintro", {"1"}},     {"explaintext", {"1"}}, {"exlimit", {"max"}},        {"redirects", {"1"}},
  };
  // An endpoint that already has a query string is extended with "&".
  return endpoint + (endpoint.find('?') == std::string::npos ? "?" : "&") + httpclient::encode_query(q);
}

// A missing member or one of another type reads as "", so a page without an extract is still
// listed.
std::string text_member(const nlohmann::json& page, const char* key) {
  auto it = page.find(key);
  return it != page.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The pages of a formatversion=2 answer in search order.
Result<std::string> results_json(const std::string& query, const std::string& body, int top_k) {
  // With exceptions turned off, bad JSON gives a discarded value, which is turned into an error
  // below.
  const auto answer = nlohmann::json::parse(body, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) return failf("wikipedia: the answer is not JSON");
  // MediaWiki can report an error in the body of a 200 answer, so the status check alone does not
  // catch it.
  if (auto err = answer.find("error"); err != answer.end() && err->is_object()) {
    return failf("wikipedia: {}: {}", text_member(*err, "code"), text_member(*err, "info"));
  }
  // These point into answer, which must stay alive and unchanged until the list is built. An
  // answer without "query" or "pages" leaves this empty and gives an empty result list.
  std::vector<const nlohmann::json*> pages;
  if (auto q = answer.find("query"); q != answer.end() && q->is_object()) {
    if (auto p = q->find("pages"); p != q->end() && p->is_array()) {
      for (const auto& page : *p) {
        if (page.is_object()) pages.push_back(&page);
      }
    }
  }
  // "index" is the page's rank in the search; the array itself need not be in that order. Pages
  // without a rank go last and keep their order among themselves.
  const auto index = [](const nlohmann::json* p) {
    auto it = p->find("index");
    return it != p->end() && it->is_number_integer() ? it->get<int64_t>() : INT64_MAX;
  };
  std::ranges::stable_sort(pages, {}, index);
  // The cut must follow the sort: ranks 3, 1, 2 with top_k 2 leave 1 and 2. The cast relies on
  // top_k being at least 1, which NewWikipediaSearch ensures.
  if (pages.size() > static_cast<size_t>(top_k)) pages.resize(static_cast<size_t>(top_k));
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto* p : pages) {
    list.push_back({{"title", text_member(*p, "title")},
                    {"url", text_member(*p, "fullurl")},
                    {"extract", std::string(text::trim_space(text_member(*p, "extract")))}});
  }
  return results_text(query, std::move(list));
}

}  // namespace

Result<std::shared_ptr<const framework::Tool>> NewWikipediaSearch(WikipediaConfig cfg) {
  if (cfg.top_k < 1) return failf("wikipedia: top_k must be positive, got {}", cfg.top_k);
  if (!valid_language(cfg.language)) {
    return failf("wikipedia: {} is not a Wikipedia language code", text::quote(cfg.language));
  }
  if (text::trim_space(cfg.user_agent).empty()) return failf("wikipedia: the User-Agent is empty");
  const std::string endpoint = TRY(api_endpoint(cfg));
  const std::vector<framework::ToolField> fields = {
      {"query", "string", "What to look up: a topic, a name or a few keywords.", true}};
  std::string desc = fmt::format(
      "Searches Wikipedia ({}) and returns up to {} matching articles, each with its title, URL and "
      "introduction.",
      cfg.language, cfg.top_k);
  framework::TypedInvoke<QueryArgs> run = [cfg, endpoint](const Context& ctx,
                                                          QueryArgs args) -> Result<std::string> {
    const std::string query = TRY(query_of("wikipedia", args));
    // The User-Agent goes into every_hop, so a redirect to another host still says who asks.
    Fetch req{.url = search_url(endpoint, query, cfg.top_k),
              .every_hop = {{"User-Agent", cfg.user_agent}, {"Accept", "application/json"}}};
    // The timeout covers the whole fetch, redirects included, not each hop.
    const Fetched f = TRY(fetch(bounded(ctx, cfg.timeout), cfg.client, std::move(req),
                                {.max_body_bytes = cfg.max_answer_bytes}));
    // Tested before parsing, since JSON cut at the limit would otherwise be reported as not being
    // JSON.
    if (f.cut) return failf("wikipedia: the answer is larger than {} bytes", cfg.max_answer_bytes);
    if (f.status != 200) return failf("wikipedia: the search answered {}", status_line(f));
    return results_json(query, f.body, cfg.top_k);
  };
  return framework::make_typed_tool<QueryArgs>(cfg.name, std::move(desc), fields, std::move(run));
}

}  // namespace tessarune::webtools
