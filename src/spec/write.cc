// The guarded writes of Service: each holds the write lock, and the file lock beside the tree,
// from its gate to its mark.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>

#include "base/fs.h"
#include "base/ids.h"
#include "base/path.h"
#include "base/text.h"
#include "persist/persist.h"
#include "spec/files.h"
#include "spec/loaders.h"
#include "spec/parsers.h"
#include "spec/service.h"

namespace tessarune::spec {
namespace {

// One reason a file cannot be deleted.
struct reference {
  std::string file;  // the agent file that names the target
  std::string what;  // the entry naming it
};

// The key of the pending change: the path as the load and the disk see it.
std::string relKey(std::string_view rel) {
  return path::clean(rel);
}

std::string relsOf(const std::vector<File>& files) {
  std::vector<std::string> rels;
  for (const File& f : files) rels.push_back(f.Rel);
  return text::join(rels, ", ");
}

// Expects a cleaned path, as the folder must equal "llm", "mcps" or "agents" exactly. A file in
// another folder, such as tools/, has no references by this rule.
std::vector<reference> referencesTo(const Config& c, std::string_view p) {
  const size_t slash = p.rfind('/');
  const std::string_view dir = slash == std::string_view::npos ? std::string_view() : p.substr(0, slash);
  const std::string_view base = slash == std::string_view::npos ? p : p.substr(slash + 1);
  std::vector<reference> out;
  for (const auto& [id, a] : c.Agents) {
    const std::string file = agentFile(id, a);
    if (dir == "llm") {
      auto ref = ParseRef(a.ModelRef);
      // The match is on the provider, not the single model: an agent with the model "acme/large"
      // keeps llm/acme.yaml from being deleted.
      if (ref && ref->ProviderID == trimSuffix(base, ".yaml")) out.push_back({file, "model: " + a.ModelRef});
    } else if (dir == "mcps") {
      const std::string name = trimSuffix(base, ".yaml");
      for (const std::string& s : a.MCPServers) {
        if (s == name) out.push_back({file, fmt::format("mcps: [{}]", name)});
      }
    } else if (dir == "agents") {
      const std::string target = trimSuffix(base, ".md");
      for (const std::string& s : a.SubAgents) {
        if (s == target) out.push_back({file, fmt::format("subagents: [{}]", target)});
      }
    }
  }
  return out;
}

// Expects at least one reference. A single one reads "agents/main.md (model: acme/large)"; several
// are joined behind a count.
std::string describeReferences(const std::vector<reference>& refs) {
  std::vector<std::string> items;
  for (const reference& r : refs) items.push_back(fmt::format("{} ({})", r.file, r.what));
  if (items.size() == 1) return items[0];
  return fmt::format("{} files still name it — {}", items.size(), text::join(items, ", "));
}

// The agent whose own file a deletion removes; it alone may leave the tree.
std::vector<std::string> deletedAgent(std::string_view p) {
  // Only a file directly in agents/ counts, so "agents/helper.md" gives "helper". Any other path
  // gives an empty list, which means that no agent may be lost; 7 is the length of "agents/".
  if (!p.starts_with("agents/") || std::ranges::count(p, '/') != 1) return {};
  return {trimSuffix(p.substr(7), ".md")};
}

// Compares the allowed tools of two loads and returns the new ones, sorted and each once. Tools
// that were taken away are not reported, and without both loads there is nothing to compare.
std::vector<std::string> widenedTools(const Config* before, const Config* after) {
  if (before == nullptr || after == nullptr) return {};
  const std::vector<std::string> was = before->AllowedTools();
  std::set<std::string> out;
  for (const std::string& t : after->AllowedTools()) {
    if (std::ranges::find(was, t) == was.end()) out.insert(t);
  }
  return {out.begin(), out.end()};
}

// The state of one destination before a batch. When existed is false the file was absent, and
// undoing the write means removing it.
struct savedFile {
  std::string dst;
  bool existed = false;
  std::string content;
};

// Best effort: the write that failed is what the caller hears about.
void restore(const savedFile& s) {
  if (s.existed) {
    (void)persist::AtomicWrite(s.dst, s.content, tmpSuffix());
  } else {
    ::unlink(s.dst.c_str());
  }
}

// Writers in other processes on the same root are kept out by a file lock under the root, held
// with the in-process lock; none without a root, where nothing is written.
Result<persist::Release> lockTree(const std::string& root) {
  // Gives a release that does nothing, so callers treat both cases alike.
  if (root.empty()) return persist::Release([] {});
  auto lock = TRY(persist::OpenFileLock(persist::WriteLockPath(root)));
  persist::Release release = TRY(lock->Lock(Context()));
  // The function captures the lock object along with its release, which keeps the lock alive until
  // the release has run.
  return persist::Release([lock, release = std::move(release)] { release(); });
}

}  // namespace

// The prefix takes 5 characters and each random byte two hex digits, so a size of 21 would mean 8
// random bytes. Each call draws anew, which keeps two writes to one file from sharing a temporary
// name.
std::string tmpSuffix() {
  constexpr std::string_view prefix = ".tmp-";
  constexpr size_t random = (kTmpSuffixSize - prefix.size()) / 2;  // bytes of two digits each
  return std::string(prefix) + hex(random_bytes(random));
}

// The path check comes first and supplies the category that the skills rule and Delete use.
// Reading is not bound by this rule, as ReadFile has its own path check.
Result<Category> Service::validateWritable(std::string_view rel) const {
  Category c = TRY(ValidatePath(rel));
  if (c.Dir == "skills") {
    if (const std::string elsewhere = skillsElsewhere(); !elsewhere.empty()) {
      return fail(
          writeError(KindPathInvalid, std::string(rel),
                     fmt::format("this process reads skills from {}, not from <config root>/{}; a file "
                                 "written here would never be loaded",
                                 elsewhere, "skills")));
    }
  }
  return c;
}

// Turns a relative path into a file on disk that stays under the root after links are resolved.
// With follow_last the whole path is resolved, so a write reaches what a link points at; without
// it only the parent is, and the last name is kept for Delete.
Result<std::string> Service::fileOf(std::string_view rel, bool follow_last) const {
  if (root_.empty()) return fail(writeError(KindPathInvalid, std::string(rel), "no config root"));
  const std::string key = relKey(rel);
  // No root folder yet: nothing under it can be a link.
  if (!fs::exists(root_)) return path::join(root_, key);
  auto file = path::resolve_under(root_, follow_last ? key : path::dir(key));
  if (!file) {
    // Only a path that leaves the root becomes a path error; other failures are passed on as they
    // are.
    if (!is(file.error(), path::ErrOutsideRoot)) return fail(file.error());
    return fail(writeError(KindPathInvalid, std::string(rel), "the path leads out of the config directory"));
  }
  return follow_last ? *file : path::join(*file, path::base(key));
}

// A missing file is a success with empty content and an empty revision. checkRevision and Append
// build on this, so turning it into an error would stop the creation of files.
Result<FileContent> Service::ReadFile(std::string_view rel) const {
  TRY(ValidateReadPath(rel));
  auto content = readRegular(TRY(fileOf(rel)));
  if (!content && fs::is_not_exist(content.error())) return FileContent{};
  if (!content) return fail(content.error());
  return FileContent{*content, Revision(*content)};
}

// An empty base skips the comparison. With a base given, a file that has since been deleted is a
// conflict too, because its revision is empty. The writers call this under their locks, so no
// other guarded write can slip in between the comparison and their own.
Result<void> Service::checkRevision(std::string_view rel, std::string_view base) const {
  if (base.empty()) return ok();
  const FileContent disk = TRY(ReadFile(rel));
  if (disk.Revision == base) return ok();
  return fail(writeError(
      KindWriteConflict, std::string(rel),
      fmt::format("the file changed on disk (you have {}, disk has {}); reload it before "
                  "saving, or your edit will be based on a stale version",
                  base, disk.Revision.empty() ? "none (the file does not exist)" : disk.Revision)));
}

Result<void> Service::checkSecretFor(std::string_view rel, std::string_view content) const {
  // The path is cleaned before its folder is taken, so another spelling of an llm/ path meets the
  // same rule. The content is refused when apiKeyLine gives anything but 0.
  const auto cat = CategoryByDir(path::dir(path::clean(rel)));
  if (!cat || cat->Dir != "llm" || apiKeyLine(content) == 0) return ok();
  return fail(writeError(KindKeyFieldRetired, std::string(rel), apiKeyRetiredMessage(rel)));
}

// The validated load with the pending changes; its failure refuses the change.
Result<ConfigPtr> Service::loadChanged(std::string_view rels, const Pending& pending) const {
  // Tries the change in memory, before the disk is touched. The original error is attached as the
  // cause.
  auto after = loadWithMany(pending);
  if (!after) {
    return fail(writeError(KindWouldBreakMerge, std::string(rels), after.error().message(), after.error()));
  }
  return after;
}

// Null means the present tree does not load. The checks that compare with it then pass, so a
// broken tree can still be mended by a write.
ConfigPtr Service::loadedTree() const {
  auto tree = Load();
  return tree ? *tree : ConfigPtr();
}

// A change can load without error and still drop an agent, for example when it removes the model
// that agent uses, because validation leaves such agents out with a notice. This turns that loss
// into a refusal, except for the names in allowed, and names the first agent lost.
Result<void> Service::checkNoAgentLost(const ConfigPtr& before, const ConfigPtr& after, std::string_view rels,
                                       const std::vector<std::string>& allowed) const {
  if (!before) return ok();
  const std::vector<std::string> lost = agentsLostBy(before.get(), after.get(), allowed);
  if (!lost.empty()) {
    return fail(writeError(KindWouldBreakMerge, std::string(rels), lostAgentMessage(lost[0], *after)));
  }
  return ok();
}

// Loads the present tree itself and returns the names instead of refusing. If that tree does not
// load, the list is empty.
std::vector<std::string> Service::agentsLostByChange(const Config* after,
                                                     const std::vector<std::string>& allowed) const {
  auto before = Load();
  if (!before) return {};
  return agentsLostBy(before->get(), after, allowed);
}

// Only logs. It runs after the write has succeeded, so the warning never speaks of a change that
// was refused.
void Service::reportWidenedTier(const Config* before, const Config* after, std::string_view file) const {
  const std::vector<std::string> tools = widenedTools(before, after);
  if (tools.empty()) return;
  log_.warn("[config] the tier table was widened", {{"file", file}, {"tools", text::join(tools, ", ")}});
}

// Judges by the tree before the deletion, where the references still stand. Without such a tree
// this check is skipped, and the load in Delete decides.
Result<void> Service::checkNotReferenced(std::string_view rel, const Config* before) const {
  if (before == nullptr) return ok();
  const std::string key = relKey(rel);
  const std::vector<reference> refs = referencesTo(*before, key);
  if (!refs.empty()) {
    return fail(writeError(
        KindWouldBreakMerge, std::string(rel),
        fmt::format("it is still referenced: {}; remove {} first, then delete this file",
                    describeReferences(refs), refs.size() == 1 ? "that reference" : "those references")));
  }
  // Compared by the cleaned path, so another spelling of the same file is caught as well.
  if (key == "agents/main.md") {
    return fail(writeError(KindWouldBreakMerge, std::string(rel),
                           "the default agent cannot be deleted: a tree needs one"));
  }
  return ok();
}

// The load, the lost-agent check, the write and the mark of Write and Append.
Result<Written> Service::writeChecked(std::string_view rel, std::string_view content) {
  // The caller must hold both locks and have checked the path, the revision and the content. Both
  // loads run before the write, since afterwards the old tree could no longer be read.
  const std::string key = relKey(rel);
  ConfigPtr after = TRY(loadChanged(rel, Pending{{key, mutation{key, false, std::string(content)}}}));
  const ConfigPtr before = loadedTree();
  TRY(checkNoAgentLost(before, after, rel, {}));
  // The last step that can refuse. A failure up to here returns without a mark or a warning.
  TRY(persist::AtomicWrite(TRY(fileOf(rel)), content, tmpSuffix()));
  reportWidenedTier(before.get(), after.get(), rel);
  Mark(key);
  return Written{Revision(content), after};
}

// The path is checked before the file lock is taken, so a bad path never waits for another
// process. The revision is compared after it, when other guarded writers are kept out.
Result<Written> Service::Write(std::string_view rel, std::string_view content, std::string_view base) {
  std::lock_guard lock(writeMu_);
  TRY(validateWritable(rel));
  // The guard needs a name to live until the function returns. Locals are destroyed in reverse
  // order, so the file lock is given up before the mutex.
  const persist::ReleaseAtExit tree(TRY(lockTree(root_)));
  TRY(checkSecretFor(rel, content));
  TRY(checkRevision(rel, base));
  return writeChecked(rel, content);
}

Result<Written> Service::Append(std::string_view rel, std::string_view bytes, std::string_view base) {
  std::lock_guard lock(writeMu_);
  TRY(validateWritable(rel));
  const persist::ReleaseAtExit tree(TRY(lockTree(root_)));
  TRY(checkRevision(rel, base));
  const FileContent current = TRY(ReadFile(rel));
  // The whole file is written anew as old content plus new bytes. No line break is put between
  // them, and a missing file counts as empty.
  const std::string content = current.Content + std::string(bytes);
  // The joined content is checked, not just the new bytes, as a line may be completed only by the
  // joining.
  TRY(checkSecretFor(rel, content));
  return writeChecked(rel, content);
}

// All files are checked and loaded as one change, then written one by one with a way back.
Result<BatchWritten> Service::WriteMany(const std::vector<File>& files, std::string_view base) {
  if (files.empty()) return failf("config: no files to write");
  std::lock_guard lock(writeMu_);
  const persist::ReleaseAtExit tree(TRY(lockTree(root_)));
  Pending pending;
  for (const File& f : files) {
    TRY(validateWritable(f.Rel));
    TRY(checkSecretFor(f.Rel, f.Content));
    TRY(checkRevision(f.Rel, base));
    const std::string key = relKey(f.Rel);
    // Two entries with the same cleaned path share one key and the later content wins, which
    // matches the order of the writes below.
    pending[key] = mutation{key, false, f.Content};
  }
  const std::string rels = relsOf(files);
  // Loading the files together lets them depend on each other: a new agent and the model file it
  // needs can arrive in one batch, though the agent alone would be refused.
  ConfigPtr after = TRY(loadChanged(rels, pending));
  const ConfigPtr before = loadedTree();
  TRY(checkNoAgentLost(before, after, rels, {}));
  if (root_.empty()) return fail(writeError(KindPathInvalid, rels, "no config root"));

  // All old contents are read before the first write, so a file that cannot be read ends the batch
  // with the disk unchanged.
  std::vector<savedFile> saved;
  for (const File& f : files) {
    savedFile s{TRY(fileOf(f.Rel))};
    auto content = readRegular(s.dst);
    if (content) {
      s.existed = true;
      s.content = std::move(*content);
    } else if (!fs::is_not_exist(content.error())) {
      return fail(content.error());
    }
    saved.push_back(std::move(s));
  }
  for (size_t i = 0; i < files.size(); ++i) {
    if (auto w = persist::AtomicWrite(saved[i].dst, files[i].Content, tmpSuffix()); !w) {
      // Undoes the finished writes, newest first. If the third file fails, i is 2 and j takes 1,
      // then 0; if the first fails, the loop does not run. The test comes before the decrement,
      // which keeps the unsigned counter from wrapping inside the loop.
      for (size_t j = i; j-- > 0;) restore(saved[j]);
      return fail(w.error());
    }
  }
  // Marks wait until all files are written, so a batch that was rolled back leaves none.
  for (const File& f : files) Mark(relKey(f.Rel));
  reportWidenedTier(before.get(), after.get(), rels);
  return BatchWritten{Fingerprint(), after};
}

// Takes no base revision. References are checked before the trial load, so the user learns which
// entries to remove instead of getting a load error.
Result<ConfigPtr> Service::Delete(std::string_view rel) {
  std::lock_guard lock(writeMu_);
  const Category cat = TRY(validateWritable(rel));
  const persist::ReleaseAtExit tree(TRY(lockTree(root_)));
  const std::string key = relKey(rel);
  const ConfigPtr before = loadedTree();
  TRY(checkNotReferenced(rel, before.get()));
  ConfigPtr after = TRY(loadChanged(rel, Pending{{key, mutation{key, true, {}}}}));
  // Losing the agent whose file is deleted is the purpose here, so it is allowed; any other loss
  // still refuses the deletion.
  TRY(checkNoAgentLost(before, after, rel, deletedAgent(key)));
  // The name itself goes: a link is removed, never what it points at.
  const std::string dst = TRY(fileOf(rel, false));
  // errno is read straight after the failed call, before another call can change it. A file that
  // is already gone is reported as a path error and not as success.
  if (std::remove(dst.c_str()) != 0) {
    if (errno == ENOENT)
      return fail(writeError(KindPathInvalid, std::string(rel), "the file does not exist"));
    return fail(wrapf(Error::from_errno(errno), "remove {}", dst));
  }
  // A skill's folder goes with its file when nothing else is left in it.
  if (cat.Nested) ::rmdir(path::dir(dst).c_str());
  Mark(key);
  return after;
}

}  // namespace tessarune::spec
