// The record of the process groups a program runs for others (the shells of its tools), kept in a
// directory as one small file per group: the group id, the leader's start time, the boot it
// started in and the program that started it. A later start of the program ends the groups that an
// earlier one, killed before it could, left running.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessarune::process {

// A process's start time in clock ticks since boot (the 22nd field of /proc/<pid>/stat); nullopt
// when there is no such process.
std::optional<uint64_t> start_time(pid_t pid);

struct RecordedGroup {
  pid_t pgid = 0;
  uint64_t start = 0;  // of the group's leader
};

// Records the group that leader leads under dir, made when missing, and drops the records of
// groups that no longer exist. Best effort: nullopt when the record could not be written.
std::optional<RecordedGroup> record_group(std::string_view dir, pid_t leader);
// Drops the group's record unless the group still has members.
void forget_group(std::string_view dir, const RecordedGroup& group);

// Kills (SIGKILL) every recorded group that still exists: the one whose leader still runs with the
// recorded start time, or one whose leader is gone (its id cannot have been handed out again while
// the group lived). Groups of another boot, of a program that still runs, or whose id now names
// another process are not touched. Every record but those of a running program is dropped. The
// groups killed, in no particular order.
std::vector<RecordedGroup> kill_recorded_groups(std::string_view dir);

}  // namespace tessarune::process
