/*
 * Carries a multipart body between threads as a queue of pieces, each a part's head or some of its
 * content, under one mutex. The feeding side adds pieces and ends with finish; the reading side
 * calls next for a head, then read until it gives 0, then next again. A callback left with
 * when_room lets feeding go on once enough has been read.
 */
#include "httpserver/form_feed.h"

#include <algorithm>
#include <utility>

namespace tessarune::httpserver {

namespace detail {

namespace {

// A piece of content grows to this before a new one is begun.
constexpr size_t kPieceSize = size_t{64} << 10;

}  // namespace

void FormFeed::head(FormPart part) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  pieces_.push_back(Piece{std::move(part), {}});
  cv_.notify_all();
}

void FormFeed::data(const char* bytes, size_t n) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  // The size is tested before appending, so a piece may end up larger than kPieceSize.
  if (pieces_.empty() || pieces_.back().head || pieces_.back().data.size() >= kPieceSize) {
    pieces_.push_back(Piece{});
  }
  pieces_.back().data.append(bytes, n);
  unread_ += n;
  cv_.notify_all();
}

void FormFeed::finish(std::optional<Error> err) {
  std::lock_guard lock(mu_);
  ended_ = true;
  failed_ = std::move(err);
  cv_.notify_all();
}

bool FormFeed::has_room() {
  std::lock_guard lock(mu_);
  return room_locked();
}

void FormFeed::when_room(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  on_room_ = std::move(fn);
  room_made(lock);
}

// The waiter is taken out first, so it runs once, and the lock is released so that it may call
// back into the feed. The queue may have changed when this returns.
void FormFeed::room_made(std::unique_lock<std::mutex>& lock) {
  if (!on_room_ || !room_locked()) return;
  auto fn = std::exchange(on_room_, nullptr);
  lock.unlock();
  fn();
  lock.lock();
}

void FormFeed::close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  pieces_.clear();
  unread_ = 0;
  cv_.notify_all();
  room_made(lock);
}

bool FormFeed::piece(std::unique_lock<std::mutex>& lock) {
  cv_.wait(lock, [&] { return !pieces_.empty() || ended_; });
  return !pieces_.empty();
}

void FormFeed::pop(std::unique_lock<std::mutex>& lock) {
  unread_ -= pieces_.front().data.size();
  pieces_.pop_front();
  room_made(lock);
}

Result<std::optional<FormPart>> FormFeed::next() {
  std::unique_lock lock(mu_);
  // Content left unread in the current part is dropped on the way to the next head.
  while (piece(lock)) {
    if (pieces_.front().head) {
      FormPart part = std::move(*pieces_.front().head);
      pop(lock);
      return std::optional<FormPart>(std::move(part));
    }
    pop(lock);
  }
  if (failed_) return fail(*failed_);
  return std::optional<FormPart>();
}

Result<size_t> FormFeed::read(std::string& out, size_t max) {
  std::unique_lock lock(mu_);
  if (!piece(lock)) {
    if (failed_) return fail(*failed_);
    return size_t{0};
  }
  Piece& front = pieces_.front();
  // The next part's head stays queued for next; 0 only ends this part.
  if (front.head) return size_t{0};
  const size_t n = std::min(max, front.data.size());
  out.append(front.data, 0, n);
  if (n == front.data.size()) {
    pop(lock);
  } else {
    front.data.erase(0, n);
    unread_ -= n;
    room_made(lock);
  }
  return n;
}

}  // namespace detail

Result<std::optional<FormPart>> FormStream::next() {
  return feed_->next();
}

Result<size_t> FormStream::read(std::string& out, size_t max) {
  return feed_->read(out, max);
}

}  // namespace tessarune::httpserver
