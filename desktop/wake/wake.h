// The wake-up between the desktop and its window process: SIGUSR1 sent to the window's pid asks
// the window to come back to the server's current address.
//
// SIGUSR1 is a wake-up only while someone listens; before and after, it has whatever effect the
// process gave it (the window mode ignores it), so a stray signal never ends the process.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace tessarune::desktop::wake {

// Sends the wake-up to the window process pid. key (the window's lock path) names the window for
// wake-ups that need one; the signal does not. Errors: "wake: the window's pid is unknown" for a
// pid of 0 or less, "wake: signal the window process <pid>: <cause>".
Result<void> Notify(std::string_view key, int64_t pid);

// Wake requests as they come. Requests that come while one waits to be taken collapse into it.
class Requests {
 public:
  ~Requests();  // stops listening
  Requests(const Requests&) = delete;
  Requests& operator=(const Requests&) = delete;

  // Waits for the next request: true for one, false once the listening has ended.
  bool Next();

 private:
  friend Result<std::unique_ptr<Requests>> Listen(const Context& ctx, std::string_view key);
  Requests() = default;
  void listen();

  struct Pipe;

  int slot_ = -1;                  // this listener's place in the signal handler's table
  std::shared_ptr<Pipe> signals_;  // the handler writes a byte per signal
  std::shared_ptr<Pipe> stop_;     // written when the context ends or the listener goes
  DoneRegistration stop_on_done_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool ended_ = false;
  std::thread thread_;
};

// Listens for wake-ups of this process until ctx ends (then Next gives false and the previous
// handling of SIGUSR1 is restored). Fails only when the listener's pipes cannot be made or too many
// listeners exist at once.
Result<std::unique_ptr<Requests>> Listen(const Context& ctx, std::string_view key);

}  // namespace tessarune::desktop::wake
