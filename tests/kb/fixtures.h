// Shared pieces of the knowledge-base tests: a recording log handler, a deterministic embedder,
// and a second process running the test helper.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "base/log.h"
#include "kb/store.h"

namespace tessarune::kb {

// Readable failure messages for entries.
void PrintTo(const Entry& e, std::ostream* os);
void PrintTo(const Section& s, std::ostream* os);

}  // namespace tessarune::kb

namespace tessarune::kb::testing {

struct Logged {
  logging::Level level;
  std::string message;
  std::vector<logging::Attr> attrs;
  // The text of an attribute, "" when absent.
  std::string attr(std::string_view key) const;
};

// Keeps every record it is handed.
class Recorder final : public logging::Handler {
 public:
  bool enabled(const Context&, logging::Level) const override { return true; }
  Result<void> handle(const Context&, const logging::Record& r) override;
  std::shared_ptr<logging::Handler> with_attrs(std::shared_ptr<logging::Handler> self,
                                               std::vector<logging::Attr>) override {
    return self;
  }
  std::shared_ptr<logging::Handler> with_group(std::shared_ptr<logging::Handler> self, std::string) override {
    return self;
  }
  std::vector<Logged> records();

 private:
  std::mutex mu_;
  std::vector<Logged> records_;
};

// A vector that depends on the whole text, so a vector of another text never compares equal.
Vector vector_for(std::string_view text, size_t dim = 4);

// Vectors for the entries that need one (no derived entry, another embed text, or no vector).
EmbedFunc embed_missing(const std::shared_ptr<Store>& store, size_t dim = 4);

// A fresh entry as the indexing run makes it.
Entry fresh_entry(std::string path, std::string title, std::string summary = "", int64_t mtime = 1,
                  int64_t size = 1);

// The test helper program as a child process with pipes to its standard input and output.
class Helper {
 public:
  explicit Helper(const std::vector<std::string>& args);
  ~Helper();
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  pid_t pid() const { return pid_; }
  // One line of its output, without the line feed; "" at the end of its output.
  std::string read_line();
  void send(std::string_view text);
  void close_input();
  // Waits for it to exit; its exit code, or -1 when it did not exit normally.
  int wait();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
};

}  // namespace tessarune::kb::testing
