// The Reloader keeps the current validated generation while the server runs. Its first load
// happens when it is made; a failed later load keeps the previous generation. Watch polls the hot
// directories and reloads once two readings a debounce apart agree.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "spec/config.h"
#include "spec/service.h"

namespace tessarune::spec {

struct ReloaderOptions {
  logging::Logger log;  // drops everything unless set
};
using ReloaderOption = std::function<void(ReloaderOptions&)>;
// Where the watcher reports a reload applied or failed.
ReloaderOption WithReloaderLogger(logging::Logger log);

class Reloader;

// What a reload leaves current: the new generation, or after a failed load the previous one with
// the load's error.
struct Reloaded {
  ConfigPtr Config;  // empty only when the first load of a Reloader failed
  std::optional<Error> Err;
  explicit operator bool() const { return !Err; }
};

// Makes the Reloader and loads once; onChange (which may be empty) has seen the first generation
// when this returns. A failed first load is returned unchanged, with no Reloader.
Result<std::shared_ptr<Reloader>> NewReloader(std::shared_ptr<Service> svc,
                                              std::function<void(const ConfigPtr&)> onChange,
                                              std::vector<ReloaderOption> options = {});

class Reloader {
 public:
  // The validated load without pending changes. On success the new generation becomes current and
  // onChange runs in the caller's task, outside the lock; on failure Current() stays as it was, is
  // returned with the error, and onChange is not called.
  Reloaded Reload();
  // Never empty.
  ConfigPtr Current() const;
  // Runs until ctx is done. The debounce of the generation current at its start is kept for its
  // whole life; polls every half debounce, but no more often than every 20 ms.
  void Watch(const Context& ctx);

 private:
  friend Result<std::shared_ptr<Reloader>> NewReloader(std::shared_ptr<Service>,
                                                       std::function<void(const ConfigPtr&)>,
                                                       std::vector<ReloaderOption>);
  Reloader() = default;

  std::shared_ptr<Service> svc_;
  logging::Logger log_;
  mutable std::shared_mutex mu_;  // guards loaded_
  ConfigPtr loaded_;
  std::function<void(const ConfigPtr&)> onChange_;
};

// The names of after whose digest differs from before's (missing from before counts), ascending.
std::vector<std::string> changedDirs(const std::map<std::string, std::string>& before,
                                     const std::map<std::string, std::string>& after);

}  // namespace tessarune::spec
