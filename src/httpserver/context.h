// One request as a handler sees it, and the answer it gives: a plain answer, a redirect, or a
// server-sent-event stream.
//
// A Context lives for one request. The request side is fixed before the first handler runs; the
// answer side is written by the handlers of the request, one at a time. A stream, once opened, is
// written to the client while the handler keeps running; any thread may send on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace tessarune::httpserver {

using Header = std::pair<std::string, std::string>;

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;      // the form field
  std::string filename;  // as sent; empty for a plain field
  std::string content_type;
  std::string content;
};

struct Form {
  std::vector<FormPart> parts;  // in body order

  // The parts of the field that carry a file name, in body order.
  std::vector<const FormPart*> files(std::string_view field) const;
};

namespace detail {
struct StreamState;
struct FormFeed;
}  // namespace detail

// A multipart/form-data body read while it arrives, for a route with RouteOptions::stream_form.
// The engine stops reading from the client while about a megabyte is unread, so a handler that
// keeps one part at a time holds about one part. Once the handler returns, the rest of the body
// is read and dropped, within the route's limit, so the client gets the answer.
class FormStream {
 public:
  explicit FormStream(std::shared_ptr<detail::FormFeed> feed) : feed_(std::move(feed)) {}

  // The next part with an empty content, skipping what is left of the current one; none after
  // the last part. An error once the body broke off, did not parse or passed the limit.
  Result<std::optional<FormPart>> next();
  // Appends at most max bytes more of the current part's content to out; 0 at the part's end.
  Result<size_t> read(std::string& out, size_t max);

 private:
  friend class Context;
  std::shared_ptr<detail::FormFeed> feed_;
};

// The file behind a file answer; closed when the answer is done with it.
struct FileBody {
  int fd = -1;
  uint64_t size = 0;
  FileBody(int fd, uint64_t size) : fd(fd), size(size) {}
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
};

// A server-sent-event response. Sends are serialised, so events of two threads never interleave.
//
// The response outlives the handler: it ends once the handler has returned and the last handle to
// the stream is gone. A producer that must not hold a thread while it waits for its next event
// keeps a handle and uses the callbacks below; they run on the server's handler threads (the close
// hooks on whichever engine thread closes the stream), and a send made inside one never waits.
class EventStream {
 public:
  explicit EventStream(std::shared_ptr<detail::StreamState> state) : state_(std::move(state)) {}
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // Sends one event, "data:" and each line of payload, then a blank line, written to the client
  // at once. Outside a callback it waits while a quarter of a megabyte is still to go. False once
  // the stream is closed: a write failed, the client left or read nothing for a minute, or the
  // response ended. That is how a departed client shows.
  bool send(std::string_view payload);
  // Whether the stream is closed.
  bool closed() const;

  // Whether a send would not wait (also once closed).
  bool ready() const;
  // Runs fn once a send would not wait (at once when it would not now).
  void when_ready(std::function<void()> fn);
  // Runs fn once, when the stream closes, on the thread that closes it; fn must not block.
  void on_close(std::function<void()> fn);
  // Runs fn soon.
  void post(std::function<void()> fn);
  // Runs fn after delay. Callbacks still due when the server stops are dropped.
  void after(Duration delay, std::function<void()> fn);

 private:
  std::shared_ptr<detail::StreamState> state_;
};

class Context {
 public:
  struct Request {
    std::string method;  // as sent
    std::string path;    // percent-decoded
    std::string uri;     // the request target as sent, query included
    std::string remote_addr;
    std::vector<Header> headers;
    std::multimap<std::string, std::string> query;  // decoded
    std::vector<Header> params;                     // path parameters, unescaped
    std::string route;                              // the matched pattern; "" outside a route
    std::string body;
  };

  Context(Request request, tessarune::Context ctx);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // --- The request ---------------------------------------------------------------------------------
  const Request& request() const { return req_; }
  const std::string& method() const { return req_.method; }
  const std::string& path() const { return req_.path; }
  const std::string& uri() const { return req_.uri; }
  const std::string& body() const { return req_.body; }
  // The first value under name, compared case-insensitively; "" when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  // The path parameter written ":name" in the route; "" when the route has none.
  std::string param(std::string_view name) const;
  // The first value of a query key; "" when absent.
  std::string query(std::string_view name) const;
  bool has_query(std::string_view name) const;
  // The parts of a multipart/form-data body; an error when the body is not one or did not parse.
  Result<const Form*> form() const;
  // The parts as they arrive, on a route with stream_form; an error when the body is no
  // multipart/form-data.
  Result<FormStream*> form_stream();

  // The request's context: ended when the server stops or the client is found gone. Handlers may
  // replace it with one derived from it, to carry values down.
  const tessarune::Context& ctx() const { return ctx_; }
  void set_ctx(tessarune::Context ctx) { ctx_ = std::move(ctx); }

  // --- The answer ----------------------------------------------------------------------------------
  // Headers sent with the answer or the stream; the content type is the answer's own.
  void set_header(std::string name, std::string value);
  // The value set for name, if any.
  std::optional<std::string> answer_header(std::string_view name) const;
  void json(int status, const json::Ordered& value);
  void json(int status, const json::Json& value);
  void data(int status, std::string content_type, std::string body);
  // Answers with the first size bytes of the open file fd, read from disk as the client takes
  // them; the answer owns fd from here on.
  void file(int status, std::string content_type, int fd, uint64_t size);
  void redirect(int status, std::string location);
  // Later handlers of the chain do not run.
  void abort() { aborted_ = true; }
  bool aborted() const { return aborted_; }
  // Whether an answer was given or a stream opened.
  bool answered() const { return status_ != 0; }
  int status() const { return status_; }
  const std::string& content_type() const { return content_type_; }
  const std::string& answer_body() const { return body_; }
  const std::vector<Header>& answer_headers() const { return headers_; }
  // The file of a file answer; null for any other.
  const std::shared_ptr<FileBody>& file_body() const { return file_; }

  // Opens the response as a server-sent-event stream: status 200, content type
  // "text/event-stream", "Cache-Control: no-cache" unless set, chunked. The handler goes on
  // running and writes through the stream; the response ends once the handler has returned and no
  // handle to the stream is left. A second call gives the same stream.
  std::shared_ptr<EventStream> event_stream();
  bool streaming() const { return stream_ != nullptr; }

  // Used by the engine.
  void set_body(std::string body) { req_.body = std::move(body); }
  void set_form(Result<Form> form) { form_ = std::move(form); }
  void set_form_feed(std::shared_ptr<detail::FormFeed> feed);
  // The handler is done with the form: the engine reads the rest of the body and drops it.
  void end_form_stream();
  const std::shared_ptr<detail::StreamState>& stream_state() const { return state_; }
  // The handler returned: the context's own handle to the stream goes.
  void drop_stream() { stream_.reset(); }

 private:
  Request req_;
  tessarune::Context ctx_;
  std::optional<Result<Form>> form_;
  std::optional<FormStream> form_stream_;

  int status_ = 0;
  std::string content_type_;
  std::string body_;
  std::vector<Header> headers_;
  std::shared_ptr<FileBody> file_;
  bool aborted_ = false;

  std::shared_ptr<detail::StreamState> state_;
  std::shared_ptr<EventStream> stream_;
};

using Handler = std::function<void(Context&)>;

}  // namespace tessarune::httpserver
