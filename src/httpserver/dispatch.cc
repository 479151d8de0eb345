// The way of one request through the server, on the engine's connection thread.
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"
#include "httpserver/form_feed.h"
#include "httpserver/impl.h"
#include "httpserver/logger.h"
#include "httpserver/stream_state.h"

namespace tessarune::httpserver {

namespace {

// Headers the engine adds to every request about the connection; the connection's addresses are
// read from the request itself, never from headers a client could send under these names.
bool engine_header(std::string_view name) {
  for (std::string_view own : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"}) {
    if (text::equal_fold(name, own)) return true;
  }
  return false;
}

std::string_view raw_path(std::string_view target) {
  return target.substr(0, target.find('?'));
}

Context::Request request_of(const httplib::Request& req, const detail::RouteMatch* match) {
  Context::Request out{
      .method = req.method, .path = req.path, .uri = req.target, .remote_addr = req.remote_addr};
  for (const auto& [key, value] : req.headers) {
    if (!engine_header(key)) out.headers.emplace_back(key, value);
  }
  out.query.insert(req.params.begin(), req.params.end());
  if (match) {
    out.params = match->params;
    out.route = match->route->pattern;
  }
  return out;
}

bool chunked(const httplib::Request& req) {
  return text::equal_fold(req.get_header_value("Transfer-Encoding"), "chunked");
}

// Whether the request announces a body: chunked, or a Content-Length other than 0.
bool has_body(const httplib::Request& req) {
  return chunked(req) || (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
}

Error unparsed_form() {
  return errorf("httpserver: the multipart form does not parse");
}

std::optional<size_t> content_length(const httplib::Request& req) {
  const std::string v = req.get_header_value("Content-Length");
  if (v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return static_cast<size_t>(std::stoull(v));
}

// Sends a file answer from disk, a piece at a time as the client takes it.
void file_answer(const Context& c, httplib::Response& res) {
  const std::shared_ptr<FileBody> file = c.file_body();
  res.set_content_provider(
      static_cast<size_t>(file->size), c.content_type(),
      [file](size_t offset, size_t length, httplib::DataSink& sink) {
        char buf[64 * 1024];
        const ssize_t n = ::pread(file->fd, buf, std::min(length, sizeof buf), static_cast<off_t>(offset));
        // A file that shrank since it was opened cannot keep the length promised.
        return n > 0 && sink.write(buf, static_cast<size_t>(n));
      },
      [file](bool) {});
}

// Copies the handler's answer into the engine's response. close: the body was not read, so the
// connection cannot carry another request.
void answer(const Context& c, httplib::Response& res, bool close) {
  res.status = c.answered() ? c.status() : 200;
  for (const auto& [key, value] : c.answer_headers()) res.set_header(key, value);
  if (c.file_body()) {
    file_answer(c, res);
  } else if (!c.content_type().empty()) {
    res.set_content(c.answer_body(), c.content_type());
  } else if (!c.answer_body().empty()) {
    res.set_content(c.answer_body(), "text/plain; charset=utf-8");
  }
  if (close) res.set_header("Connection", "close");
}

void plain(Context& c, int status, std::string text) {
  c.data(status, "text/plain; charset=utf-8", std::move(text));
}

// The part of a body read so far, against the route's limit.
struct Budget {
  size_t limit;
  size_t got = 0;
  bool over = false;
  // False once n more bytes would pass the limit.
  bool take(size_t n) {
    over = n > limit - got;
    got += over ? 0 : n;
    return !over;
  }
};

enum class Read { whole, over, broken };

// A multipart body through the engine's reader: each part's head, then its content in pieces.
Read read_parts(const httplib::ContentReader& reader, Budget& budget,
                const std::function<void(FormPart)>& on_head,
                const std::function<void(const char*, size_t)>& on_data) {
  bool in_part = false;
  const bool ok = reader(
      [&](const httplib::MultipartFormData& part) {
        on_head(FormPart{part.name, part.filename, part.content_type, {}});
        in_part = true;
        return true;
      },
      [&](const char* data, size_t n) {
        if (!budget.take(n) || !in_part) return false;
        on_data(data, n);
        return true;
      });
  return budget.over ? Read::over : ok ? Read::whole : Read::broken;
}

void stream_answer(const Context& c, httplib::Response& res, std::shared_ptr<std::thread> worker) {
  const auto state = c.stream_state();
  res.status = 200;
  for (const auto& [key, value] : c.answer_headers()) res.set_header(key, value);
  res.set_chunked_content_provider(
      "text/event-stream",
      [state](size_t, httplib::DataSink& sink) {
        std::unique_lock lock(state->mu);
        state->write = [&sink](std::string_view bytes) { return sink.write(bytes.data(), bytes.size()); };
        state->cv.notify_all();
        state->cv.wait(lock, [&] { return state->handler_done; });
        state->write = nullptr;
        state->ended = true;
        lock.unlock();
        sink.done();
        return true;
      },
      [state, worker](bool) {
        {
          std::lock_guard lock(state->mu);
          state->ended = true;
        }
        state->cv.notify_all();
        std::call_once(state->joined, [&] { worker->join(); });
      });
}

}  // namespace

void Server::Impl::serve(const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader* reader) {
  const std::string_view raw = raw_path(req.target);
  const auto match = router.match(req.method, raw);
  auto [ctx, cancel] = with_cancel(root);
  auto c = std::make_shared<httpserver::Context>(request_of(req, match ? &*match : nullptr), ctx);
  c->stream_state()->cancel = cancel;
  const bool body = reader != nullptr && has_body(req);

  for (const auto& m : middleware) {
    m(*c);
    if (c->aborted() || c->answered()) return answer(*c, res, body);
  }
  if (match) {
    const RouteOptions& options = match->route->options;
    if (body && refuse_body(*c, req, options)) return answer(*c, res, true);
    if (body && options.stream_form && req.is_multipart_form_data()) {
      return stream_form(c, match->route->handler, *reader, options, res);
    }
    const Body read = body ? read_body(*c, req, *reader, options) : Body::read;
    if (read == Body::answered) return answer(*c, res, true);
    return run(c, match->route->handler, res, read == Body::unreadable_form);
  }
  if (raw.size() > 1 && raw.back() == '/' && router.match(req.method, raw.substr(0, raw.size() - 1))) {
    std::string location(raw.substr(0, raw.size() - 1));
    if (const size_t q = req.target.find('?'); q != std::string::npos) location += req.target.substr(q);
    c->redirect(308, std::move(location));
    return answer(*c, res, body);
  }
  if ((req.method == "GET" || req.method == "HEAD") && serve_static(*c)) return answer(*c, res, body);
  if (fallback) {
    if (body && over_limit(req, limits)) {
      too_large(*c, limits);
      return answer(*c, res, true);
    }
    return run(c, fallback, res, body);
  }
  plain(*c, 404, "404 page not found");
  answer(*c, res, body);
}

bool Server::Impl::refuse_body(httpserver::Context& c, const httplib::Request& req,
                               const RouteOptions& options) {
  if (!chunked(req) && !content_length(req)) {
    plain(c, 400, "malformed Content-Length");
    return true;
  }
  if (over_limit(req, options)) {
    too_large(c, options);
    return true;
  }
  return false;
}

Server::Impl::Body Server::Impl::read_body(httpserver::Context& c, const httplib::Request& req,
                                           const httplib::ContentReader& reader,
                                           const RouteOptions& options) {
  const size_t limit = effective(options).max_body;
  Budget budget{limit};
  if (req.is_multipart_form_data()) {
    Form form;
    const Read read = read_parts(
        reader, budget, [&](FormPart part) { form.parts.push_back(std::move(part)); },
        [&](const char* data, size_t n) { form.parts.back().content.append(data, n); });
    if (read == Read::over) {
      too_large(c, options);
      return Body::answered;
    }
    if (read == Read::broken) {
      c.set_form(fail(unparsed_form()));
      return Body::unreadable_form;
    }
    c.set_form(std::move(form));
    return Body::read;
  }
  std::string bytes;
  const bool ok = reader([&](const char* data, size_t n) {
    if (!budget.take(n)) return false;
    bytes.append(data, n);
    return true;
  });
  if (budget.over) {
    too_large(c, options);
    return Body::answered;
  }
  if (!ok) {
    plain(c, 400, "the request body could not be read");
    return Body::answered;
  }
  c.set_body(std::move(bytes));
  return Body::read;
}

RouteOptions Server::Impl::effective(const RouteOptions& options) const {
  return RouteOptions{options.max_body != 0 ? options.max_body : limits.max_body,
                      options.too_large ? options.too_large : limits.too_large};
}

bool Server::Impl::over_limit(const httplib::Request& req, const RouteOptions& options) const {
  const auto length = chunked(req) ? std::nullopt : content_length(req);
  return length && *length > effective(options).max_body;
}

void Server::Impl::too_large(httpserver::Context& c, const RouteOptions& options) {
  const RouteOptions o = effective(options);
  if (o.too_large) o.too_large(c);
  // Without a handler of its own, the plain answer replaces whatever was answered before.
  if (!o.too_large || !c.answered()) plain(c, 413, "request body too large");
}

int Server::Impl::expect_continue(const httplib::Request& req, httplib::Response& res) {
  const auto match = router.match(req.method, raw_path(req.target));
  if (!match && !fallback) return 100;
  const RouteOptions& options = match ? match->route->options : limits;
  if (!over_limit(req, options)) return 100;
  httpserver::Context c(request_of(req, match ? &*match : nullptr), root);
  too_large(c, options);
  answer(c, res, true);
  return res.status;
}

void Server::Impl::stream_form(const std::shared_ptr<httpserver::Context>& c, const Handler& handler,
                               const httplib::ContentReader& reader, const RouteOptions& options,
                               httplib::Response& res) {
  auto feed = std::make_shared<detail::FormFeed>();
  c->set_form_feed(feed);
  Worker worker = start(c, handler);
  Budget budget{effective(options).max_body};
  const Read read = read_parts(
      reader, budget, [&](FormPart part) { feed->head(std::move(part)); },
      [&](const char* data, size_t n) { feed->data(data, n); });
  feed->finish(read == Read::whole  ? std::nullopt
               : read == Read::over ? std::optional(errorf("httpserver: the request body passes the limit"))
                                    : std::optional(unparsed_form()));
  finish(c, std::move(worker), res, read != Read::whole, read == Read::over ? &options : nullptr);
}

void Server::Impl::run(const std::shared_ptr<httpserver::Context>& c, const Handler& handler,
                       httplib::Response& res, bool close) {
  finish(c, start(c, handler), res, close, nullptr);
}

Server::Impl::Worker Server::Impl::start(const std::shared_ptr<httpserver::Context>& c,
                                         const Handler& handler) {
  const auto state = c->stream_state();
  return std::make_shared<std::thread>([c, &handler, state] {
    try {
      handler(*c);
    } catch (...) {
      log(c->ctx(), LogLevel::error,
          fmt::format("httpserver: {} {}: the handler failed: {}", c->method(), text::quote(c->uri()),
                      exception_text(std::current_exception())));
      if (!c->answered()) plain(*c, 500, "internal server error");
    }
    c->end_form_stream();
    {
      std::lock_guard lock(state->mu);
      state->handler_done = true;
    }
    state->cv.notify_all();
  });
}

void Server::Impl::finish(const std::shared_ptr<httpserver::Context>& c, Worker worker,
                          httplib::Response& res, bool close, const RouteOptions* too_large_for) {
  const auto state = c->stream_state();
  bool streaming = false;
  {
    std::unique_lock lock(state->mu);
    state->cv.wait(lock, [&] { return state->handler_done || state->opened; });
    streaming = state->opened;
  }
  if (streaming) return stream_answer(*c, res, std::move(worker));
  worker->join();
  if (too_large_for) too_large(*c, *too_large_for);
  answer(*c, res, close);
}

bool Server::Impl::serve_static(httpserver::Context& c) {
  if (static_dir.empty()) return false;
  const std::string rel = path::clean("/" + c.path()).substr(1);
  auto file = path::resolve_under(static_dir, rel);
  if (file && fs::is_dir(*file)) file = path::resolve_under(static_dir, path::join(rel, static_index));
  if (!file || !fs::is_regular(*file)) return false;
  auto bytes = fs::read_file(*file);
  if (!bytes) return false;
  c.data(200, content_type_of(*file), std::move(*bytes));
  return true;
}

}  // namespace tessarune::httpserver
