/*
 * Cuts written bytes into lines and sends each as one server-sent event, with keep-alive events in
 * between. One mutex covers the buffer, the broken flag and the sends, so events from different
 * tasks do not interleave.
 */
#include "transport/sse.h"

namespace tessarune::transport {

const Error ErrClientGone("the event stream's client is gone");

std::shared_ptr<SSEStream> SSEStream::New(httpserver::Context& c) {
  return std::make_shared<SSEStream>(c.event_stream());
}

// The caller must hold mu_; locking it again here would deadlock.
bool SSEStream::sendLocked(std::string_view payload) {
  if (stream_->send(payload)) return true;
  broken_ = true;
  return false;
}

Result<void> SSEStream::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (broken_) return ok();
  buf_.append(bytes);
  // Start marks the first unsent byte: "a\nb" sends "a" and keeps "b", and a later "c\n" sends
  // "bc".
  size_t start = 0;
  for (size_t nl; (nl = buf_.find('\n', start)) != std::string::npos; start = nl + 1) {
    if (nl == start) continue;
    if (!sendLocked(std::string_view(buf_).substr(start, nl - start))) {
      buf_.erase(0, nl + 1);
      return fail(ErrClientGone);
    }
  }
  buf_.erase(0, start);
  return ok();
}

Result<void> SSEStream::Publish(const json::Ordered& value) {
  return Write(json::encode(value) + "\n");
}

void SSEStream::Flush() {
  std::lock_guard lock(mu_);
  if (buf_.empty() || broken_) return;
  sendLocked(buf_);
  buf_.clear();
}

void SSEStream::Ping() {
  std::lock_guard lock(mu_);
  if (!broken_) sendLocked("");
}

void SSEStream::Keepalive(const Signal& done, Duration interval) {
  if (interval <= Duration::zero()) return;
  while (!done.wait_for(interval)) {
    std::lock_guard lock(mu_);
    if (broken_ || !sendLocked("")) return;
  }
}

void SSEStream::StartKeepalive(Duration interval) {
  if (interval <= Duration::zero()) return;
  // The weak pointer keeps a waiting timer from prolonging the stream's life.
  stream_->after(interval, [weak = weak_from_this(), interval] {
    if (auto s = weak.lock()) s->keepaliveTick(interval);
  });
}

void SSEStream::keepaliveTick(Duration interval) {
  {
    std::lock_guard lock(mu_);
    if (broken_ || stream_->closed() || !sendLocked("")) return;
  }
  // Each timer fires once, so the tick arms the next, after releasing the lock.
  StartKeepalive(interval);
}

bool SSEStream::Broken() const {
  std::lock_guard lock(mu_);
  return broken_;
}

}  // namespace tessarune::transport
