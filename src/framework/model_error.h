// The class of a failed model call, for callers that decide by the kind of failure.
#pragma once

#include <string>

namespace tessarune::framework {

// What a model client knows of a failed call, carried in its error's chain as a typed payload
// (Error::typed): the class ("rate_limit", "auth", "quota", "overload", "bad_request", "upstream",
// "network"; empty when unknown) and the HTTP status (0 when no answer came). The retry predicate
// reads it before it falls back on the error's text.
struct ModelErrorClass {
  std::string kind;
  int status = 0;
};

}  // namespace tessarune::framework
