// A log destination for tests: keeps every line written to it, whole, from any thread.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "obs/obs.h"

namespace tessarune::testing {

class CapturedLog final : public obs::Writer {
 public:
  Result<size_t> write(std::string_view b) override {
    std::lock_guard lock(mu_);
    text_ += b;
    return b.size();
  }
  // Everything written so far.
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  // The lines written since the last take, each from its level tag on (without the time stamp and
  // the call site) and without its line feed.
  std::vector<std::string> take_lines() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    size_t start = taken_;
    for (size_t end; (end = text_.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string_view line = std::string_view(text_).substr(start, end - start);
      const size_t tag = line.find('[');
      out.emplace_back(line.substr(tag == std::string_view::npos ? 0 : tag));
    }
    taken_ = start;
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
  size_t taken_ = 0;
};

}  // namespace tessarune::testing
