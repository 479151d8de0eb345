// What the engine (feeding) and the handler's thread (reading) share while a multipart body
// streams in. The engine never waits here: it stops reading from the client while the feed is
// full and asks to be told when there is room. Internal to the package.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "httpserver/context.h"

namespace tessarune::httpserver::detail {

struct FormFeed {
  // A part's head, or a piece of the content of the part before it.
  struct Piece {
    std::optional<FormPart> head;
    std::string data;
  };

  // The engine reads no more from the client while this much is unread.
  static constexpr size_t kMaxUnread = size_t{1} << 20;

  // --- The engine's side: each takes what it is given, and drops it once the reader left.
  void head(FormPart part);
  void data(const char* bytes, size_t n);
  // The body is over: read to its end (no error), or broken off.
  void finish(std::optional<Error> err);
  // Whether the engine may feed more: less than kMaxUnread is unread, or the reader left.
  bool has_room();
  // Runs fn once there is room (at once when there is), on the reader's thread; it must not block.
  void when_room(std::function<void()> fn);

  // --- The handler's side.
  Result<std::optional<FormPart>> next();
  Result<size_t> read(std::string& out, size_t max);
  // The reader is gone: everything unread and still to come is dropped.
  void close();

 private:
  bool room_locked() const { return closed_ || unread_ < kMaxUnread; }
  // Waits until a piece is there or the body is over; false when nothing more will come.
  bool piece(std::unique_lock<std::mutex>& lock);
  void pop(std::unique_lock<std::mutex>& lock);
  // Runs the room waiter once there is room; unlocks to do so.
  void room_made(std::unique_lock<std::mutex>& lock);

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Piece> pieces_;
  size_t unread_ = 0;
  bool ended_ = false;
  std::optional<Error> failed_;
  bool closed_ = false;
  std::function<void()> on_room_;
};

}  // namespace tessarune::httpserver::detail
