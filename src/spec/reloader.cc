/*
 * Loads whole configuration generations and swaps them in. The load runs outside the lock, which
 * covers only the pointer's swap or copy, so readers do not wait for a load.
 */
#include "spec/reloader.h"

#include <mutex>

namespace tessarune::spec {

ReloaderOption WithReloaderLogger(logging::Logger log) {
  return [log = std::move(log)](ReloaderOptions& o) { o.log = log; };
}

Result<std::shared_ptr<Reloader>> NewReloader(std::shared_ptr<Service> svc,
                                              std::function<void(const ConfigPtr&)> onChange,
                                              std::vector<ReloaderOption> options) {
  ReloaderOptions o;
  for (const ReloaderOption& opt : options) {
    if (opt) opt(o);
  }
  // The constructor is private, out of reach of std::make_shared, so this friend calls new itself.
  std::shared_ptr<Reloader> r(new Reloader());
  r->svc_ = std::move(svc);
  r->log_ = std::move(o.log);
  r->onChange_ = std::move(onChange);
  if (auto first = r->Reload(); !first) return fail(*first.Err);
  return r;
}

Reloaded Reloader::Reload() {
  auto loaded = svc_->Load();
  if (!loaded) return Reloaded{Current(), loaded.error()};
  ConfigPtr next = std::move(*loaded);
  {
    std::unique_lock lock(mu_);
    loaded_ = next;
  }
  // The lock is released by now, so onChange may call Current() without deadlock.
  if (onChange_) onChange_(next);
  return Reloaded{std::move(next), std::nullopt};
}

ConfigPtr Reloader::Current() const {
  std::shared_lock lock(mu_);
  return loaded_;
}

}  // namespace tessarune::spec
