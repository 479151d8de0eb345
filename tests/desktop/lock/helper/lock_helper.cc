// A second launcher process for the lock tests. Modes (the lock path first):
//   hold <path> <port>        takes the lock, says "held", then holds it until stdin closes
//   try <path>                takes the lock if it can: says "held", "busy" or the error
//   loop <path> <rounds>      takes and releases the lock rounds times; exits 3 when it ever finds
//                             another holder inside (an O_EXCL marker beside the lock says so)
//   spawn <path> <log>        takes the lock, opens a log, starts a kept `sleep`, says its pid,
//                             then waits to be killed
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/time.h"
#include "desktop/lock/lock.h"
#include "desktop/logging/logging.h"
#include "process/process.h"

namespace {

using namespace tessarune;
using namespace tessarune::desktop;

lock::Info me(int64_t port) {
  return lock::Info{.PID = ::getpid(), .Port = port, .StartedAt = Time::now()};
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

int hold(const std::string& path, int64_t port) {
  auto held = lock::Acquire(path, me(port));
  if (!held) {
    say(held.error().message());
    return 1;
  }
  say("held");
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return held->Release() ? 0 : 1;
}

int try_once(const std::string& path) {
  auto held = lock::Acquire(path, me(0));
  if (held) {
    say("held");
    return 0;
  }
  say(is(held.error(), lock::ErrHeld) ? "busy" : held.error().message());
  return 1;
}

int loop(const std::string& path, int rounds) {
  const std::string marker = path + ".inside";
  for (int done = 0; done < rounds;) {
    auto held = lock::Acquire(path, me(0));
    if (!held) {
      if (!is(held.error(), lock::ErrHeld)) {
        say(held.error().message());
        return 1;
      }
      std::this_thread::yield();
      continue;
    }
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      say("two holders");
      return 3;
    }
    ::close(fd);
    ::unlink(marker.c_str());
    if (!held->Release()) return 1;
    ++done;
  }
  return 0;
}

int spawn(const std::string& path, const std::string& log_path) {
  auto held = lock::Acquire(path, me(0));
  auto log = logging::New(log_path);
  if (!held || !log) {
    say("setup failed");
    return 1;
  }
  auto child = process::Child::start(process::Spec{.argv = {"/bin/sleep", "1000"},
                                                   .in = process::Stdio::null,
                                                   .out = process::Stdio::null,
                                                   .err = process::Stdio::null,
                                                   .kept = true});
  if (!child) {
    say(child.error().message());
    return 1;
  }
  say(std::to_string((*child)->pid()));
  ::pause();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 2 ? argv[1] : "";
  if (mode == "hold" && argc == 4) return hold(argv[2], std::atoll(argv[3]));
  if (mode == "try" && argc == 3) return try_once(argv[2]);
  if (mode == "loop" && argc == 4) return loop(argv[2], std::atoi(argv[3]));
  if (mode == "spawn" && argc == 4) return spawn(argv[2], argv[3]);
  std::fprintf(stderr, "usage: lock_helper hold|try|loop|spawn <path> ...\n");
  return 2;
}
