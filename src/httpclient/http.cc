#include "httpclient/http.h"

#include "base/text.h"

namespace tessarune::httpclient {
namespace {

class MemoryBody final : public Body {
 public:
  explicit MemoryBody(std::string bytes) : bytes_(std::move(bytes)) {}
  Result<std::string> read() override { return std::exchange(bytes_, std::string()); }

 private:
  std::string bytes_;
};

}  // namespace

std::optional<std::string> header_value(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (text::equal_fold(k, name)) return v;
  }
  return std::nullopt;
}

void set_header(Headers& headers, std::string name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return text::equal_fold(h.first, name); });
  headers.emplace_back(std::move(name), std::move(value));
}

BodyPtr memory_body(std::string bytes) {
  return std::make_unique<MemoryBody>(std::move(bytes));
}

Result<std::string> read_all(Body& body) {
  std::string out;
  while (true) {
    std::string piece = TRY(body.read());
    if (piece.empty()) return out;
    out += piece;
  }
}

Request make_request(Context ctx, std::string method, std::string url, std::string body) {
  Request req;
  req.ctx = std::move(ctx);
  req.method = std::move(method);
  req.url = std::move(url);
  req.content_length = static_cast<int64_t>(body.size());
  req.body = memory_body(body);
  req.get_body = [body = std::move(body)] { return memory_body(body); };
  return req;
}

std::string_view status_text(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string status_line(int status, std::string_view reason) {
  if (reason.empty()) reason = status_text(status);
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

Result<Response> HttpClient::send(Request req) const {
  if (timeout > Duration::zero()) req.ctx = with_timeout(req.ctx, timeout).first;
  const auto& t = transport ? transport : default_transport();
  return t->round_trip(std::move(req));
}

}  // namespace tessarune::httpclient
