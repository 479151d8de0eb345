// A context that SIGINT or SIGTERM cancels, for the long-running commands (the server, kb) and the
// launcher's modes.
//
// Start it on the main thread before any other thread exists: it blocks both signals on the
// calling thread, every thread started later inherits the block, and one thread of its own waits
// for them. The first signal cancels the context; later ones are absorbed, so a second Ctrl-C
// during an orderly stop does not kill the process. Destroying it (on the thread that started it)
// releases the subscription: the waiting thread ends and that thread's signal mask is restored,
// so a signal after that has its default effect again. Commands that never start it keep the default
// behaviour.
#pragma once

#include <signal.h>

#include <memory>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace tessarune::cli {

class SignalContext {
 public:
  // Fails only when the signal or wake-up descriptors cannot be made.
  static Result<std::unique_ptr<SignalContext>> start(const Context& parent = {});
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  // Cancelled by the first SIGINT or SIGTERM (or when the parent ends).
  const Context& context() const { return ctx_; }

 private:
  SignalContext() = default;
  void wait_for_signals();

  Context ctx_;
  CancelFunc cancel_;
  int signal_fd_ = -1;
  int wake_fd_ = -1;  // written once by the destructor
  sigset_t old_mask_{};
  bool blocked_ = false;
  std::thread waiter_;
};

}  // namespace tessarune::cli
