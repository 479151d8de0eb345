// The window process: woken when one runs, started again when none does.
#include <unistd.h>

#include <fmt/format.h>

#include "base/fs.h"
#include "desktop/app/core.h"
#include "desktop/browser/browser.h"
#include "desktop/proc/detached.h"
#include "desktop/proc/pids.h"
#include "desktop/wake/wake.h"

namespace tessarune::desktop::app {
namespace {

// The second word of a process's command line; "" when it cannot be read.
std::string mode_word(int pid) {
  const auto cmdline = fs::read_file(fmt::format("/proc/{}/cmdline", pid));
  if (!cmdline) return "";
  const size_t first = cmdline->find('\0');
  if (first == std::string::npos) return "";
  const size_t second = cmdline->find('\0', first + 1);
  // For "tessarune", NUL, "ui", NUL, first is 9 and second is 12, so 2 characters from index 10
  // give "ui"; a second word with no NUL after it runs to the end of the text.
  return cmdline->substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

}  // namespace

bool App::Core::isWindowProcess(int pid) const {
  // Both checks are needed: the PID may by now belong to another program, and the second word
  // tells the window from another process of this same program.
  return proc::RunsProgram(pid, program) && mode_word(pid) == "ui";
}

bool App::Core::wakeWindow() {
  auto window = lock::Read(paths.UILock);
  // The PID in the lock is checked against the running process first, so a stale entry leads to a
  // fresh start instead of a notification.
  if (!window || !isWindowProcess(static_cast<int>(window->PID))) return false;
  if (auto woken = wake::Notify(paths.UILock, window->PID); !woken) {
    log.Printf("app: the window could not be woken: {}", woken.error());
    return false;
  }
  return true;
}

void App::Core::openUI() {
  const std::string address = url();
  // Without an address nothing is woken or started; a failed wake falls through to a new process.
  if (address.empty() || wakeWindow()) return;
  auto started = proc::StartDetached(log, process::Spec{.argv = {program, "ui", "--url", address,
                                                                 "--desktop-pid", std::to_string(::getpid())},
                                                        .in = process::Stdio::null});
  if (!started) {
    log.Printf("app: the window process could not be started: {}", started.error());
    (void)browser::OpenURL(address);
    return;
  }
  log.Printf("app: the window process was started for {}", address);
}

}  // namespace tessarune::desktop::app
