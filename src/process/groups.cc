#include "process/groups.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/path.h"
#include "base/text.h"

namespace tessarune::process {
namespace {

// One group as its file holds it.
struct Record {
  RecordedGroup group;
  std::string boot;
  pid_t owner = 0;
  uint64_t owner_start = 0;
};

// Start times count from the boot: a record of another boot says nothing about this one.
std::string boot_id() {
  return std::string(text::trim_space(fs::read_file("/proc/sys/kernel/random/boot_id").value_or("")));
}

// The fields of /proc/<pid>/stat after the process's name, from its state (the 3rd field) on. The
// name may hold blanks and parentheses: the fields start after its last ")".
std::optional<std::vector<std::string>> stat_fields(std::string_view pid) {
  auto stat = fs::read_file(fmt::format("/proc/{}/stat", pid));
  if (!stat) return std::nullopt;
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string> fields = text::split(text::trim_space(stat->substr(close + 1)), " ");
  if (fields.size() < 20 || fields[0].empty()) return std::nullopt;
  return fields;
}

// Whether a process of the group still runs. A group of zombies alone has ended: where nobody
// reaps orphans (a container's first process may not), they stay in the group for ever.
bool group_alive(pid_t pgid) {
  if (::kill(-pgid, 0) != 0 && errno != EPERM) return false;
  for (const std::string& name : fs::list_dir("/proc").value_or(std::vector<std::string>{})) {
    if (name.empty() || name[0] < '0' || name[0] > '9') continue;
    const auto fields = stat_fields(name);
    if (fields && (*fields)[0] != "Z" && text::parse_decimal((*fields)[2]) == pgid) return true;
  }
  return false;
}

// Whether the process that started at start still runs (a zombie has ended).
bool runs(pid_t pid, uint64_t start) {
  const auto fields = stat_fields(std::to_string(pid));
  return fields && (*fields)[0] != "Z" && text::parse_decimal((*fields)[19]) == static_cast<int64_t>(start);
}

std::string file_of(std::string_view dir, const RecordedGroup& g) {
  return path::join(dir, fmt::format("{}-{}", g.pgid, g.start));
}

std::optional<Record> read_record(const std::string& file) {
  auto text = fs::read_file(file);
  if (!text) return std::nullopt;
  auto v = json::parse(*text);
  if (!v || !v->is_object()) return std::nullopt;
  try {
    return Record{.group = {.pgid = v->at("pgid").get<pid_t>(), .start = v->at("start").get<uint64_t>()},
                  .boot = v->at("boot").get<std::string>(),
                  .owner = v->at("owner").get<pid_t>(),
                  .owner_start = v->at("owner_start").get<uint64_t>()};
  } catch (const json::Json::exception&) {
    return std::nullopt;  // a record cut short by a crash
  }
}

bool write_record(const std::string& file, const Record& r) {
  const std::string text = json::encode(json::Json{{"pgid", r.group.pgid},
                                                   {"start", r.group.start},
                                                   {"boot", r.boot},
                                                   {"owner", r.owner},
                                                   {"owner_start", r.owner_start}});
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = fs::write_all(fd, text).has_value();
  ::close(fd);
  return written;
}

void prune(std::string_view dir, const std::string& keep) {
  for (const std::string& name : fs::list_dir(dir).value_or(std::vector<std::string>{})) {
    const std::string file = path::join(dir, name);
    if (file == keep) continue;
    const std::optional<Record> r = read_record(file);
    if (r && group_alive(r->group.pgid)) continue;
    (void)fs::remove(file);
  }
}

}  // namespace

std::optional<uint64_t> start_time(pid_t pid) {
  const auto fields = stat_fields(std::to_string(pid));
  if (!fields) return std::nullopt;
  const auto ticks = text::parse_decimal((*fields)[19]);  // the 22nd field
  if (!ticks || *ticks < 0) return std::nullopt;
  return static_cast<uint64_t>(*ticks);
}

std::optional<RecordedGroup> record_group(std::string_view dir, pid_t leader) {
  const std::optional<uint64_t> start = start_time(leader);
  const std::optional<uint64_t> own_start = start_time(::getpid());
  if (!start || !own_start || !fs::make_dirs(dir, 0700)) return std::nullopt;
  const Record r{.group = {.pgid = leader, .start = *start},
                 .boot = boot_id(),
                 .owner = ::getpid(),
                 .owner_start = *own_start};
  const std::string file = file_of(dir, r.group);
  prune(dir, file);
  if (!write_record(file, r)) return std::nullopt;
  return r.group;
}

void forget_group(std::string_view dir, const RecordedGroup& group) {
  if (!group_alive(group.pgid)) (void)fs::remove(file_of(dir, group));
}

std::vector<RecordedGroup> kill_recorded_groups(std::string_view dir) {
  std::vector<RecordedGroup> killed;
  const std::string boot = boot_id();
  for (const std::string& name : fs::list_dir(dir).value_or(std::vector<std::string>{})) {
    const std::string file = path::join(dir, name);
    const std::optional<Record> r = read_record(file);
    if (r && r->boot == boot && runs(r->owner, r->owner_start)) continue;  // its program runs
    if (r && r->boot == boot && group_alive(r->group.pgid)) {
      const std::optional<uint64_t> leader = start_time(r->group.pgid);
      if ((!leader || *leader == r->group.start) && ::kill(-r->group.pgid, SIGKILL) == 0) {
        killed.push_back(r->group);
      }
    }
    (void)fs::remove(file);
  }
  return killed;
}

}  // namespace tessarune::process
