/*
 * Supplies what transports and their callers share: in-memory bodies, header access that ignores
 * case, status texts, Retry-After parsing and the client's send. A Body hands out pieces until an
 * empty one marks its end, and both MemoryBody and read_all rest on that rule. retry_after reads a
 * count of seconds itself and passes other text to http_date, which scans three date forms and
 * checks the ranges. send adds a deadline and picks the transport, whose round_trip does the work.
 */
#include "httpclient/http.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>

#include "base/text.h"

namespace tessarune::httpclient {
namespace {

class MemoryBody final : public Body {
 public:
  explicit MemoryBody(std::string bytes) : bytes_(std::move(bytes)) {}
  // The first read takes all the bytes and leaves the string empty, so the next one reports the
  // end.
  Result<std::string> read() override { return std::exchange(bytes_, std::string()); }

 private:
  std::string bytes_;
};

// 0 for "Jan" to 11 for "Dec".
std::optional<int> month_of(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == name) return static_cast<int>(i);
  }
  return std::nullopt;
}

struct DateParts {
  // Room for the three letters %3[A-Za-z] may store and the terminating zero.
  char month[4] = {};
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
};

// The parts of "Sun, 06 Nov 1994 08:49:37 GMT", or of the obsolete forms
// "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994".
std::optional<DateParts> scan_http_date(const std::string& v) {
  DateParts p;
  int used = -1;
  // Six fields alone do not prove a match, since sscanf also returns 6 when the text after them
  // differs. %n is stored only if the whole format matched, and comparing it with the length rules
  // out trailing text. used goes back to -1 before each try; fields left by a failed try do no
  // harm, as a full match writes all six again.
  const auto whole = [&](int fields) { return fields == 6 && used == static_cast<int>(v.size()); };
  if (whole(std::sscanf(v.c_str(), "%*3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d GMT%n", &p.day, p.month,
                        &p.year, &p.hour, &p.minute, &p.second, &used))) {
    return p;
  }
  used = -1;
  if (whole(std::sscanf(v.c_str(), "%*[A-Za-z], %2d-%3[A-Za-z]-%2d %2d:%2d:%2d GMT%n", &p.day, p.month,
                        &p.year, &p.hour, &p.minute, &p.second, &used))) {
    // Two-digit years from 70 up belong to the 1900s: 94 becomes 1994, while 37 becomes 2037.
    p.year += p.year < 70 ? 2000 : 1900;
    return p;
  }
  used = -1;
  if (whole(std::sscanf(v.c_str(), "%*3[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d%n", p.month, &p.day, &p.hour,
                        &p.minute, &p.second, &p.year, &used))) {
    return p;
  }
  return std::nullopt;
}

// An HTTP date as Unix seconds.
std::optional<int64_t> http_date(const std::string& v) {
  const std::optional<DateParts> p = scan_http_date(v);
  if (!p) return std::nullopt;
  const std::optional<int> month = month_of(p->month);
  // Second 60 admits a leap second, which timegm carries over: 23:59:60 becomes midnight of the
  // next day.
  if (!month || p->day < 1 || p->day > 31 || p->hour > 23 || p->minute > 59 || p->second > 60) {
    return std::nullopt;
  }
  std::tm t{};
  t.tm_year = p->year - 1900;
  t.tm_mon = *month;
  t.tm_mday = p->day;
  t.tm_hour = p->hour;
  t.tm_min = p->minute;
  t.tm_sec = p->second;
  // timegm reads the fields as UTC, as GMT demands; mktime would shift them by the local time
  // zone.
  return static_cast<int64_t>(::timegm(&t));
}

}  // namespace

std::optional<Duration> retry_after(std::string_view value, Time now) {
  const std::string v(text::trim_space(value));
  if (v.empty()) return std::nullopt;
  if (std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // More than a few decades would overflow the count; any caller caps far below it.
    constexpr int64_t kMost = 1'000'000'000;
    // The length is tested first because std::stoll throws on a number too large for it. Ten
    // digits always fit: 9999999999 is parsed and then cut to kMost, while 120 stays 120.
    const int64_t seconds = v.size() > 10 ? kMost : std::min<int64_t>(std::stoll(v), kMost);
    return std::chrono::seconds(seconds);
  }
  const std::optional<int64_t> at = http_date(v);
  if (!at) return std::nullopt;
  // A date already past means no wait, not a negative one.
  return std::max(Duration::zero(), Time::from_unix(*at).since(now));
}

// When a name occurs more than once, the first value wins.
std::optional<std::string> header_value(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (text::equal_fold(k, name)) return v;
  }
  return std::nullopt;
}

void set_header(Headers& headers, std::string name, std::string value) {
  // Every spelling of the name is removed, so exactly one entry is left, at the end of the list.
  // name is moved from only after this search has used it.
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
  // Reading a memory body uses it up, so the request gets a copy and get_body keeps the original,
  // building a fresh body on each call. The move must stay last, after the size and the copy are
  // taken.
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

// 304 is left out: it answers a conditional request and names no other URL to follow.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string status_line(int status, std::string_view reason) {
  // A given reason is kept. Without one, 404 becomes "404 Not Found", and a code status_text does
  // not know, such as 599, stays a bare "599".
  if (reason.empty()) reason = status_text(status);
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

Result<Response> HttpClient::send(Request req) const {
  // The deadline travels in the request's context, so with the curl transport it also covers
  // reading the body after send has returned. A zero timeout adds no deadline.
  if (timeout > Duration::zero()) req.ctx = with_timeout(req.ctx, timeout).first;
  const auto& t = transport ? transport : default_transport();
  return t->round_trip(std::move(req));
}

}  // namespace tessarune::httpclient
