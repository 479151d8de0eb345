/*
 * Copies a child's two output streams into one sink, one thread per stream. Both threads read
 * under a shared context and close their done signals when reading ends. Finish waits on those
 * signals, cancels the context so that a read still blocked gives up, and joins; the destructor
 * does the same without a grace.
 */
#include "desktop/proc/pump.h"

#include <system_error>

namespace tessarune::desktop::proc {

Result<std::thread> spawn(std::function<void()> fn) {
  try {
    return std::thread(std::move(fn));
  } catch (const std::system_error& e) {
    return failf("thread: {}", e.what());
  }
}

void readerWriter::Write(std::string_view chunk) const {
  size_t start = 0;
  // For "a", two line feeds and "b", this passes "a", skips the empty piece at 2, passes "b" and
  // stops with start at 5, past the size of 4.
  while (start <= chunk.size()) {
    const size_t end = std::min(chunk.find('\n', start), chunk.size());
    if (end > start) reader_->Line(chunk.substr(start, end - start));
    start = end + 1;
  }
}

OutputPump::OutputPump(std::shared_ptr<process::Child> child, Sink sink)
    : child_(std::move(child)), sink_(std::move(sink)) {
  std::tie(ctx_, cancel_) = with_cancel(Context());
}

Result<std::unique_ptr<OutputPump>> OutputPump::Start(std::shared_ptr<process::Child> child, Sink sink) {
  std::unique_ptr<OutputPump> pump(new OutputPump(std::move(child), std::move(sink)));
  OutputPump* p = pump.get();
  pump->out_ = TRY(spawn([p] { p->copy(process::Child::Pipe::out, p->out_done_); }));
  // If this spawn fails, the early return destroys pump, which cancels and joins the first thread.
  pump->err_ = TRY(spawn([p] { p->copy(process::Child::Pipe::err, p->err_done_); }));
  return pump;
}

void OutputPump::copy(process::Child::Pipe which, Signal done) const {
  while (true) {
    auto chunk = child_->read(which, ctx_);
    if (!chunk || chunk->empty()) break;
    sink_(*chunk);
  }
  done.close();
}

void OutputPump::Finish(Duration grace) {
  // One deadline serves both streams, so the waiting lasts grace in total, not twice that.
  const auto until = Context::Clock::now() + grace;
  for (const Signal* done : {&out_done_, &err_done_}) {
    (void)done->wait_for(std::max(Duration::zero(), Duration(until - Context::Clock::now())));
  }
  cancel_();
  if (out_.joinable()) out_.join();
  if (err_.joinable()) err_.join();
}

OutputPump::~OutputPump() {
  Finish(Duration::zero());
}

}  // namespace tessarune::desktop::proc
