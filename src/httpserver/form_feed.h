// What the engine's thread (feeding) and the handler's thread (reading) share while a multipart
// body streams in. Internal to the package.
#pragma once

#include <condition_variable>
#include <deque>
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

  // The feeder waits while this much is unread.
  static constexpr size_t kMaxUnread = size_t{1} << 20;

  // --- The engine's side: each waits for room, and drops what it is given once the reader left.
  void head(FormPart part);
  void data(const char* bytes, size_t n);
  // The body is over: read to its end (no error), or broken off.
  void finish(std::optional<Error> err);

  // --- The handler's side.
  Result<std::optional<FormPart>> next();
  Result<size_t> read(std::string& out, size_t max);
  // The reader is gone: everything unread and still to come is dropped.
  void close();

 private:
  // Waits until there is room or the reader left; false when it left.
  bool room(std::unique_lock<std::mutex>& lock);
  // Waits until a piece is there or the body is over; false when nothing more will come.
  bool piece(std::unique_lock<std::mutex>& lock);
  void pop(std::unique_lock<std::mutex>& lock);

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Piece> pieces_;
  size_t unread_ = 0;
  bool ended_ = false;
  std::optional<Error> failed_;
  bool closed_ = false;
};

}  // namespace tessarune::httpserver::detail
