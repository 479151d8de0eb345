// Request bodies as JSON records: one object whose members are read by kind, keys matched exactly
// and then case-insensitively, unknown keys ignored, null taken as an empty object.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"
#include "base/json_record.h"
#include "httpserver/context.h"

namespace tessarune::api {

// The input trimmed of blanks, tabs, carriage returns and line feeds only.
std::string_view trimBlanks(std::string_view s);
// As trimBlanks, as a string of its own.
std::string trimInput(std::string_view s);

// Parses the body and hands its members to fields; the error says why the body does not decode.
Result<void> readBody(const httpserver::Context& c, std::string_view record,
                      const std::function<void(json::FieldReader&)>& fields);

}  // namespace tessarune::api
