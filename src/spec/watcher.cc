// The watcher: polling, then settling until two readings a debounce apart agree, then one reload.
#include <algorithm>

#include "base/text.h"
#include "spec/reloader.h"

namespace tessarune::spec {

std::vector<std::string> changedDirs(const std::map<std::string, std::string>& before,
                                     const std::map<std::string, std::string>& after) {
  std::vector<std::string> out;
  for (const auto& [name, digest] : after) {
    const auto it = before.find(name);
    if (it == before.end() || it->second != digest) out.push_back(name);
  }
  return out;
}

void Reloader::Watch(const Context& ctx) {
  using namespace std::chrono_literals;
  const Duration debounce = Current()->Debounce();
  const Duration interval = std::max<Duration>(debounce / 2, 20ms);
  auto last = svc_->HotDirFingerprints();
  while (!ctx.wait_for(interval)) {
    auto current = svc_->HotDirFingerprints();
    if (current == last) continue;
    for (;;) {
      if (ctx.wait_for(debounce)) return;
      auto next = svc_->HotDirFingerprints();
      if (next == current) break;
      current = std::move(next);
    }
    auto r = Reload();
    if (r) {
      log_.info("[config] hot reload applied",
                {{"version", r.Config->Version}, {"changed", text::join(changedDirs(last, current), ",")}});
    } else {
      log_.error("[config] hot reload failed, keeping previous config", {{"err", *r.Err}});
    }
    // A failed reload is not retried until a hot directory changes again.
    last = std::move(current);
  }
}

}  // namespace tessarune::spec
