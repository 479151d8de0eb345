// A log handler for tests that keeps every record, and reads of records' attributes.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log.h"

namespace tessarune::testing {

class LogRecords final : public logging::Handler {
 public:
  bool enabled(const Context&, logging::Level) const override { return true; }
  Result<void> handle(const Context&, const logging::Record& r) override {
    std::lock_guard lock(mu_);
    records_.push_back(r);
    threads_.push_back(std::this_thread::get_id());
    return ok();
  }
  std::shared_ptr<logging::Handler> with_attrs(std::shared_ptr<logging::Handler> self,
                                               std::vector<logging::Attr>) override {
    return self;
  }
  std::shared_ptr<logging::Handler> with_group(std::shared_ptr<logging::Handler> self, std::string) override {
    return self;
  }

  // The threads that logged the records with this message, in order.
  std::vector<std::thread::id> threads_of(std::string_view msg) const {
    std::lock_guard lock(mu_);
    std::vector<std::thread::id> out;
    for (size_t i = 0; i < records_.size(); ++i) {
      if (records_[i].message == msg) out.push_back(threads_[i]);
    }
    return out;
  }

  std::vector<logging::Record> all() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  // The records with this message.
  std::vector<logging::Record> with_message(std::string_view msg) const {
    std::vector<logging::Record> out;
    for (auto& r : all()) {
      if (r.message == msg) out.push_back(std::move(r));
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<logging::Record> records_;
  std::vector<std::thread::id> threads_;  // of each record
};

// The text of an attribute (a string or an error), "" when absent.
inline std::string attr_text(const logging::Record& r, std::string_view key) {
  for (const auto& a : r.attrs) {
    if (a.key == key) return a.value.str();
  }
  return {};
}

}  // namespace tessarune::testing
