// What the engine and the way of a request through the server (dispatch.cc) tell each other:
// the head the engine read, what to do with the body, and the body as it arrives. Nothing here
// knows the engine's library. Internal to the package.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "httpserver/context.h"
#include "httpserver/inflate.h"
#include "httpserver/multipart.h"
#include "httpserver/server.h"

namespace tessarune::httpserver::detail {

struct FormFeed;
struct StreamState;

struct RequestHead {
  std::string method;
  std::string target;
  std::vector<Header> headers;
  std::string remote_addr;
  bool chunked = false;
  std::optional<uint64_t> length;  // the declared Content-Length

  bool has_body() const { return chunked || (length && *length > 0); }
  // The first value under name (case-insensitive); "" when absent.
  std::string header(std::string_view name) const;
};

// What the engine does with a request once its way through the server is decided.
struct Admission {
  enum class Next {
    answer,       // the context holds the answer
    run,          // run the handler; there is no body
    read_body,    // read the body into the context, then run the handler
    stream_form,  // run the handler at once and feed it the multipart body as it arrives
  };
  std::shared_ptr<Context> c;
  Next next = Next::answer;
  bool close = false;  // the answer leaves the body unread: the connection carries no more
  Handler handler;
  RouteOptions options;            // the route's, with the server's limit and too-large answer filled in
  std::shared_ptr<FormFeed> feed;  // of stream_form
};

// The way of a request through the server; Server::Impl is it. Called on handler threads.
class Dispatch {
 public:
  virtual ~Dispatch() = default;
  // attach readies the request's stream for the engine before any handler runs.
  virtual Admission admit(RequestHead head, const std::function<void(StreamState&)>& attach) = 0;
  // Runs a route's handler, the fallback or a middleware; an exception is logged and answered 500.
  virtual void run(Context& c, const Handler& handler) = 0;
  // The too-large answer of these options.
  virtual void too_large(Context& c, const RouteOptions& options) = 0;
};

// A request body as it arrives: decoded, counted against the route's limit, and kept whole,
// parsed as a multipart form, or fed to the handler's form stream.
class BodyReader {
 public:
  enum class State { reading, done, over, broken };

  // feed: the form stream of a stream_form admission, else null.
  BodyReader(const Admission& a, std::shared_ptr<FormFeed> feed);

  // Takes the next bytes as sent (chunk framing removed); false once the reader stopped.
  bool put(std::string_view raw);
  // The body ended as sent.
  void end();
  State state() const { return state_; }
  // A stream_form admission: whether the engine may read more now, and fn once it may.
  bool has_room() const;
  void when_room(std::function<void()> fn);
  // The client left before the body ended.
  void abandon();

  // Hands what was read to the context: its body or its form, or the answer to a body that
  // passed the limit or broke off. False when the handler must not run.
  bool deliver(Dispatch& d, Context& c, const RouteOptions& options);

 private:
  void decoded(std::string_view bytes);
  void form_error(Error err);

  const size_t limit_;
  std::shared_ptr<FormFeed> feed_;
  Inflater inflater_;
  State state_ = State::reading;
  size_t got_ = 0;
  std::string bytes_;
  std::optional<Form> form_;
  std::optional<Error> form_error_;
  std::unique_ptr<MultipartParser> parts_;
};

}  // namespace tessarune::httpserver::detail
