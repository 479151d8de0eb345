// The way of one request through the server, on a handler thread.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"
#include "httpserver/form_feed.h"
#include "httpserver/impl.h"
#include "httpserver/logger.h"
#include "httpserver/stream_state.h"

namespace tessarune::httpserver {

namespace {

// Without a '?', find gives npos and substr takes the whole target. The view points into the
// target's storage and must not outlive it.
std::string_view raw_path(std::string_view target) {
  return target.substr(0, target.find('?'));
}

// Splits on '&' and on the first '=' before unescaping, so an escaped separator stays inside its
// name or value. For example, /s?a=1&&b&a=x=y gives a twice ("1", then "x=y") and b with an empty
// value.
std::multimap<std::string, std::string> query_of(std::string_view target) {
  std::multimap<std::string, std::string> out;
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return out;
  for (const auto& pair : text::split(target.substr(q + 1), "&")) {
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    const std::string_view p(pair);
    out.emplace(detail::unescape_query(p.substr(0, eq)),
                eq == std::string_view::npos ? std::string() : detail::unescape_query(p.substr(eq + 1)));
  }
  return out;
}

Context::Request request_of(const detail::RequestHead& head, const detail::RouteMatch* match) {
  Context::Request out{.method = head.method,
                       .path = detail::unescape_path(raw_path(head.target)),
                       .uri = head.target,
                       .remote_addr = head.remote_addr,
                       .headers = head.headers,
                       .query = query_of(head.target)};
  if (match) {
    out.params = match->params;
    out.route = match->route->pattern;
  }
  return out;
}

void plain(Context& c, int status, std::string text) {
  c.data(status, "text/plain; charset=utf-8", std::move(text));
}

// The answer is in the context; close: a body came that is left unread.
detail::Admission answered(detail::Admission a, bool close) {
  a.next = detail::Admission::Next::answer;
  a.close = close;
  return a;
}

}  // namespace

std::string detail::RequestHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (text::equal_fold(key, name)) return value;
  }
  return {};
}

// Finds the route first, so that middleware already sees its pattern and params, then runs the
// middleware whether or not a route matched. The first one that aborts or answers ends the way;
// run answers for one that throws, so that ends it too.
detail::Admission Server::Impl::admit(detail::RequestHead head,
                                      const std::function<void(detail::StreamState&)>& attach) {
  const std::string& target = head.target;
  const std::string_view raw = raw_path(target);
  const auto match = router.match(head.method, raw);
  auto [ctx, cancel] = with_cancel(root);
  detail::Admission a;
  const bool body = head.has_body();
  a.c = std::make_shared<httpserver::Context>(request_of(head, match ? &*match : nullptr), ctx);
  a.c->stream_state()->cancel = cancel;
  attach(*a.c->stream_state());
  Context& c = *a.c;

  for (const auto& m : middleware) {
    run(c, m);
    if (c.aborted() || c.answered()) return answered(std::move(a), body);
  }
  if (match) return to_handler(std::move(a), head, match->route->handler, match->route->options);
  // The size test keeps "/" itself from being cut to an empty path. When /users has a route and
  // /users/ has none, /users/?a=1 is sent to /users?a=1; 308 has the client repeat the same method
  // and body.
  if (raw.size() > 1 && raw.back() == '/' && router.match(c.method(), raw.substr(0, raw.size() - 1))) {
    std::string location(raw.substr(0, raw.size() - 1));
    if (const size_t q = target.find('?'); q != std::string::npos) location += target.substr(q);
    c.redirect(308, std::move(location));
    return answered(std::move(a), body);
  }
  if (fallback) return to_handler(std::move(a), head, fallback, limits);
  plain(c, 404, "404 page not found");
  return answered(std::move(a), body);
}

detail::Admission Server::Impl::to_handler(detail::Admission a, const detail::RequestHead& head,
                                           const Handler& handler, const RouteOptions& options) {
  Context& c = *a.c;
  const RouteOptions o = effective(options);
  a.handler = handler;
  a.options = o;
  // Decided before the form check, so a stream_form route gets no feed for a request without a
  // body.
  if (!head.has_body()) {
    a.next = detail::Admission::Next::run;
    return a;
  }
  // A body that is not chunked got past has_body only with a length set, so the dereference holds.
  // Exactly max_body passes; a chunked body declares no size and can only be counted while it is
  // read.
  if (!head.chunked && *head.length > o.max_body) {
    too_large(c, o);
    return answered(std::move(a), true);
  }
  if (!detail::Inflater::coding_of(head.header("Content-Encoding"))) {
    plain(c, 415, "unsupported Content-Encoding");
    return answered(std::move(a), true);
  }
  a.next = detail::Admission::Next::read_body;
  if (o.stream_form && detail::is_multipart_form(head.header("Content-Type"))) {
    a.feed = std::make_shared<detail::FormFeed>();
    c.set_form_feed(a.feed);
    a.next = detail::Admission::Next::stream_form;
  }
  return a;
}

// A zero max_body and an empty too_large count as unset: under a server limit of 1000, a route's 0
// becomes 1000 and its 50 stays 50. Options already filled in come out unchanged.
RouteOptions Server::Impl::effective(const RouteOptions& options) const {
  return RouteOptions{options.max_body != 0 ? options.max_body : limits.max_body,
                      options.too_large ? options.too_large : limits.too_large, options.stream_form};
}

void Server::Impl::too_large(httpserver::Context& c, const RouteOptions& options) {
  const RouteOptions o = effective(options);
  if (o.too_large) o.too_large(c);
  // Without a handler of its own, the plain answer replaces whatever was answered before.
  if (!o.too_large || !c.answered()) plain(c, 413, "request body too large");
}

void Server::Impl::run(httpserver::Context& c, const Handler& handler) {
  try {
    handler(c);
  } catch (...) {
    log(c.ctx(), LogLevel::error,
        fmt::format("httpserver: {} {}: the handler failed: {}", c.method(), text::quote(c.uri()),
                    exception_text(std::current_exception())));
    // An answer given before the exception stands.
    if (!c.answered()) plain(c, 500, "internal server error");
  }
  // Placed after the try so that a handler that threw ends its form stream as well.
  c.end_form_stream();
}

bool serve_file_under(Context& c, const std::string& dir, const std::string& index) {
  const std::string rel = path::clean("/" + c.path()).substr(1);
  auto file = path::resolve_under(dir, rel);
  if (file && fs::is_dir(*file)) file = path::resolve_under(dir, path::join(rel, index));
  if (!file) return false;
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the type check below then turns
  // it away.
  const int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  // Asks the open descriptor, not the path, so type and size belong to the file that was opened
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  c.file(200, content_type_of(*file), fd, static_cast<uint64_t>(st.st_size));
  return true;
}

}  // namespace tessarune::httpserver
