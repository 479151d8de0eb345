/*
 * Turns SIGUSR1 into wake-ups that a thread can wait for. The signal handler writes a byte to the
 * pipe of each subscribed listener; the listener's own thread polls that pipe, sets a flag under
 * its mutex, and Next takes the flag. A second pipe ends that thread when the context is done or
 * the listener is destroyed. The handler is installed with the first subscription and the earlier
 * one put back with the last, so listeners in one process share it.
 */
#include "desktop/wake/wake.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace tessarune::desktop::wake {
namespace {

// The signal handler's table of listeners' pipes. A handler that is running keeps in_flight above
// zero, so a listener leaving its slot waits for it before closing the pipe the handler may write.
constexpr int kSlots = 8;
std::atomic<int> g_slots[kSlots] = {-1, -1, -1, -1, -1, -1, -1, -1};
std::atomic<int> g_in_flight{0};

std::mutex g_mu;  // guards the subscriptions below and the handler's installation
int g_listeners = 0;
struct sigaction g_previous {};

void on_signal(int) {
  // The handler may interrupt code about to read errno, and write can change it.
  const int saved = errno;
  g_in_flight.fetch_add(1);
  for (auto& slot : g_slots) {
    if (const int fd = slot.load(); fd >= 0) (void)!::write(fd, "w", 1);
  }
  g_in_flight.fetch_sub(1);
  errno = saved;
}

Result<int> subscribe(int fd) {
  std::lock_guard lock(g_mu);
  for (int i = 0; i < kSlots; ++i) {
    if (g_slots[i].load() >= 0) continue;
    // Counted only once a free slot is found, so a failed subscribe leaves the count and the
    // handler alone.
    if (g_listeners++ == 0) {
      struct sigaction action {};
      action.sa_handler = on_signal;
      action.sa_flags = SA_RESTART;
      sigemptyset(&action.sa_mask);
      ::sigaction(SIGUSR1, &action, &g_previous);
    }
    g_slots[i].store(fd);
    return i;
  }
  return failf("wake: too many listeners");
}

void unsubscribe(int slot) {
  std::lock_guard lock(g_mu);
  // Clearing the slot comes before the wait: a handler that starts later sees -1, and one that
  // already loaded the descriptor is still counted in g_in_flight.
  g_slots[slot].store(-1);
  if (--g_listeners == 0) ::sigaction(SIGUSR1, &g_previous, nullptr);
  while (g_in_flight.load() != 0) std::this_thread::yield();
}

}  // namespace

// A non-blocking pipe, closed with its last owner (a context's callback may outlive the listener).
struct Requests::Pipe {
  int r = -1, w = -1;
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  static Result<std::shared_ptr<Pipe>> make() {
    auto p = std::make_shared<Pipe>();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
      return fail(wrap("wake: listen", Error::from_errno(errno)));
    p->r = fds[0];
    p->w = fds[1];
    return p;
  }
  // A full pipe drops the byte, which is harmless because the pipe is already readable.
  void poke() const { (void)!::write(w, "x", 1); }
};

Result<void> Notify(std::string_view, int64_t pid) {
  // kill treats 0 and negative pids as process groups or every process it may signal.
  if (pid <= 0) return failf("wake: the window's pid is unknown");
  if (::kill(static_cast<pid_t>(pid), SIGUSR1) != 0) {
    return fail(wrapf(Error::from_errno(errno), "wake: signal the window process {}", pid));
  }
  return ok();
}

Result<std::unique_ptr<Requests>> Listen(const Context& ctx, std::string_view) {
  std::unique_ptr<Requests> r(new Requests());
  r->signals_ = TRY(Requests::Pipe::make());
  r->stop_ = TRY(Requests::Pipe::make());
  r->slot_ = TRY(subscribe(r->signals_->w));
  r->stop_on_done_ = ctx.on_done([stop = r->stop_] { stop->poke(); });
  r->thread_ = std::thread([p = r.get()] { p->listen(); });
  return r;
}

void Requests::listen() {
  while (true) {
    struct pollfd fds[2] = {{signals_->r, POLLIN, 0}, {stop_->r, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    if (fds[0].revents == 0) continue;
    char buf[64];
    // Empties the pipe until the non-blocking read fails: 100 waiting bytes take reads of 64 and
    // 36, and become one request.
    while (::read(signals_->r, buf, sizeof buf) > 0) {
    }
    {
      std::lock_guard lock(mu_);
      pending_ = true;
    }
    cv_.notify_all();
  }
  // Done before ended_ is set, so the slot is already released when Next returns false.
  unsubscribe(slot_);
  slot_ = -1;
  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  cv_.notify_all();
}

bool Requests::Next() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return pending_ || ended_; });
  // The end wins over a request still pending.
  if (ended_) return false;
  pending_ = false;
  return true;
}

Requests::~Requests() {
  stop_on_done_.reset();
  if (thread_.joinable()) {
    stop_->poke();
    thread_.join();
  }
  // listen() resets slot_ itself, so this runs only if the thread never started.
  if (slot_ >= 0) unsubscribe(slot_);
}

}  // namespace tessarune::desktop::wake
