// Processes by pid: liveness, signals, the wait for an end, and the identity that tells a process
// apart from a later one that reuses its pid.
#pragma once

#include <string>

#include "base/error.h"
#include "base/sync.h"
#include "process/process.h"

namespace tessarune::desktop::proc {

// A process's group and its start time, the latter exactly as /proc/<pid>/stat prints it (clock
// ticks since boot).
struct Identity {
  int PGID = 0;
  std::string Start;
  friend bool operator==(const Identity&, const Identity&) = default;
};

// True when pid is positive and signal 0 reaches it, or fails only for lack of permission, and it
// has not ended: a zombie that its parent has not reaped yet is not alive.
bool Alive(int pid);

// Whether the live process pid runs the program file program (the same file, by device and
// inode): a pid that another program has since is not taken for ours.
bool RunsProgram(int pid, const std::string& program);

// SIGTERM to that one process; a pid of 0 or less does nothing. Fails with "proc: signal the
// process <pid>: <cause>".
Result<void> Kill(int pid);

// sig to every process of the group: "proc: the process group <pgid> is not valid" for a group of
// 0 or less, "proc: signal the process group <pgid>: <cause>" when the signal fails.
Result<void> SignalGroup(int pgid, int sig);

// A signal that closes once Alive(pid) turns false, polled every 250 ms by a thread of its own that
// ends only then. Fails with "proc: wait for the process <pid>: the pid is not valid" for a pid of
// 0 or less.
Result<Signal> WaitExit(int pid);

// The identity of a live process, from /proc/<pid>/stat.
Result<Identity> IdentityOf(int pid);
// The identity in the text of /proc/<pid>/stat. The process name in parentheses may hold blanks
// and parentheses itself, so the fields are read after the last ")".
Result<Identity> IdentityFromStat(int pid, std::string_view stat);

// Marks a child that is about to be started as detached: it outlives its handle (reaped once it
// ends) and gets no parent-death signal. Its own process group comes with every child.
void Detach(process::Spec& spec);

}  // namespace tessarune::desktop::proc
