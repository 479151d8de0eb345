#include "transport/drive.h"

#include <atomic>

namespace tessarune::transport {

namespace {

class Driver final : public std::enable_shared_from_this<Driver> {
 public:
  Driver(std::shared_ptr<SSEStream> stream, Channel<contract::RunEvent> queue,
         std::function<void(const contract::RunEvent&)> feed, std::function<void()> end)
      : stream_(std::move(stream)),
        posting_(stream_),
        queue_(std::move(queue)),
        feed_(std::move(feed)),
        end_(std::move(end)) {}

  ~Driver() {
    queue_.set_notify(nullptr);
    queue_.close();
  }

  void start() {
    queue_.set_notify([weak = weak_from_this()] {
      if (auto d = weak.lock()) d->wake();
    });
    // The stream holds the driver until it closes; closing the queue then ends the drive.
    stream_->events().on_close([self = shared_from_this()] { self->queue_.close(); });
    wake();
  }

 private:
  // Runs drain on a handler thread; wakes while it runs make it drain once more.
  void wake() {
    if (pending_.fetch_add(1) != 0) return;
    if (auto s = posting_.lock()) s->events().post([self = shared_from_this()] { self->run(); });
  }

  void run() {
    for (;;) {
      const size_t seen = pending_.load();
      if (!ended_) drain();
      if (pending_.fetch_sub(seen) == seen) return;
    }
  }

  void drain() {
    for (;;) {
      if (!stream_->events().ready()) {
        if (!waiting_room_.exchange(true)) {
          stream_->events().when_ready([self = shared_from_this()] {
            self->waiting_room_ = false;
            self->wake();
          });
        }
        return;
      }
      auto ev = queue_.try_recv();
      if (!ev) {
        if (!queue_.closed()) return;
        // Closed: what came before the close is still there to take.
        if (!(ev = queue_.try_recv())) return finish();
      }
      feed_(*ev);
    }
  }

  void finish() {
    ended_ = true;
    queue_.set_notify(nullptr);
    feed_ = nullptr;
    auto end = std::move(end_);
    stream_.reset();
    end();
  }

  std::shared_ptr<SSEStream> stream_;  // let go at the end, so the response can end
  std::weak_ptr<SSEStream> posting_;   // reaches the server's threads while anyone holds the stream
  Channel<contract::RunEvent> queue_;
  std::function<void(const contract::RunEvent&)> feed_;
  std::function<void()> end_;
  std::atomic<size_t> pending_{0};
  std::atomic<bool> ended_{false}, waiting_room_{false};
};

}  // namespace

void Drive(std::shared_ptr<SSEStream> stream, Channel<contract::RunEvent> queue,
           std::function<void(const contract::RunEvent&)> feed, std::function<void()> end) {
  auto d = std::make_shared<Driver>(std::move(stream), std::move(queue), std::move(feed), std::move(end));
  d->start();
}

}  // namespace tessarune::transport
