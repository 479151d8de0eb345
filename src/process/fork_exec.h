// Inside the process package: the fork-and-exec start that a parent-death signal needs (posix_spawn
// cannot ask for one), and the detached reaping of kept children.
#pragma once

#include <sys/types.h>

#include <string>

#include "process/process.h"

namespace tessarune::process::detail {

// The child's end of one standard stream: for Stdio::pipe, fd is the pipe's end the child uses.
struct ChildStdio {
  Stdio mode;
  int fd;
};

// Starts argv[0] (looked up in PATH when search) as posix_spawn does for Child::start: leader of a
// new process group, the signal mask emptied and every disposition reset, stdio set up, every
// other descriptor closed at the exec, in dir when not empty. The fork happens on a thread that
// lives as long as this process, so the system sends parent_death_signal when this process ends; a
// parent already gone by the time the child asks for it sends the signal at once. Returns 0, or the
// errno of the step that failed (the child is then reaped), as posix_spawn does.
int fork_exec(pid_t* pid, bool search, char* const argv[], char* const envp[], const ChildStdio (&stdio)[3],
              const std::string& dir, int parent_death_signal);

// Reaps pid on a thread of its own once it ends.
void reap_detached(pid_t pid);

}  // namespace tessarune::process::detail
