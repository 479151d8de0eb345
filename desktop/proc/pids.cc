/*
 * Inspects and signals processes by pid through kill and /proc, asking the system anew on each
 * call and caching nothing. Alive is the base test: RunsProgram requires it before comparing
 * files, and WaitExit polls it from a thread. IdentityOf reads the stat text and leaves the
 * parsing to IdentityFromStat, which touches no process.
 */
#include "desktop/proc/pids.h"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <sstream>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/text.h"
#include "desktop/proc/pump.h"

namespace tessarune::desktop::proc {
namespace {

constexpr Duration kExitPoll = std::chrono::milliseconds(250);

// A process that has ended but was not reaped yet (state Z or X after the last ")" of its stat)
// still takes signal 0.
bool ended_unreaped(int pid) {
  const auto stat = fs::read_file(fmt::format("/proc/{}/stat", pid));
  // An unreadable stat is no proof of an end, so the answer of signal 0 stands.
  if (!stat) return false;
  const size_t paren = stat->rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat->size()) return false;
  // Skips the parenthesis and one blank: in "12 (a) b) Z 1" the last parenthesis leads to Z.
  const char state = (*stat)[paren + 2];
  return state == 'Z' || state == 'X';
}

}  // namespace

bool Alive(int pid) {
  // The pid test comes first because kill takes 0 and negative numbers as groups of processes.
  // errno is read directly after the failed kill, before the stat is opened.
  return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM) && !ended_unreaped(pid);
}

bool RunsProgram(int pid, const std::string& program) {
  struct stat running {
  }, wanted{};
  // stat follows the exe link to the running file itself. Should either stat fail, for instance
  // for lack of permission, the answer is false.
  return Alive(pid) && ::stat(fmt::format("/proc/{}/exe", pid).c_str(), &running) == 0 &&
         ::stat(program.c_str(), &wanted) == 0 && running.st_dev == wanted.st_dev &&
         running.st_ino == wanted.st_ino;
}

Result<void> Kill(int pid) {
  if (pid <= 0) return ok();
  if (::kill(pid, SIGTERM) != 0)
    return fail(wrapf(Error::from_errno(errno), "proc: signal the process {}", pid));
  return ok();
}

Result<void> SignalGroup(int pgid, int sig) {
  if (pgid <= 0) return failf("proc: the process group {} is not valid", pgid);
  // A negative number addresses the group; 0 would reach the caller's own group, which the check
  // above rules out.
  if (::kill(-pgid, sig) != 0) {
    return fail(wrapf(Error::from_errno(errno), "proc: signal the process group {}", pgid));
  }
  return ok();
}

Result<Signal> WaitExit(int pid) {
  if (pid <= 0) return failf("proc: wait for the process {}: the pid is not valid", pid);
  Signal gone;
  // The end is noticed up to about 250 ms late. The thread is detached, so dropping the returned
  // signal does not stop it.
  std::thread poller = TRY(spawn([pid, gone]() mutable {
    while (Alive(pid)) std::this_thread::sleep_for(kExitPoll);
    gone.close();
  }));
  poller.detach();
  return gone;
}

Result<Identity> IdentityFromStat(int pid, std::string_view stat) {
  const size_t paren = stat.rfind(')');
  if (paren == std::string_view::npos) return failf("proc: the stat of {} is not readable", pid);
  std::istringstream rest{std::string(stat.substr(paren + 1))};
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(std::move(field));
  // The fields count from the state at index 0, so the process group is at 2 and the start time at
  // 19, which needs at least 20 fields.
  if (fields.size() < 20) {
    return failf("proc: the stat of {} has {} fields, no start time", pid, fields.size());
  }
  // After the name: state, parent, process group, ..., and the start time twentieth.
  const auto pgid = text::parse_decimal(fields[2]);
  // Checked before the cast, which would otherwise change a value outside the int range.
  if (!pgid || *pgid > INT32_MAX || *pgid < INT32_MIN) {
    return fail(wrapf(errorf("{} is not a decimal number", text::quote(fields[2])),
                      "proc: the process group of {} is not readable", pid));
  }
  return Identity{.PGID = static_cast<int>(*pgid), .Start = fields[19]};
}

// A zombie still has a readable stat, so success here does not show that the process is alive;
// Alive tells that.
Result<Identity> IdentityOf(int pid) {
  if (pid <= 0) return failf("proc: the pid {} is not valid", pid);
  auto stat = fs::read_file(fmt::format("/proc/{}/stat", pid));
  if (!stat) return fail(wrapf(stat.error(), "proc: read the stat of {}", pid));
  return IdentityFromStat(pid, *stat);
}

// Changes only the spec, so it must come before the start, as in StartDetached.
void Detach(process::Spec& spec) {
  spec.kept = true;
  spec.parent_death_signal = 0;
}

}  // namespace tessarune::desktop::proc
