/*
 * Holds the steps around a search: query_of checks the argument before a request is made, bounded
 * limits the time, and results_text writes the answer.
 */
#include "webtools/search.h"

#include "base/text.h"

namespace tessarune::webtools {

void from_json(const nlohmann::json& j, QueryArgs& a) {
  j.at("query").get_to(a.query);
}

Result<std::string> query_of(std::string_view tool, const QueryArgs& args) {
  std::string query(text::trim_space(args.query));
  if (query.empty()) return failf("{}: the query is empty", tool);
  return query;
}

Context bounded(const Context& ctx, Duration timeout) {
  // A zero or negative timeout adds no limit of its own.
  return timeout > Duration::zero() ? with_timeout(ctx, timeout).first : ctx;
}

std::string results_text(const std::string& query, nlohmann::ordered_json results) {
  const nlohmann::ordered_json out = {{"query", query}, {"results", std::move(results)}};
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tessarune::webtools
