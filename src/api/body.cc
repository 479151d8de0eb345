/*
 * Trims request text at both ends and decodes JSON bodies; a body that does not parse returns its
 * error before any field is read.
 */
#include "api/body.h"

namespace tessarune::api {

std::string_view trimBlanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const size_t start = s.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) return {};
  // Some non-blank exists here, so the second search succeeds too: " ab " gives start 1, last 2
  // and length 2.
  return s.substr(start, s.find_last_not_of(kBlanks) - start + 1);
}

std::string trimInput(std::string_view s) {
  return std::string(trimBlanks(s));
}

Result<void> readBody(const httpserver::Context& c, std::string_view record,
                      const std::function<void(json::FieldReader&)>& fields) {
  const json::Json body = TRY(json::parse(c.body()));
  return json::read_fields(body, record, fields);
}

}  // namespace tessarune::api
