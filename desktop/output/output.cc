#include "desktop/output/output.h"

#include <re2/re2.h>

#include "base/text.h"

namespace tessarune::desktop::output {
namespace {

// url= followed by an http or https address up to a blank or a double quote: the attribute of the
// server's "serves on" line, quoted or not.
const RE2& url_pattern() {
  static const RE2 re(R"re(url=(https?://[^\s"]+))re");
  return re;
}

constexpr std::string_view kExposure = "the server listens beyond the loopback";

}  // namespace

void Reader::Line(std::string_view line) {
  if (line.empty()) return;
  output::Notice copy;
  {
    std::lock_guard lock(mu_);
    bool changed = false;
    std::string url;
    if (notice_.ServingURL.empty() && RE2::PartialMatch(line, url_pattern(), &url)) {
      notice_.ServingURL = std::move(url);
      changed = true;
    }
    if (notice_.Exposure.empty() && line.find(kExposure) != std::string_view::npos) {
      notice_.Exposure = std::string(text::trim_space(line));
      changed = true;
    }
    if (!changed || !onNotice_) return;
    copy = notice_;
  }
  onNotice_(copy);
}

Notice Reader::Notice() const {
  std::lock_guard lock(mu_);
  return notice_;
}

std::shared_ptr<Reader> NewReader(Reader::Callback onNotice) {
  return std::make_shared<Reader>(std::move(onNotice));
}

}  // namespace tessarune::desktop::output
