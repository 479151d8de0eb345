// The Wikipedia search tool: asks the encyclopedia's API (MediaWiki's api.php) for the pages that
// best match a query and answers with each page's title, address and introduction as plain text.
//
// Argument: `query`. Answer: a JSON object {"query": ..., "results": [{"title", "url",
// "extract"}]} in search order, at most top_k; no match gives an empty list. One GET per search
// (a search generator with the intro extracts and page addresses), identified by the User-Agent.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "framework/tool.h"
#include "httpclient/http.h"

namespace tessarune::webtools {

// The standard endpoint; "{language}" stands for the language code.
inline constexpr std::string_view kWikipediaEndpoint = "https://{language}.wikipedia.org/w/api.php";
inline constexpr size_t kWikipediaMaxAnswerBytes = size_t{2} << 20;

struct WikipediaConfig {
  std::string name = "wikipedia_search";
  httpclient::HttpClient client;
  Duration timeout{0};  // one search; 0: only the client's
  int top_k = 3;
  std::string language = "zh";  // a Wikipedia language code: "en", "zh-yue", "simple"
  // A mirror's API endpoint, used in place of the standard one; a URL without a path gets
  // "/w/api.php". Empty: endpoint with the language filled in.
  std::string base_url;
  std::string user_agent;  // required by the API's policy: who asks and how to reach them
  std::string endpoint{kWikipediaEndpoint};
  size_t max_answer_bytes = kWikipediaMaxAnswerBytes;  // a larger answer fails the search
};

// Fails ("wikipedia: ...") on a top_k below 1, a language that is not a language code, an empty
// User-Agent, or an endpoint that is not an http or https URL.
Result<std::shared_ptr<const framework::Tool>> NewWikipediaSearch(WikipediaConfig cfg);

}  // namespace tessarune::webtools
