// The lines a stdio server writes on stdout that are not JSON. A chatty server writes millions, so
// only the first few are logged whole; after them one record a minute counts the rest.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/log.h"

namespace tessarune::mcp {

class NoiseLog {
 public:
  using Clock = std::chrono::steady_clock;
  // Lines logged whole before counting starts.
  static constexpr int kWhole = 5;
  static constexpr auto kPeriod = std::chrono::minutes(1);

  explicit NoiseLog(logging::Logger log) : log_(std::move(log)) {}

  // One such line, met at now.
  void line(std::string_view text, Clock::time_point now = Clock::now());
  // Logs the count of the lines not reported yet; called when the output ends.
  void flush();

 private:
  logging::Logger log_;
  int whole_ = 0;
  int64_t counted_ = 0;  // since the last count record
  Clock::time_point since_;
};

}  // namespace tessarune::mcp
