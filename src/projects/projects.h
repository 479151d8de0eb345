// The project registry: the table of projects in projects.json, shared by the server processes of
// one user. Every question reads the file afresh; every change takes the cross-process lock on
// ".lock" beside the table, reads the table, applies the change and replaces the file whole.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "persist/persist.h"

namespace tessarune::projects {

extern const Error ErrProjectNotFound;  // "project not found"
// A root that names no folder: empty, or holding a NUL byte.
extern const Error ErrInvalidRoot;  // "invalid project root"

struct Project {
  std::string ID;    // unique in the table, never changed
  std::string Name;  // the display name
  std::string Root;  // absolute and cleaned
  int64_t Order = 0;
  std::vector<std::string> Sessions;
  std::string ConfigDir;  // kept as read; the registry never sets it
  friend bool operator==(const Project&, const Project&) = default;
};

struct Table {
  int64_t Version = 1;
  std::vector<Project> Projects;  // in table order
};

// A read-only view of one reading of the table.
class Snapshot {
 public:
  explicit Snapshot(const Table& table);

  // Sorted by order, then by id (byte order).
  const std::vector<Project>& Projects() const { return projects_; }
  std::optional<Project> Get(std::string_view id) const;
  // The project that lists the session; none for an empty id.
  std::optional<Project> ProjectOf(std::string_view session_id) const;

 private:
  std::vector<Project> projects_;
  std::map<std::string, Project, std::less<>> byID_;
  std::map<std::string, Project, std::less<>> bySess_;
};

// $TESSARUNE_PROJECTS_FILE (trimmed) when set, else projects.json in the data directory.
std::string Location(std::string_view data_dir);

class Registry {
 public:
  Result<projects::Snapshot> Snapshot(const Context& ctx);
  // The root of the session's project, "" when it has none.
  Result<std::string> RootOf(const Context& ctx, std::string_view session_id);
  // The project at root (compared after cleaning), or a new one named name (or after the root).
  Result<Project> Create(const Context& ctx, std::string_view name, std::string_view root);
  Result<Project> Ensure(const Context& ctx, std::string_view root);
  Result<Project> Update(const Context& ctx, std::string_view id, std::optional<std::string> name,
                         std::optional<std::string> root, std::optional<int64_t> order);
  Result<void> Attach(const Context& ctx, std::string_view session_id, std::string_view project_id);
  Result<void> Detach(const Context& ctx, std::string_view session_id);
  Result<void> Delete(const Context& ctx, std::string_view project_id);
  // Closes the lock file.
  Result<void> Close();

  const std::string& path() const { return path_; }

 private:
  friend Result<std::shared_ptr<Registry>> Open(std::string_view path);
  Registry(std::string path, std::shared_ptr<persist::FileLock> lock)
      : path_(std::move(path)), lock_(std::move(lock)) {}

  Result<Table> read() const;
  Result<void> write(Table& table) const;
  template <class F>
  Result<void> mutate(const Context& ctx, F&& change);

  std::mutex mu_;  // every read and change of this process
  const std::string path_;
  const std::shared_ptr<persist::FileLock> lock_;
};

// Opens the registry of the table at path (made absolute) and its lock file; reads nothing yet.
Result<std::shared_ptr<Registry>> Open(std::string_view path);

// The pure rules behind the registry, exposed for their tests.
std::string slug(std::string_view text);
std::string defaultName(std::string_view root);
Result<std::string> resolveRoot(std::string_view root);
bool sameRoot(std::string_view a, std::string_view b);

}  // namespace tessarune::projects
