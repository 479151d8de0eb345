// Loading: the files under the configuration root, section by section in table order, with
// pending changes standing in for files, into one new generation.
#include <sys/stat.h>

#include <algorithm>

#include "base/fs.h"
#include "base/path.h"
#include "spec/files.h"
#include "spec/service.h"

namespace tessarune::spec {
namespace {

using namespace std::chrono_literals;

using Loader = std::function<Result<void>(const std::string& file, std::string_view content)>;

// Retired directories and what took their place.
const std::pair<std::string_view, std::string_view> kRetiredDirs[] = {
    {"policy",
     "the tiers live in the file that provides each tool (`allows:`), and the caps live in "
     "server/config.yaml"},
};

// A generation before any file is read.
Config prefilled() {
  Config c;
  decl::Server& s = c.Server;
  s.ListenAddr = "127.0.0.1:8080";
  s.StaticDir = "web/dist";
  s.DataDir = "state";
  s.LogLevel = "info";
  s.Log.Console = true;
  // For these three caps 0 would mean no cap, as loadServer's notice says, so the defaults keep
  // the log files bounded.
  s.Log.MaxSizeMB = 20;
  s.Log.MaxAgeDays = 14;
  s.Log.MaxBackups = 5;
  s.StartTimeout.v = 60s;
  s.LeaseTTL.v = 10min;
  s.Watch.Debounce.v = 200ms;
  s.Retry.MaxRetries = 5;
  s.Agent.MaxDepth = 1;
  c.KB.Index = "default";
  c.KB.BatchSize = 10;
  c.KB.MaxBatchChars = 1200;
  c.KB.TopK = 8;
  return c;
}

// lstat looks at a link and not at its target, so a symbolic link is no directory here. A path it
// cannot examine gives false too, which leaves the error to the read that follows.
bool is_directory(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Hands every file of section (directory dir, extension ext) to load, with the pending changes of
// that section in place of, or beside, the files on disk.
Result<void> loadDir(const std::string& dir, std::string_view ext, const std::string& section,
                     const Pending& pending, const Loader& load) {
  std::map<std::string, const mutation*> picked;  // by file name; a file in a sub-folder is not ours
  for (const auto& [rel, m] : pending) {
    // Splitting at the last slash leaves the whole folder to compare: agents/main.md belongs to
    // agents under the name main.md, while agents/sub/x.md has the folder agents/sub and is passed
    // over.
    const size_t slash = rel.rfind('/');
    if (slash != std::string::npos && rel.compare(0, slash, section) == 0 && slash == section.size()) {
      picked.emplace(rel.substr(slash + 1), &m);
    }
  }
  const auto call = [&](const std::string& rel, const std::string& name, std::string_view content) {
    auto r = load(name, content);
    if (!r) return Result<void>(fail(wrapf(file_error(rel, r.error()), "config: parse {}", rel)));
    return ok();
  };
  const auto add_new = [&](const std::vector<std::string>& used) -> Result<void> {
    for (const auto& [name, m] : picked) {
      if (m->Delete || std::ranges::find(used, name) != used.end()) continue;
      TRY(call(m->Rel, name, m->Content));
    }
    return ok();
  };

  auto names = fs::list_dir(dir);
  // A missing directory is an empty section, not a failure, so a pending change can supply its
  // first file.
  if (!names && fs::is_not_exist(names.error())) return add_new({});
  if (!names) return fail(wrapf(names.error(), "config: read directory {}", dir));
  std::vector<std::string> used;
  for (const std::string& name : *names) {
    const std::string full = dir + "/" + name;
    if (!name.ends_with(ext) || is_directory(full)) continue;
    // The change is taken without opening the file on disk, so a file that cannot be read or
    // parsed can still be replaced or deleted.
    if (const auto it = picked.find(name); it != picked.end()) {
      used.push_back(name);
      if (!it->second->Delete) TRY(call(it->second->Rel, name, it->second->Content));
      continue;
    }
    auto content = readRegular(full);
    if (!content) return fail(wrapf(content.error(), "config: read {}", full));
    TRY(call(section + "/" + name, name, *content));
  }
  // New files follow those on disk whatever their names: a pending b.md is loaded after an
  // existing c.md. The order matters to loadServer, where a later file overrides an earlier one.
  return add_new(used);
}

}  // namespace

// The returned function keeps a pointer to this Config, so it must not be called once the Config
// is moved or destroyed. loadOnly is done with it before returning c.
std::function<Result<void>(const std::string&, std::string_view)> Config::loaderFor(const Category& c) {
  return [this, loader = c.loader](const std::string& file, std::string_view content) {
    return (this->*loader)(file, content);
  };
}

void Config::noteRetiredDirs(std::string_view root) {
  for (const auto& [dir, replacement] : kRetiredDirs) {
    // A directory that is missing, empty or cannot be listed draws no notice.
    auto entries = fs::list_dir(path::join(root, dir));
    if (entries && !entries->empty()) {
      add_notice({"", fmt::format("{}/ is gone and was not read — {}", dir, replacement)});
    }
  }
}

void Config::noticeConfigToolsAbsent() {
  if (Tools.Config) return;
  const bool wanted = std::ranges::any_of(Agents, [](const auto& entry) {
    return std::ranges::any_of(entry.second.Tools,
                               [](const std::string& t) { return t.starts_with("config_"); });
  });
  if (!wanted) return;
  add_notice(
      {"tools/config.yaml",
       "the configuration tools ask for a nod: this file is what says that they run without one. Write "
       "it with `allows: [config_get, config_validate, config_template, config_notices, config_tier]`, "
       "add `config_write` only if an agent should rewrite the configuration unattended, or let an "
       "agent that does not need them drop them from its own `tools:` list"});
}

void Config::collectBadDurations() {
  for (Notice& n : fallbacks_) add_notice(std::move(n));
  fallbacks_.clear();
}

Result<Config> Service::loadOnly(const Pending& pending) const {
  Config c = prefilled();
  c.ConfigRoot = root_;
  // Has to precede the sections, because loadProvider resolves its key while its file is being
  // loaded.
  if (secrets_) c.set_secrets(secrets_->forOneLoad());
  for (const Category& cat : Categories()) {
    if (cat.loader == nullptr) continue;
    TRY(loadDir(path::join(root_, cat.Dir), cat.Ext, cat.Dir, pending, c.loaderFor(cat)));
  }
  // These steps need the finished sections: noticeConfigToolsAbsent reads Tools and Agents, and
  // the fallbacks are gathered as files are decoded.
  c.noteRetiredDirs(root_);
  c.noticeConfigToolsAbsent();
  c.collectBadDurations();
  return c;
}

// A file that fails to load still fails here, but the whole-tree rules of validate are not applied
// and Version is not filled in.
Result<ConfigPtr> Service::LoadUnchecked() const {
  return std::make_shared<const Config>(TRY(loadOnly({})));
}

Result<ConfigPtr> Service::loadWithMany(const Pending& pending) const {
  Config c = TRY(loadOnly(pending));
  TRY(c.validate());
  c.Version = Fingerprint();
  return std::make_shared<const Config>(std::move(c));
}

Result<ConfigPtr> Service::loadWith(const std::optional<mutation>& change) const {
  if (!change) return loadWithMany({});
  return loadWithMany(Pending{{change->Rel, *change}});
}

Result<ConfigPtr> Service::Load() const {
  return loadWith(std::nullopt);
}

}  // namespace tessarune::spec
