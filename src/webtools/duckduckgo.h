// The DuckDuckGo text search tool: posts the query to DuckDuckGo's HTML results page and reads
// titles, links and snippets from it, up to its maximum number of results, in its region.
//
// Argument: `query`. Answer: a JSON object {"query": ..., "results": [{"title", "url",
// "snippet"}]}; no results give an empty list. The page's markup is not a published interface, so
// the reader is tolerant: it looks for the result classes of the full and the light page, skips
// ads, decodes DuckDuckGo's redirect links, and reads fewer results rather than failing when the
// markup changes. An answer other than 200 (a rate limit or bot check answers 202) is an error.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "framework/tool.h"
#include "httpclient/http.h"

namespace tessarune::webtools {

inline constexpr std::string_view kDuckDuckGoEndpoint = "https://html.duckduckgo.com/html/";

struct DuckDuckGoConfig {
  std::string name = "duckduckgo_search";
  httpclient::HttpClient client;
  Duration timeout{0};  // one search, redirects included; 0: only the client's
  int max_results = 10;
  std::string region = "wt-wt";  // DuckDuckGo's kl code; "wt-wt" is worldwide
  std::string endpoint{kDuckDuckGoEndpoint};
};

// Fails on a max_results below 1 or an endpoint that is not an http or https URL.
Result<std::shared_ptr<const framework::Tool>> NewDuckDuckGoSearch(DuckDuckGoConfig cfg);

struct SearchResult {
  std::string title;
  std::string url;
  std::string snippet;
};
// The results of a results page, in page order, at most max.
std::vector<SearchResult> ParseDuckDuckGoResults(std::string_view page, size_t max);

}  // namespace tessarune::webtools
