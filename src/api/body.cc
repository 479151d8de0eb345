#include "api/body.h"

namespace tessarune::api {

Result<void> readBody(const httpserver::Context& c, std::string_view record,
                      const std::function<void(json::FieldReader&)>& fields) {
  const json::Json body = TRY(json::parse(c.body()));
  return json::read_fields(body, record, fields);
}

}  // namespace tessarune::api
