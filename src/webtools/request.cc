/*
 * Builds a tool that sends one kind of HTTP request. NewRequestTool checks the method and the
 * headers once, before a tool exists, and then stores them with the client in a closure. Each call
 * parses its arguments into RequestArgs, runs fetch and turns the answer into text. Only a failed
 * fetch is an error of the call; an HTTP error status comes back as ordinary text.
 */
#include "webtools/request.h"

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "framework/typed_tool.h"
#include "webtools/fetch.h"

namespace tessarune::webtools {
namespace {

struct RequestArgs {
  std::string url;
  std::optional<std::string> body;
};

// A missing url, or one that is not a string, makes the JSON library throw. A missing or null body
// stays unset.
void from_json(const nlohmann::json& j, RequestArgs& a) {
  j.at("url").get_to(a.url);
  if (auto it = j.find("body"); it != j.end() && !it->is_null()) {
    // A string is sent without its JSON quotes; an object such as {"a": 1} is sent as {"a":1}.
    a.body = it->is_string() ? it->get<std::string>() : it->dump();
  }
}

// RFC 9110 token characters.
bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    // "X-Api-Key" passes, while "X Key" fails on the blank.
    if (std::isalnum(u) == 0 && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

Result<void> check_headers(const httpclient::Headers& headers) {
  for (const auto& [k, v] : headers) {
    if (!valid_header_name(k)) return failf("request tool: invalid header name {}", text::quote(k));
    // A CR or LF would end the header line and let the value start another one. The length 3 is
    // needed because the literal would otherwise stop at its NUL. The error names the header but
    // leaves out its value, which may be a key.
    if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return failf("request tool: invalid value for header {}", text::quote(k));
    }
  }
  return ok();
}

std::string answer_text(const Fetched& f) {
  // An empty 2xx answer falls through to the status line, so a 204 reads "HTTP 204 No Content" and
  // not as an empty string.
  if (f.status >= 200 && f.status < 300 && !f.body.empty()) return f.body;
  std::string out = "HTTP " + status_line(f);
  if (!f.body.empty()) out += "\n\n" + f.body;
  return out;
}

std::string default_desc(const std::string& method, bool with_body) {
  std::string d = fmt::format(
      "Sends an HTTP {} request to the given URL and returns the response body as text. A status other "
      "than 2xx is reported as the status line followed by the body.",
      method);
  if (with_body) d += " The body is sent as given.";
  return d;
}

}  // namespace

Result<std::shared_ptr<const framework::Tool>> NewRequestTool(RequestToolConfig cfg) {
  const std::string method = [&] {
    std::string m = cfg.method;
    for (auto& c : m) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return m;
  }();
  if (method != "GET" && method != "POST" && method != "PUT" && method != "DELETE") {
    return failf("request tool: unsupported method {}", text::quote(cfg.method));
  }
  TRY(check_headers(cfg.headers));
  const bool with_body = method == "POST" || method == "PUT";
  std::vector<framework::ToolField> fields = {
      {"url", "string", "The absolute http or https URL to send the request to.", true}};
  if (with_body) fields.push_back({"body", "string", "The request body.", false});
  std::string name = cfg.name.empty() ? "request_" + text::to_lower(method) : cfg.name;
  std::string desc = cfg.desc.empty() ? default_desc(method, with_body) : cfg.desc;

  framework::TypedInvoke<RequestArgs> run = [method, with_body, headers = std::move(cfg.headers),
                                             client = std::move(cfg.client)](
                                                const Context& ctx, RequestArgs args) -> Result<std::string> {
    // The headers are copied for each call, so the tool can be used again. They go into headers
    // and not every_hop, so a redirect to another origin does not carry them along.
    Fetch req{.method = method, .url = std::move(args.url), .headers = headers};
    // POST and PUT without a body argument send an empty body rather than none. For GET and DELETE
    // a body argument is ignored.
    if (with_body) req.body = args.body.value_or("");
    const Fetched f = TRY(fetch(ctx, client, std::move(req)));
    return answer_text(f);
  };
  return framework::make_typed_tool<RequestArgs>(std::move(name), std::move(desc), fields, std::move(run));
}

}  // namespace tessarune::webtools
