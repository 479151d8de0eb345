// The HTTP request tools: one tool per method (GET, POST, PUT, DELETE) that sends the model's
// request with the configured headers through the client it is given and answers with the body.
//
// Arguments: `url` (an absolute http or https URL), and for POST and PUT `body` (text; any other
// JSON value is sent as its JSON text). The answer of a 2xx status is the body as it came; any
// other status, or an empty body, is answered with the status line ("HTTP 404 Not Found") and the
// body after a blank line. Redirects are followed by the tool (fetch.h); bodies are read up to
// kMaxBodyBytes.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "framework/tool.h"
#include "httpclient/http.h"

namespace tessarune::webtools {

struct RequestToolConfig {
  std::string method;           // GET, POST, PUT or DELETE, in any case
  std::string name;             // empty: "request_" and the method in lower case
  std::string desc;             // empty: the tool's own description
  httpclient::Headers headers;  // sent with every request
  httpclient::HttpClient client;
};

// Fails on another method ("request tool: unsupported method %q") and on a header that could not
// be sent ("request tool: invalid header name %q", "request tool: invalid value for header %q").
Result<std::shared_ptr<const framework::Tool>> NewRequestTool(RequestToolConfig cfg);

}  // namespace tessarune::webtools
