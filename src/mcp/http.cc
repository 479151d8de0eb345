#include <map>

#include "base/text.h"
#include "httpclient/http.h"
#include "httpclient/sse.h"
#include "mcp/mcp.h"

namespace tessarune::mcp {
namespace {

constexpr size_t kErrorSnippet = 300;
constexpr size_t kMaxBody = 64 << 20;
// Ending the session is a courtesy to the server; a server that does not answer must not hold up close.
constexpr auto kDeleteGrace = std::chrono::seconds(5);

struct CaseLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return text::to_lower(a) < text::to_lower(b);
  }
};
using HeaderMap = std::map<std::string, std::string, CaseLess>;

// One transport for every endpoint, so that calls to a server reuse its connection.
const httpclient::Transport& transport() {
  static const auto t = httpclient::curl_transport({}, httpclient::Connections::shared);
  return *t;
}

// A failed transfer reads "http: <method> <url>: <cause>"; the end of the call's context is
// reported as it is.
Error transfer_error(const Context& ctx, const Error& err) {
  if (ctx.done()) return context_error(ctx);
  return wrapf(err, "http");
}

// Sends the request; its Context is ctx.
Result<httpclient::Response> exchange(const Context& ctx, httpclient::Request req) {
  auto resp = transport().round_trip(std::move(req));
  if (!resp) return fail(transfer_error(ctx, resp.error()));
  return resp;
}

bool answers(const Message& msg, std::optional<int64_t> id) {
  if (!id) return false;
  if (msg.is_array()) {
    for (const auto& m : msg) {
      if (answers(m, id)) return true;
    }
    return false;
  }
  if (!msg.is_object() || msg.contains("method")) return false;
  auto it = msg.find("id");
  return it != msg.end() && it->is_number_integer() && it->get<int64_t>() == *id;
}

bool has_type(const std::string& content_type, std::string_view want) {
  return text::to_lower(text::trim_space(content_type)).starts_with(want);
}

// What one POST brought back, filled while its body streams in.
struct Reply {
  std::optional<int64_t> answer_id;
  const Transport::Handlers* handlers;
  logging::Logger log;
  std::string body;  // a JSON answer or an error text
  httpclient::SseParser sse;
  bool answered = false;
  bool too_big = false;

  bool deliver(std::string_view text) {
    auto msg = json::parse_ordered(text);
    if (!msg) {
      log.warn("the server sent a message that is not JSON",
               {{"message", std::string(text::cut_utf8(text, 200))}, {"err", msg.error()}});
      auto answer = unreadable_answer(text, msg.error());
      if (!answer) return true;
      msg = std::move(*answer);
    }
    const bool is_answer = answers(*msg, answer_id);
    handlers->message(std::move(*msg));
    if (is_answer) answered = true;
    return !is_answer;
  }

  // Takes the next piece of the body; false once no more is wanted.
  bool take(int status, const std::string& content_type, std::string_view chunk) {
    const bool ok_status = status >= 200 && status < 300;
    if (ok_status && has_type(content_type, "text/event-stream")) {
      return sse.feed(chunk, [&](const httpclient::SseEvent& ev) {
        if (ev.event != "message" || text::trim_space(ev.data).empty()) return true;  // priming events
        return deliver(ev.data);
      });
    }
    const size_t cap = ok_status ? kMaxBody : kErrorSnippet;
    if (body.size() + chunk.size() > cap) {
      body.append(chunk.substr(0, cap - body.size()));
      too_big = ok_status;
      return false;
    }
    body.append(chunk);
    return true;
  }

  // Reads the body until its end or until take wants no more.
  Result<void> read(const Context& ctx, httpclient::Body& from, int status, const std::string& content_type) {
    while (true) {
      auto piece = from.read();
      if (!piece) return fail(transfer_error(ctx, piece.error()));
      if (piece->empty() || !take(status, content_type, *piece)) return ok();
    }
  }
};

// The protocol answers a session the server no longer knows with 404; some servers in wide use
// answer 400 and say so in the body.
bool session_forgotten(int status, const std::string& body) {
  return status == 404 || (status == 400 && text::contains(text::to_lower(body), "session"));
}

}  // namespace

Result<std::unique_ptr<HttpTransport>> HttpTransport::open(std::string url, HttpOptions opts) {
  const std::string lower = text::to_lower(url);
  const size_t scheme = lower.starts_with("http://") ? 7 : lower.starts_with("https://") ? 8 : 0;
  if (scheme == 0) return failf("the URL must begin with http:// or https://");
  if (url.size() == scheme || url[scheme] == '/') return failf("the URL names no host");
  return std::unique_ptr<HttpTransport>(new HttpTransport(std::move(url), std::move(opts)));
}

HttpTransport::~HttpTransport() {
  (void)close();
}

Result<void> HttpTransport::start(const Context&, Handlers handlers) {
  std::lock_guard lock(mu_);
  if (closed_) return fail(ErrClosed);
  handlers_ = std::move(handlers);
  return ok();
}

void HttpTransport::set_protocol_version(std::string version) {
  std::lock_guard lock(mu_);
  protocol_version_ = std::move(version);
  session_lost_ = false;
}

bool HttpTransport::needs_initialize() const {
  std::lock_guard lock(mu_);
  return session_lost_;
}

std::string HttpTransport::session_id() const {
  std::lock_guard lock(mu_);
  return session_id_;
}

Result<void> HttpTransport::send(const Context& ctx, const std::string& message, const SendOptions& opts) {
  HeaderMap headers;
  for (const auto& [k, v] : opts_.headers) headers[k] = v;
  for (const auto& [k, v] : opts.headers) headers[k] = v;
  headers["Content-Type"] = "application/json";
  headers["Accept"] = "application/json, text/event-stream";
  std::string sent_session;
  {
    std::lock_guard lock(mu_);
    if (closed_) return fail(ErrClosed);
    sent_session = session_id_;
    if (!session_id_.empty()) headers["Mcp-Session-Id"] = session_id_;
    if (!protocol_version_.empty()) headers["MCP-Protocol-Version"] = protocol_version_;
  }
  httpclient::Request req = httpclient::make_request(ctx, "POST", url_, message);
  req.headers = {headers.begin(), headers.end()};
  Reply reply{.answer_id = opts.answer_id, .handlers = &handlers_, .log = opts_.log};
  httpclient::Response resp = TRY(exchange(ctx, std::move(req)));
  const std::string content_type = httpclient::header_value(resp.headers, "Content-Type").value_or("");
  TRY(reply.read(ctx, *resp.body, resp.status, content_type));
  resp.body.reset();  // the exchange ends once the answer is in, whatever the server sends after it

  const bool ok_status = resp.status >= 200 && resp.status < 300;
  if (ok_status) {
    if (auto sid = httpclient::header_value(resp.headers, "Mcp-Session-Id"); sid && !sid->empty()) {
      std::lock_guard lock(mu_);
      session_id_ = *sid;
    }
  } else if (!sent_session.empty() && session_forgotten(resp.status, reply.body)) {
    std::lock_guard lock(mu_);
    if (session_id_ == sent_session) {
      session_id_.clear();
      session_lost_ = true;
    }
    return fail(ErrSessionExpired);
  }
  if (!ok_status) {
    std::string snippet(text::trim_space(text::cut_utf8(reply.body, kErrorSnippet)));
    if (snippet.empty()) return failf("the server answered HTTP {}", resp.status);
    return failf("the server answered HTTP {}: {}", resp.status, text::to_valid_utf8(snippet));
  }
  if (reply.too_big) return failf("the server's answer exceeds {} bytes", kMaxBody);
  if (has_type(content_type, "application/json") && !text::trim_space(reply.body).empty()) {
    reply.deliver(reply.body);
  } else if (!has_type(content_type, "text/event-stream") && opts.answer_id && resp.status != 202) {
    return failf("the server answered with the content type {}", text::quote(content_type));
  }
  if (opts.answer_id && !reply.answered) {
    if (has_type(content_type, "text/event-stream"))
      return failf("the server ended the event stream before answering");
    return failf("the server sent no answer (HTTP {})", resp.status);
  }
  return ok();
}

Result<void> HttpTransport::close() {
  std::string sid, version;
  {
    std::lock_guard lock(mu_);
    if (closed_) return ok();
    closed_ = true;
    sid = std::exchange(session_id_, "");
    version = protocol_version_;
  }
  if (sid.empty()) return ok();
  HeaderMap headers;
  for (const auto& [k, v] : opts_.headers) headers[k] = v;
  headers["Mcp-Session-Id"] = sid;
  if (!version.empty()) headers["MCP-Protocol-Version"] = version;
  auto [ctx, cancel] = with_timeout(Context(), kDeleteGrace);
  httpclient::Request req{
      .ctx = ctx, .method = "DELETE", .url = url_, .headers = {headers.begin(), headers.end()}};
  // The server may refuse to end sessions (405); either way we are done with it.
  if (auto resp = exchange(ctx, std::move(req))) (void)httpclient::read_all(*resp->body);
  cancel();
  return ok();
}

}  // namespace tessarune::mcp
