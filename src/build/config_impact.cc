// The impact answer of config_get: the running tree's dependency table against one computed the
// same way from the tree on disk now.
#include <set>

#include "base/json_record.h"
#include "base/path.h"
#include "build/config_tools.h"
#include "spec/write.h"

namespace tessarune::build {
namespace {

// A path missing from the map counts as the empty digest.
std::string digestAt(const agentDeps& deps, const std::string& path) {
  auto it = deps.files.find(path);
  return it == deps.files.end() ? std::string() : it->second;
}

// Null means the table does not hold the agent, which the callers below treat as an agent new on
// disk.
const agentDeps* find(const depTable& table, const std::string& id) {
  auto it = table.find(id);
  return it == table.end() ? nullptr : &it->second;
}

}  // namespace

// Lists the agents on disk that are new or whose fingerprint differs from the running one. An
// agent that exists only in the running table is not listed, because the walk goes over the disk
// table.
std::vector<std::string> impactView::rebuilds() const {
  std::vector<std::string> out;
  for (const auto& [id, onDisk] : disk) {
    const agentDeps* was = find(running, id);
    if (was == nullptr || was->fingerprint != onDisk.fingerprint) out.push_back(id);
  }
  return out;
}

std::vector<std::string> impactView::changedFiles() const {
  // Agents can share files; the set names each path once and puts the answer in sorted order.
  std::set<std::string> out;
  for (const auto& [id, onDisk] : disk) {
    const agentDeps* was = find(running, id);
    for (const auto& [path, digest] : onDisk.files) {
      // For a known agent the two digests are compared, with a path it did not have before
      // counting as empty. For a new agent a path counts only if its digest is not empty, so a
      // file that it looks for but that does not exist is not reported as a change.
      if (was != nullptr ? digestAt(*was, path) != digest : !digest.empty()) out.insert(path);
    }
  }
  return {out.begin(), out.end()};
}

std::vector<std::string> impactView::dependents(std::string_view path) const {
  const std::string p(path);
  std::set<std::string> out;
  // Both tables are searched, so an agent that only just began to use the file and one that has
  // just stopped using it are both named.
  for (const depTable* table : {&disk, &running}) {
    for (const auto& [id, deps] : *table) {
      if (!digestAt(deps, p).empty()) out.insert(id);
    }
  }
  return {out.begin(), out.end()};
}

bool impactView::changed(std::string_view path) const {
  const std::string p(path);
  for (const auto& [id, onDisk] : disk) {
    const std::string now = digestAt(onDisk, p);
    const agentDeps* was = find(running, id);
    // A digest in the running table against an empty one on disk also counts, so a file that was
    // removed is reported as changed. The first agent that shows a difference settles the answer.
    if (was != nullptr ? digestAt(*was, p) != now : !now.empty()) return true;
  }
  return false;
}

Result<json::Ordered> impactAnswer(const spec::Service* svc, const spec::Config& running,
                                   const depTable* runningDeps, const mcpToolsFn& mcp,
                                   std::string_view skillsDir, std::string_view path) {
  if (svc == nullptr) return failf("config_get: no configuration service is wired");
  auto loaded = svc->Load();
  // Without a tree that loads there is no second table to compare with, so the question fails
  // instead of being answered from the running tree alone.
  if (!loaded) return fail(wrap("the configuration on disk does not load", loaded.error()));
  const std::shared_ptr<const depTable> disk = computeDeps(loaded->get(), svc, skillsDir, mcp);
  const depTable none;
  // A missing table counts as empty. Without a running one, every agent on disk is reported as a
  // rebuild.
  const impactView view{.running = runningDeps != nullptr ? *runningDeps : none, .disk = disk ? *disk : none};

  // Without a path the answer covers the whole tree; the fields about a single file, such as
  // dependents, appear only in the second form.
  if (path.empty()) {
    return json::Ordered{
        {"source", "running"}, {"changedFiles", view.changedFiles()}, {"rebuilds", view.rebuilds()}};
  }
  const spec::Category section = TRY(spec::ValidateReadPath(path));
  // The form in which the dependency tables hold their paths.
  const std::string cleaned = path::clean(path);
  json::Ordered a{
      {"path", cleaned},
      {"source", "running"},
      {"dependents", view.dependents(cleaned)},
      {"rebuilds", view.rebuilds()},
      {"changed", view.changed(cleaned)},
  };
  // A restart is needed unless both hold: the section is hot, and the running configuration
  // watches for changes. With watching off, even a hot section needs one.
  json::put_nonempty(a, "requiresRestart", !section.Hot() || !running.WatchEnabled());
  return a;
}

}  // namespace tessarune::build
