#include "process/fork_exec.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace tessarune::process::detail {
namespace {

// Between fork and exec only async-signal-safe calls are made: everything is prepared beforehand.

[[noreturn]] void report_and_exit(int report_fd, int code) {
  (void)!::write(report_fd, &code, sizeof code);
  ::_exit(127);
}

// Moves pipe ends that sit on 0, 1 or 2 out of the way, so that setting up one stream cannot
// overwrite the end another stream still needs.
void lift_low_fds(int (&fds)[3], int report_fd) {
  for (int target = 0; target < 3; ++target) {
    int& fd = fds[target];
    if (fd < 0 || fd >= 3 || fd == target) continue;
    fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) report_and_exit(report_fd, errno);
  }
}

void set_up_stdio(const ChildStdio (&stdio)[3], int report_fd) {
  int fds[3] = {stdio[0].fd, stdio[1].fd, stdio[2].fd};
  for (int target = 0; target < 3; ++target) {
    if (stdio[target].mode != Stdio::pipe) fds[target] = -1;
  }
  lift_low_fds(fds, report_fd);
  for (int target = 0; target < 3; ++target) {
    int fd = fds[target];
    if (stdio[target].mode == Stdio::inherit) continue;
    if (stdio[target].mode == Stdio::null) {
      fd = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
      if (fd < 0) report_and_exit(report_fd, errno);
    }
    // dup2 onto itself would keep close-on-exec: clear it instead.
    const int rc = fd == target ? ::fcntl(fd, F_SETFD, 0) : ::dup2(fd, target);
    if (rc < 0) report_and_exit(report_fd, errno);
  }
}

// Every descriptor above the standard three closes at the exec, whatever the parent opened without
// close-on-exec (its listening and client sockets among them). The report pipe stays open until
// the exec, which is when it must close.
void close_on_exec_from_3(int report_fd) {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // A kernel without the flag: one descriptor at a time, up to the limit.
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) report_and_exit(report_fd, errno);
  const rlim_t end = lim.rlim_cur == RLIM_INFINITY ? 1 << 20 : lim.rlim_cur;
  for (rlim_t fd = 3; fd < end; ++fd) (void)::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

[[noreturn]] void become_child(const char* path, char* const argv[], char* const envp[],
                               const ChildStdio (&stdio)[3], const char* dir, int parent_death_signal,
                               pid_t parent, int report_fd) {
  // Every signal is still blocked (the parent blocked them around the fork), so no handler of the
  // parent runs here before the dispositions are back to their defaults.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::setpgid(0, 0) != 0) report_and_exit(report_fd, errno);
  if (::prctl(PR_SET_PDEATHSIG, parent_death_signal) != 0) report_and_exit(report_fd, errno);
  // The parent may have ended before the request was made: then no signal would ever come.
  if (::getppid() != parent) {
    ::raise(parent_death_signal);
    ::_exit(127);
  }
  set_up_stdio(stdio, report_fd);
  close_on_exec_from_3(report_fd);
  if (*dir != '\0' && ::chdir(dir) != 0) report_and_exit(report_fd, errno);
  ::execve(path, argv, envp);
  report_and_exit(report_fd, errno);
}

// What the child reported before its exec: nullopt when the exec happened.
std::optional<int> read_report(int fd) {
  int code = 0;
  while (true) {
    const ssize_t n = ::read(fd, &code, sizeof code);
    if (n < 0 && errno == EINTR) continue;
    if (n == static_cast<ssize_t>(sizeof code)) return code;
    return std::nullopt;
  }
}

int fork_exec_here(pid_t* pid, bool search, char* const argv[], char* const envp[],
                   const ChildStdio (&stdio)[3], const std::string& dir, int parent_death_signal) {
  std::string path = argv[0];
  if (search) {
    auto found = look_path(path);
    if (!found) return ENOENT;
    path = std::move(*found);
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    become_child(path.c_str(), argv, envp, stdio, dir.c_str(), parent_death_signal, parent, report[1]);
  }
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(report[1]);
  if (child < 0) {
    ::close(report[0]);
    return fork_errno;
  }
  const std::optional<int> failed = read_report(report[0]);
  ::close(report[0]);
  if (failed) {
    int ws = 0;
    while (::waitpid(child, &ws, 0) < 0 && errno == EINTR) {
    }
    return *failed;
  }
  *pid = child;
  return 0;
}

// The thread every parent-death child is forked from. The system sends the signal when the forking
// thread ends, so that thread must live as long as the process: it is started once and never ends.
class Forker {
 public:
  static Forker& get() {
    static Forker* forker = new Forker();  // never destroyed: exiting threads may still ask it
    return *forker;
  }

  // Runs job on the forker's thread and waits for it; false when that thread cannot be had.
  bool run(const std::function<void()>& job) {
    std::unique_lock lock(mu_);
    if (!started_ && !start_locked()) return false;
    bool done = false;
    jobs_.push_back({&job, &done});
    wake_.notify_all();
    finished_.wait(lock, [&] { return done; });
    return true;
  }

 private:
  struct Job {
    const std::function<void()>* fn;
    bool* done;
  };

  bool start_locked() {
    try {
      std::thread([this] { serve(); }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    started_ = true;
    return true;
  }

  [[noreturn]] void serve() {
    std::unique_lock lock(mu_);
    while (true) {
      wake_.wait(lock, [&] { return !jobs_.empty(); });
      const Job job = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      (*job.fn)();
      lock.lock();
      *job.done = true;
      finished_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_, finished_;
  std::deque<Job> jobs_;
  bool started_ = false;
};

}  // namespace

int fork_exec(pid_t* pid, bool search, char* const argv[], char* const envp[], const ChildStdio (&stdio)[3],
              const std::string& dir, int parent_death_signal) {
  int rc = EAGAIN;
  const std::function<void()> job = [&] {
    rc = fork_exec_here(pid, search, argv, envp, stdio, dir, parent_death_signal);
  };
  if (!Forker::get().run(job)) return EAGAIN;
  return rc;
}

void reap_detached(pid_t pid) {
  try {
    std::thread([pid] {
      int ws = 0;
      while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child stays a zombie until this process ends, which reaps it.
  }
}

}  // namespace tessarune::process::detail
