// One server-sent-event response, written by the request's task and a keep-alive task at once.
//
// Data-only events: "data:" and one payload, then a blank line, each flushed at once; the
// keep-alive event has an empty payload. Bytes written go through a line splitter: every
// complete non-empty line becomes one event, a partial line waits for its line feed or Flush.
// Once a write to the client fails the stream is broken for good, and later writes are dropped
// while reporting success: a client that left never fails the work that writes to it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"
#include "base/time.h"
#include "httpserver/context.h"

namespace tessarune::transport {

// The error of a write that reached no client.
extern const Error ErrClientGone;  // "the event stream's client is gone"

// Where rendered events go: a byte-stream writer.
class Writer {
 public:
  virtual ~Writer() = default;
  // Takes all of bytes, or fails.
  virtual Result<void> Write(std::string_view bytes) = 0;
};

class SSEStream final : public Writer, public std::enable_shared_from_this<SSEStream> {
 public:
  // Opens the event stream on the response: 200, "text/event-stream", "Cache-Control: no-cache"
  // unless the handler set it, chunked. The response lasts while the stream is held.
  static std::shared_ptr<SSEStream> New(httpserver::Context& c);

  explicit SSEStream(std::shared_ptr<httpserver::EventStream> stream) : stream_(std::move(stream)) {}

  // Every complete line becomes one event; empty lines produce none. Fails with ErrClientGone on
  // the write that breaks the stream; succeeds, sending nothing, once it is broken.
  Result<void> Write(std::string_view bytes) override;
  // The value's JSON text and a line feed, through Write.
  Result<void> Publish(const json::Ordered& value);
  // Sends a pending partial line as one event.
  void Flush();
  // One keep-alive event.
  void Ping();
  // A keep-alive event every interval until done closes or the stream breaks; returns at once for
  // an interval of zero or less. Run it on a task of its own.
  void Keepalive(const Signal& done, Duration interval);
  // The same on the server's timer, holding no thread: until the stream breaks, closes, or is no
  // longer held. Returns at once; nothing for an interval of zero or less.
  void StartKeepalive(Duration interval);
  bool Broken() const;
  // The server's stream under it, for a driver that holds no thread while it waits.
  httpserver::EventStream& events() const { return *stream_; }

 private:
  // Sends one event under the lock; a failure breaks the stream.
  bool sendLocked(std::string_view payload);
  void keepaliveTick(Duration interval);

  std::shared_ptr<httpserver::EventStream> stream_;
  mutable std::mutex mu_;  // every send, and every access to buf_ and broken_
  std::string buf_;        // written, not yet ended by a line feed
  bool broken_ = false;
};

}  // namespace tessarune::transport
