/*
 * Keeps the table of projects, and the sessions attached to each, in one file, and finds the
 * project a session belongs to. No table stays in memory between calls: a lookup reads the file
 * into a Snapshot, while a change runs as a lambda inside mutate on a freshly read Table that is
 * then written back whole. The lambdas hold the rules: ids are unique, Create and Update keep two
 * projects from sharing a root, and Attach keeps a session in one project at most. Results are
 * copied out of the Table inside the lambda, since the Table is gone once mutate returns.
 */
#include <algorithm>

#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"
#include "projects/internal.h"

namespace tessarune::projects {

const Error ErrProjectNotFound("project not found");

namespace {

// Puts the id into the message, as in "project not found: web", and keeps ErrProjectNotFound as
// the cause, so callers can still test for the kind of error.
Error not_found(std::string_view id) {
  return Error::with_cause(ErrProjectNotFound.message() + ": " + std::string(id), ErrProjectNotFound);
}

// Returns a pointer into t.Projects, or null when no id matches. Adding or erasing a project can
// leave the pointer dangling, so use it before the vector changes size.
Project* find_project(Table& t, std::string_view id) {
  auto it = std::find_if(t.Projects.begin(), t.Projects.end(), [&](const Project& p) { return p.ID == id; });
  return it == t.Projects.end() ? nullptr : &*it;
}

Project* projectAtRoot(Table& t, std::string_view root) {
  auto it = std::find_if(t.Projects.begin(), t.Projects.end(),
                         [&](const Project& p) { return sameRoot(p.Root, root); });
  return it == t.Projects.end() ? nullptr : &*it;
}

bool lists(const Project& p, std::string_view session_id) {
  return std::find(p.Sessions.begin(), p.Sessions.end(), session_id) != p.Sessions.end();
}

// Starts from the first project's Order and not from 0, so negative orders work too: {-5, -3}
// gives -2. Gaps are not filled: {0, 7} gives 8.
int64_t nextOrder(const Table& t) {
  if (t.Projects.empty()) return 0;
  int64_t most = t.Projects.front().Order;
  for (const Project& p : t.Projects) most = std::max(most, p.Order);
  return most + 1;
}

// Turns the name into a slug and numbers it from 2 when taken: "My App" gives "my-app", then
// "my-app-2", then "my-app-3". A name without ASCII letters or digits has an empty slug and falls
// back to "project". An id freed by Delete can be given out again.
std::string uniqueID(const Table& t, std::string_view name) {
  std::string base = slug(name);
  if (base.empty()) base = "project";
  auto taken = [&](const std::string& id) {
    return std::any_of(t.Projects.begin(), t.Projects.end(), [&](const Project& p) { return p.ID == id; });
  };
  if (!taken(base)) return base;
  for (int n = 2;; ++n) {
    std::string id = fmt::format("{}-{}", base, n);
    if (!taken(id)) return id;
  }
}

// Only tests for blankness: the id is stored and compared as given, with any surrounding blanks.
Result<void> check_session_id(std::string_view session_id) {
  if (text::trim_space(session_id).empty()) return failf("the session id must not be empty");
  return ok();
}

}  // namespace

// The lock path comes from the table's folder, not from its file name, so tables in one folder
// share a lock path. The table is not read here; a file that cannot be parsed is first reported by
// a later call.
Result<std::shared_ptr<Registry>> Open(std::string_view path_in) {
  if (text::trim_space(path_in).empty()) return failf("projects: the table's path is empty");
  auto abs = fs::absolute(path_in);
  if (!abs) return fail(wrapf(abs.error(), "projects: resolve {}", text::quote(path_in)));
  auto lock = TRY(persist::OpenFileLock(persist::LockPath(path::dir(*abs))));
  return std::shared_ptr<Registry>(new Registry(*abs, std::move(lock)));
}

Result<Table> Registry::read() const {
  auto content = fs::read_file(path_);
  if (!content) {
    // A missing file is an empty table, which lets the first Create start from nothing. Any other
    // read failure must stay an error, or mutate would write an almost empty table over the
    // existing one.
    if (fs::is_not_exist(content.error())) return Table{};
    return fail(wrapf(content.error(), "projects: read {}", path_));
  }
  auto table = decodeTable(*content);
  if (!table) return fail(wrapf(table.error(), "projects: parse {}", path_));
  return table;
}

Result<void> Registry::write(Table& table) const {
  table.Version = 1;
  if (auto r = persist::AtomicWrite(path_, encodeTable(table), ".tmp"); !r) {
    return fail(wrapf(r.error(), "projects: write {}", path_));
  }
  return ok();
}

// Every change: this process's mutex, then the file lock, a fresh read, the change, and a write
// of the whole table; a failing change writes nothing.
template <class F>
Result<void> Registry::mutate(const Context& ctx, F&& change) {
  std::lock_guard guard(mu_);
  // Taken before the read, so no other holder of the lock can write between this read and the
  // write below. Being declared after guard, it is released first, while the mutex is still held.
  const persist::ReleaseAtExit unlock(TRY(persist::Lock(lock_, ctx)));
  Table table = TRY(read());
  TRY(change(table));
  return write(table);
}

// Takes the mutex but not the file lock, so a lookup does not wait for a change under way in
// another process. The result holds its own copies and does not follow later changes.
Result<Snapshot> Registry::Snapshot(const Context&) {
  std::lock_guard guard(mu_);
  // The namespace is spelled out because inside the class the plain name means this method.
  return projects::Snapshot(TRY(read()));
}

// A session without a project gives an empty string, not an error; an error means the table could
// not be read.
Result<std::string> Registry::RootOf(const Context& ctx, std::string_view session_id) {
  const projects::Snapshot snap = TRY(Snapshot(ctx));
  const auto project = snap.ProjectOf(session_id);
  return project ? project->Root : std::string();
}

// Creating a project for a root that already has one returns that project as it stands and ignores
// the name given. The root is resolved before mutate, so a bad root fails without taking a lock.
Result<Project> Registry::Create(const Context& ctx, std::string_view name, std::string_view root_in) {
  const std::string root = TRY(resolveRoot(root_in));
  Project out;
  TRY(mutate(ctx, [&](Table& t) -> Result<void> {
    if (const Project* existing = projectAtRoot(t, root)) {
      out = *existing;
      return ok();
    }
    const std::string_view trimmed = text::trim_space(name);
    // The id comes from the folder and not from the name given: name "Billing" with root "/srv/My
    // App" gives the id "my-app" and the name "Billing".
    out = Project{.ID = uniqueID(t, defaultName(root)),
                  .Name = trimmed.empty() ? defaultName(root) : std::string(trimmed),
                  .Root = root,
                  .Order = nextOrder(t)};
    t.Projects.push_back(out);
    return ok();
  }));
  return out;
}

// The root is resolved before it is named, since defaultName would turn a relative "." into
// "project".
Result<Project> Registry::Ensure(const Context& ctx, std::string_view root_in) {
  const std::string root = TRY(resolveRoot(root_in));
  return Create(ctx, defaultName(root), root);
}

// An argument left as nullopt keeps its field, and the id stays the same even when the name or
// root changes. The fields are set one by one on the Table in memory, so a root refused after the
// name was set leaves the file with the old name.
Result<Project> Registry::Update(const Context& ctx, std::string_view id, std::optional<std::string> name,
                                 std::optional<std::string> root, std::optional<int64_t> order) {
  Project out;
  TRY(mutate(ctx, [&](Table& t) -> Result<void> {
    Project* p = find_project(t, id);
    if (p == nullptr) return fail(not_found(id));
    if (name) {
      const std::string_view trimmed = text::trim_space(*name);
      if (trimmed.empty()) return failf("the project name must not be empty");
      p->Name = std::string(trimmed);
    }
    if (root) {
      const std::string resolved = TRY(resolveRoot(*root));
      // The project may match itself, so giving it its own root again, or another spelling of it,
      // is accepted.
      if (const Project* other = projectAtRoot(t, resolved); other != nullptr && other->ID != p->ID) {
        return failf("another project already points at {}", resolved);
      }
      p->Root = resolved;
    }
    if (order) p->Order = *order;
    out = *p;
    return ok();
  }));
  return out;
}

Result<void> Registry::Attach(const Context& ctx, std::string_view session_id, std::string_view project_id) {
  TRY(check_session_id(session_id));
  return mutate(ctx, [&](Table& t) -> Result<void> {
    Project* target = find_project(t, project_id);
    if (target == nullptr) return fail(not_found(project_id));
    // The other projects are searched before anything is added: a session has to be detached
    // before it can move. Attaching it again to its own project succeeds and adds no second entry.
    for (const Project& p : t.Projects) {
      if (p.ID != project_id && lists(p, session_id)) {
        return failf("the session already belongs to the project {}", text::quote(p.ID));
      }
    }
    if (!lists(*target, session_id)) target->Sessions.emplace_back(session_id);
    return ok();
  });
}

// A session that no project lists counts as detached already, so calling this twice succeeds both
// times.
Result<void> Registry::Detach(const Context& ctx, std::string_view session_id) {
  TRY(check_session_id(session_id));
  return mutate(ctx, [&](Table& t) -> Result<void> {
    auto it = std::find_if(t.Projects.begin(), t.Projects.end(),
                           [&](const Project& p) { return lists(p, session_id); });
    if (it != t.Projects.end()) std::erase(it->Sessions, session_id);
    return ok();
  });
}

// The session list goes with the project, so its sessions belong to none afterwards and can be
// attached elsewhere. The folder at its root is not touched.
Result<void> Registry::Delete(const Context& ctx, std::string_view project_id) {
  return mutate(ctx, [&](Table& t) -> Result<void> {
    auto it = std::find_if(t.Projects.begin(), t.Projects.end(),
                           [&](const Project& p) { return p.ID == project_id; });
    if (it == t.Projects.end()) return fail(not_found(project_id));
    t.Projects.erase(it);
    return ok();
  });
}

Result<void> Registry::Close() {
  return persist::Close(lock_);
}

}  // namespace tessarune::projects
