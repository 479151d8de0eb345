// Inside the proc package: copying a child's output, and the byte sink that reads it for the
// server's announcements.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/time.h"
#include "desktop/output/output.h"
#include "process/process.h"

namespace tessarune::desktop::proc {

// How long the copying goes on after a child ended: its output is read to the end unless something
// it started still holds the streams open.
inline constexpr Duration kDrainGrace = std::chrono::seconds(2);

// A thread running fn, or the error of a system without threads to spare.
Result<std::thread> spawn(std::function<void()> fn);

// Hands every non-empty piece between line feeds of each chunk to the reader. Pieces are not
// joined across chunks: a line that arrives in two writes is read as two lines.
class readerWriter {
 public:
  explicit readerWriter(std::shared_ptr<output::Reader> reader) : reader_(std::move(reader)) {}
  void Write(std::string_view chunk) const;

 private:
  std::shared_ptr<output::Reader> reader_;
};

// Copies a child's standard output and standard error into a sink, chunk by chunk as they arrive,
// one thread per stream (so the sink is called from two threads at once).
class OutputPump {
 public:
  using Sink = std::function<void(std::string_view)>;

  static Result<std::unique_ptr<OutputPump>> Start(std::shared_ptr<process::Child> child, Sink sink);
  // Stops reading (at once) and joins.
  ~OutputPump();
  OutputPump(const OutputPump&) = delete;
  OutputPump& operator=(const OutputPump&) = delete;

  // Once the child has ended: lets both streams run to their end for up to grace, then stops.
  void Finish(Duration grace);

 private:
  OutputPump(std::shared_ptr<process::Child> child, Sink sink);
  void copy(process::Child::Pipe which, Signal done) const;

  std::shared_ptr<process::Child> child_;
  Sink sink_;
  Context ctx_;
  CancelFunc cancel_;
  Signal out_done_, err_done_;
  std::thread out_, err_;
};

}  // namespace tessarune::desktop::proc
