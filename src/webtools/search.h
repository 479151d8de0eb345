// What the two search tools share: their one argument, the bound on a call, and the shape of
// their answer.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace tessarune::webtools {

struct QueryArgs {
  std::string query;
};
void from_json(const nlohmann::json& j, QueryArgs& a);

// The query trimmed; an empty one fails with "<tool>: the query is empty".
Result<std::string> query_of(std::string_view tool, const QueryArgs& args);
// ctx, bounded by timeout when that is positive.
Context bounded(const Context& ctx, Duration timeout);
// {"query": ..., "results": [...]} as compact JSON; invalid UTF-8 is replaced.
std::string results_text(const std::string& query, nlohmann::ordered_json results);

}  // namespace tessarune::webtools
