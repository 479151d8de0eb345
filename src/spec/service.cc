/*
 * Settles where the configuration service works and keeps its small shared state. Construction
 * fixes the roots in a set order: the user-level root first, then the project root, then the
 * configuration root, because each later default is built from an earlier result. The data, log
 * and settings paths are afterwards joined onto those roots. Secret checks run through a resolver
 * kept beside the main one, and the marks of changed files sit in a set behind a mutex until they
 * are drained.
 */
#include "spec/service.h"

#include <cstdlib>

#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"

namespace tessarune::spec {
namespace {

// Unset and blank variables both come back empty, so a caller can fall through to its next source
// with one test.
std::string env_trimmed(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(text::trim_space(v));
}

// p made absolute, or "config: resolve <what> <p>: <cause>".
Result<std::string> absolute_or(std::string_view p, std::string_view what) {
  auto abs = fs::absolute(p);
  if (!abs) return fail(wrapf(abs.error(), "config: resolve {} {}", what, text::quote(p)));
  return abs;
}

std::string renamed(std::string_view old_name, std::string_view new_name) {
  return fmt::format("{} was renamed to {}; the old name still works, but it will go", old_name, new_name);
}

struct ProjectRoot {
  std::string dir;
  bool derived = false;  // from the user-level root, so it is ours to create
  std::vector<std::string> notices;
};

// The first source that is not blank wins: the argument, the current variable, the old variable
// (which adds a notice), then a default. With home "/srv/t" and nothing else set, the result is
// "/srv/t/projects/default" with derived true.
Result<ProjectRoot> resolve_project_root(std::string_view arg, std::string_view home) {
  ProjectRoot out;
  std::string dir(text::trim_space(arg));
  if (dir.empty()) dir = env_trimmed("TESSARUNE_DEFAULT_PROJECT_ROOT");
  if (dir.empty()) {
    dir = env_trimmed("PROJECT_ROOT");
    if (!dir.empty()) out.notices.push_back(renamed("PROJECT_ROOT", "TESSARUNE_DEFAULT_PROJECT_ROOT"));
  }
  // The working directory serves only when there is no home. It leaves derived false, so callers
  // do not try to create it.
  if (dir.empty() && home.empty()) {
    auto wd = fs::working_dir();
    if (!wd) return fail(wrap("config: resolve working directory", wd.error()));
    dir = *wd;
  } else if (dir.empty()) {
    dir = path::join(home, "projects", "default");
    out.derived = true;
  }
  out.dir = TRY(absolute_or(dir, "project root"));
  return out;
}

Result<void> create_project_root(const std::string& dir) {
  auto made = fs::make_dirs(dir, 0755);
  if (!made) return fail(wrapf(made.error(), "config: create the default project root {}", text::quote(dir)));
  return ok();
}

// The options in order; an absent one is skipped.
ServiceOptions apply(const std::vector<ServiceOption>& options) {
  // Options write to the same struct in turn, so a later one overrides an earlier one that sets
  // the same field.
  ServiceOptions o;
  for (const ServiceOption& opt : options) {
    if (opt) opt(o);
  }
  return o;
}

}  // namespace

ServiceOption WithHome(std::string dir) {
  // A blank dir is trimmed to empty here, which NewService treats as no option given and then
  // reads TESSARUNE_ROOT.
  return [dir = std::string(text::trim_space(dir))](ServiceOptions& o) { o.home = dir; };
}

ServiceOption WithServiceLogger(logging::Logger log) {
  return [log = std::move(log)](ServiceOptions& o) { o.log = log; };
}

Result<std::shared_ptr<Service>> NewService(std::string_view configRoot, std::string_view projectRoot,
                                            std::vector<ServiceOption> options) {
  const ServiceOptions o = apply(options);
  auto s = Service::make();
  if (o.log) s->log_ = *o.log;
  s->home_ = o.home.empty() ? env_trimmed("TESSARUNE_ROOT") : o.home;
  // This has to precede the project root, whose default is joined onto home. An empty home is
  // legal and stays empty; settings_base() then uses the configuration root.
  if (!s->home_.empty()) s->home_ = TRY(absolute_or(s->home_, "tessarune root"));

  ProjectRoot project = TRY(resolve_project_root(projectRoot, s->home_));
  s->notices_ = std::move(project.notices);
  // Only a root derived from home is created. One named by an argument or a variable is taken as
  // it is, whether or not it exists.
  if (project.derived) TRY(create_project_root(project.dir));
  s->projectRoot_ = project.dir;

  std::string root(text::trim_space(configRoot));
  if (root.empty()) root = env_trimmed("TESSARUNE_CONFIG_ROOT");
  if (root.empty()) {
    root = env_trimmed("TESSARUNE_CONFIG_DIR");
    if (!root.empty()) s->notices_.push_back(renamed("TESSARUNE_CONFIG_DIR", "TESSARUNE_CONFIG_ROOT"));
  }
  if (root.empty()) {
    // With home "/srv/t" this gives "/srv/t/configs"; with no home and the project root
    // "/work/app" it gives "/work/app/.tessarune".
    root = s->home_.empty() ? path::join(project.dir, ".tessarune") : path::join(s->home_, "configs");
    s->defaulted_ = true;
  }
  s->root_ = TRY(absolute_or(root, "config root"));
  // Creation waits until the path is absolute, and is limited to the fallback, so a mistyped root
  // from an argument or a variable is not silently turned into a new directory.
  if (s->defaulted_) {
    auto made = fs::make_dirs(s->root_, 0755);
    if (!made) return fail(wrapf(made.error(), "config: create config root {}", text::quote(s->root_)));
  }
  return s;
}

// An empty root stays empty instead of falling back to a default, and home comes only from the
// options. RootIsDefaulted() is therefore false and Notices() empty for such a service.
Result<std::shared_ptr<Service>> NewServiceAt(std::string_view configRoot, std::string_view projectRoot,
                                              std::vector<ServiceOption> options) {
  const ServiceOptions o = apply(options);
  auto s = Service::make();
  if (o.log) s->log_ = *o.log;
  s->home_ = o.home;
  if (!configRoot.empty()) s->root_ = TRY(absolute_or(configRoot, "config root"));
  if (!projectRoot.empty()) s->projectRoot_ = TRY(absolute_or(projectRoot, "project root"));
  return s;
}

Result<std::string> EnsureDefaultProjectRoot(std::string_view home) {
  // The blank argument makes the variables decide first, so a set variable yields an empty result
  // even when home is given.
  const ProjectRoot project = TRY(resolve_project_root("", home));
  if (!project.derived) return std::string();
  TRY(create_project_root(project.dir));
  return project.dir;
}

Result<std::string> Service::DataDir(std::string_view setting) const {
  std::string dir(text::trim_space(setting));
  if (dir.empty()) dir = "state";
  // With home "/srv/t", a blank setting becomes "/srv/t/state", while "/var/data" is used
  // unchanged.
  if (!dir.starts_with('/')) dir = path::join(settings_base(), dir);
  auto made = fs::make_dirs(dir, 0755);
  if (!made) return fail(wrap("config: create data directory", made.error()));
  return dir;
}

Result<std::string> Service::LogFile(std::string_view setting) const {
  std::string file(text::trim_space(setting));
  // Returning here keeps a blank setting from creating a folder for a log that will not be
  // written.
  if (file.empty()) return file;
  // A leading backslash also counts as absolute here, unlike in DataDir.
  if (!file.starts_with('/') && !file.starts_with('\\')) file = path::join(settings_base(), file);
  auto made = fs::make_dirs(path::dir(file), 0755);
  if (!made) return fail(wrap("config: create log directory", made.error()));
  return file;
}

// Purely textual: nothing is created or checked, and a blank setting stays empty so the caller can
// still tell that it was not set.
std::string Service::ResolveDir(std::string_view setting) const {
  const std::string_view s = text::trim_space(setting);
  if (s.empty() || s.starts_with('/')) return std::string(s);
  return path::join(projectRoot_, s);
}

// Both resolvers are replaced together so they cannot refer to different stores. checks_ lives
// until the next call, and so does its memory of an unanswered keyring. No lock is taken.
void Service::SetSecretStore(std::shared_ptr<spec::SecretStore> store) {
  if (store) {
    secrets_.emplace(std::move(store));
    checks_.emplace(secrets_->forOneLoad());
  } else {
    secrets_.reset();
    checks_.reset();
  }
}

std::shared_ptr<SecretStore> Service::SecretStore() const {
  return secrets_ ? secrets_->store() : nullptr;
}

// Stops at the first difference. The digest covers the source as well as the value, so a key that
// moves from the keyring to the environment counts as moved even if its text is the same.
bool Service::SecretsMoved(const Config& cfg) const {
  const secretResolver& now = checks_ ? *checks_ : defaultSecretResolver();
  for (const auto& [var, digest] : cfg.SecretDigests()) {
    auto r = now.resolve(var);
    if (!r) return true;
    if (!r->keyringUnavailable && SecretDigest(*r) != digest) return true;
  }
  return false;
}

// The marks are a set, so marking one file several times before a drain reports it once.
void Service::Mark(std::string_view rel) {
  if (rel.empty()) return;
  std::lock_guard lock(mu_);
  marked_.emplace(rel);
}

void Service::MarkSecret(std::string_view kind, std::string_view name) {
  // Without this test an empty name would mark "llm/.yaml" or "mcps/.yaml".
  if (name.empty()) return;
  Mark(SecretFile(kind, name));
}

std::vector<std::string> Service::Marks() const {
  std::lock_guard lock(mu_);
  return {marked_.begin(), marked_.end()};
}

// Copying and clearing under one lock means a concurrent mark is either in this result or left for
// the next drain, and is not lost between the two.
std::vector<std::string> Service::DrainMarks() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out(marked_.begin(), marked_.end());
  marked_.clear();
  return out;
}

void Service::SetSkillsDir(std::string_view dir) {
  if (dir.empty()) {
    skillsDir_.clear();
    return;
  }
  auto abs = fs::absolute(dir);
  // If the path cannot be made absolute, the text is kept as given rather than dropped.
  skillsDir_ = abs ? *abs : std::string(dir);
}

std::string Service::skillsElsewhere() const {
  if (skillsDir_.empty() || root_.empty() || samePath(skillsDir_, path::join(root_, "skills"))) return {};
  return skillsDir_;
}

bool Service::samePath(std::string_view a, std::string_view b) {
  if (a == b) return true;
  auto x = fs::absolute(a), y = fs::absolute(b);
  // A path that cannot be made absolute counts as different, unless the texts already matched
  // above.
  return x && y && *x == *y;
}

}  // namespace tessarune::spec
