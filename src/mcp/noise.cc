/*
 * Logs the first few lines individually, then counts the rest until a flush reports them.
 */
#include "mcp/noise.h"

#include <string>

#include "base/text.h"

namespace tessarune::mcp {

void NoiseLog::line(std::string_view text, Clock::time_point now) {
  if (whole_ < kWhole) {
    ++whole_;
    log_.warn("the server wrote a line that is not JSON", {{"line", std::string(text::cut_utf8(text, 200))}});
    return;
  }
  if (counted_ == 0) since_ = now;
  ++counted_;
  // The time is checked only when a line arrives; silence triggers no record.
  if (now - since_ >= kPeriod) flush();
}

void NoiseLog::flush() {
  if (counted_ == 0) return;
  log_.warn("the server wrote more lines that are not JSON", {{"count", counted_}});
  counted_ = 0;
}

}  // namespace tessarune::mcp
