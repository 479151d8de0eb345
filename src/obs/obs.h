// The one log-line format, its destinations, levels and the run prefix.
//
// Every record becomes one line:
//   2025/01/31 17:04:05.000123 store.cc:42: [Info] message text count=3 name=x
// written in a single write. Lines go to a Sink: standard error at first, later a log file with or
// without standard error, falling back to standard error for good when the file cannot be written.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace tessarune::obs {

using logging::Level;
using logging::Logger;

// A destination of finished lines; each write is one whole line.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<size_t> write(std::string_view bytes) = 0;
};

// Writes to a file descriptor (standard error by default) in one write call per line.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd = 2) : fd_(fd) {}
  Result<size_t> write(std::string_view bytes) override;

 private:
  int fd_;
};

// The level source shared by the handlers a logger derives; read and set atomically.
using LevelVar = std::shared_ptr<std::atomic<int>>;
LevelVar NewLevelVar(Level initial = logging::kInfo);

class Handler final : public logging::Handler {
 public:
  Handler(std::shared_ptr<Writer> w, LevelVar level);

  bool enabled(const Context& ctx, Level level) const override;
  Result<void> handle(const Context& ctx, const logging::Record& record) override;
  std::shared_ptr<logging::Handler> with_attrs(std::shared_ptr<logging::Handler> self,
                                               std::vector<logging::Attr> attrs) override;
  std::shared_ptr<logging::Handler> with_group(std::shared_ptr<logging::Handler> self,
                                               std::string name) override;

  // The line for a record, as handle writes it.
  std::string render(const logging::Record& record) const;

 private:
  std::shared_ptr<Writer> w_;
  std::shared_ptr<std::mutex> mu_;  // shared by the whole handler family
  LevelVar level_;
  std::vector<logging::Attr> attrs_;
  std::string group_;
};

std::shared_ptr<Handler> NewHandlerWithLevel(std::shared_ptr<Writer> w, LevelVar level);
// A logger over a new handler; without a level variable, a fresh one at Info.
Logger New(std::shared_ptr<Writer> w, LevelVar level = nullptr);
// The logger every component falls back on: drops every record.
Logger Discard();

// The process's log destination (see the header comment).
class Sink : public Writer, public std::enable_shared_from_this<Sink> {
 public:
  explicit Sink(std::shared_ptr<Writer> console) : w_(console), console_(std::move(console)) {}

  Result<size_t> write(std::string_view bytes) override;
  // Lines go to the file, and with console also to the console first.
  void Install(std::shared_ptr<Writer> file, bool console);
  // Replaces the current destination; the file and the console stay.
  void Set(std::shared_ptr<Writer> w);
  // Always to the console, and to the file when one is installed; never degrades the sink.
  Result<size_t> Notice(std::string_view bytes);
  std::shared_ptr<Writer> NoticeWriter();

 private:
  bool degrade(const Error& cause);

  std::shared_mutex mu_;
  std::shared_ptr<Writer> w_;
  const std::shared_ptr<Writer> console_;
  std::shared_ptr<Writer> file_;
};

std::shared_ptr<Sink> NewSink(std::shared_ptr<Writer> console);
// A logger over the sink's notice path, with its own mutex and its own level at Info.
Logger NewNotice(const std::shared_ptr<Sink>& sink);

// "debug", "info", "warn"/"warning", "error" in any case with blanks around; "" is Info.
Result<Level> ParseLevel(std::string_view text);
// ParseLevel of TESSARUNE_LOG_LEVEL (unset reads as "").
Result<Level> LevelFromEnv();
std::string LevelName(Level level);

Context WithRunID(const Context& ctx, std::string id);
std::string RunID(const Context& ctx);
// "[run=<id>] " when the context carries a run id, else "".
std::string Prefix(const Context& ctx);

}  // namespace tessarune::obs
