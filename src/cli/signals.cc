/*
 * Turns the two stop signals into a context cancellation by reading them from a descriptor on a
 * dedicated thread, so no signal handler runs. That thread polls the signal descriptor together
 * with an eventfd, which the destructor writes to end it.
 */
#include "cli/signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <tuple>

namespace tessarune::cli {

namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

Result<std::unique_ptr<SignalContext>> SignalContext::start(const Context& parent) {
  std::unique_ptr<SignalContext> s(new SignalContext());
  const sigset_t set = stop_signals();
  // Blocking comes first: a signalfd receives only signals whose default delivery is blocked.
  if (const int rc = ::pthread_sigmask(SIG_BLOCK, &set, &s->old_mask_); rc != 0) {
    return fail(wrap("signals: block SIGINT and SIGTERM", Error::from_errno(rc)));
  }
  s->blocked_ = true;
  // From here on the destructor undoes what was made.
  s->signal_fd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (s->signal_fd_ < 0) return fail(wrap("signals: signalfd", Error::from_errno(errno)));
  s->wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (s->wake_fd_ < 0) return fail(wrap("signals: eventfd", Error::from_errno(errno)));
  std::tie(s->ctx_, s->cancel_) = with_cancel(parent);
  // The thread starts last because it uses both descriptors and cancel_. The raw pointer stays
  // valid when the unique_ptr moves, and the destructor joins the thread.
  s->waiter_ = std::thread([raw = s.get()] { raw->wait_for_signals(); });
  return s;
}

void SignalContext::wait_for_signals() {
  pollfd fds[2] = {{.fd = signal_fd_, .events = POLLIN, .revents = 0},
                   {.fd = wake_fd_, .events = POLLIN, .revents = 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake-up is tested first, so destruction wins over a signal that arrives together with
    // it.
    if (fds[1].revents != 0) return;
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      // Every signal is read, so none stays pending; only the first one cancels.
      if (::read(signal_fd_, &info, sizeof info) == sizeof info) cancel_();
    }
  }
}

SignalContext::~SignalContext() {
  if (waiter_.joinable()) {
    const uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    // Joining before the closes keeps the thread from polling a closed or reused descriptor.
    waiter_.join();
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (signal_fd_ >= 0) ::close(signal_fd_);
  if (blocked_) ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

}  // namespace tessarune::cli
