// The configuration service: the three roots of the system (the user-level root, the configuration
// root and the default project root), resolved once at start from arguments and the environment;
// the data and log directories; the set of files written since the agent builder last looked; and
// the secret store keys are resolved through.
//
// Roots, notices and logger are fixed at construction; start-up installs the secret store and the
// skills directory once, before other tasks use the service. Only the marks change afterwards.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "spec/config.h"
#include "spec/diagnostics.h"
#include "spec/records.h"
#include "spec/secrets.h"
#include "spec/write.h"

namespace tessarune::spec {

// What the constructors' options set.
struct ServiceOptions {
  std::string home;  // the user-level root
  std::optional<logging::Logger> log;
};
using ServiceOption = std::function<void(ServiceOptions&)>;
ServiceOption WithHome(std::string dir);  // trimmed of white space
ServiceOption WithServiceLogger(logging::Logger log);

class Service;

// The full resolution: arguments first, then TESSARUNE_ROOT, TESSARUNE_DEFAULT_PROJECT_ROOT (or
// the old PROJECT_ROOT), TESSARUNE_CONFIG_ROOT (or the old TESSARUNE_CONFIG_DIR), then the
// defaults: <home>/projects/default or the working directory, and <home>/configs or
// <project root>/.tessarune. Creates a project root derived from home and a defaulted
// configuration root.
Result<std::shared_ptr<Service>> NewService(std::string_view configRoot, std::string_view projectRoot,
                                            std::vector<ServiceOption> options = {});
// Exactly the roots given, made absolute; no variable is read and nothing is created.
Result<std::shared_ptr<Service>> NewServiceAt(std::string_view configRoot, std::string_view projectRoot,
                                              std::vector<ServiceOption> options = {});
// The default project root for home, created when it is derived from home; empty when it comes
// from a variable or the working directory.
Result<std::string> EnsureDefaultProjectRoot(std::string_view home);

class Service {
 public:
  const std::string& Root() const { return root_; }
  const std::string& Home() const { return home_; }
  const std::string& DefaultProjectRoot() const { return projectRoot_; }
  // The configuration root came from the fallback, not from an argument or a variable.
  bool RootIsDefaulted() const { return defaulted_; }
  // Start-up notices, such as the use of an old variable name, in the order found.
  const std::vector<std::string>& Notices() const { return notices_; }

  // The data directory for the setting `data_dir` ("state" when blank), relative to the user-level
  // root or else the configuration root; created.
  Result<std::string> DataDir(std::string_view setting) const;
  // The log file for the setting `log.file`, relative like DataDir; empty for no file. Its folder
  // is created.
  Result<std::string> LogFile(std::string_view setting) const;
  // setting relative to the default project root; blank or absolute settings unchanged.
  std::string ResolveDir(std::string_view setting) const;

  // A store installs a resolver over it; none falls back to the default resolver.
  void SetSecretStore(std::shared_ptr<spec::SecretStore> store);
  std::shared_ptr<spec::SecretStore> SecretStore() const;
  // Whether the secrets cfg resolved at its load resolve to anything else now, through this
  // service's store: a key stored or removed by another process, a key file rewritten. A variable
  // that no longer resolves (an unreadable key file) counts as moved, so the reload reports it; a
  // keyring that cannot be asked tells of no change. Every check asks the keyring through one view
  // of the store: once a call went unanswered, later checks no longer ask it, so a silent keyring
  // costs one time limit, not one per turn.
  bool SecretsMoved(const Config& cfg) const;

  // Marks say a file changed through the service, so the agent builder reloads before its next build.
  void Mark(std::string_view rel);
  // The file whose secret changed: "mcps/<name>.yaml" for kind "mcp", else "llm/<name>.yaml".
  void MarkSecret(std::string_view kind, std::string_view name);
  std::vector<std::string> Marks() const;  // ascending byte order
  std::vector<std::string> DrainMarks();   // the same, and emptied in the same step

  void SetSkillsDir(std::string_view dir);  // made absolute
  const std::string& SkillsDir() const { return skillsDir_; }
  // The skills directory when it is not <root>/skills, else empty.
  std::string skillsElsewhere() const;
  // Equal texts, or equal once made absolute (symbolic links are not followed).
  static bool samePath(std::string_view a, std::string_view b);

  // --- Loading (load.cc) ---------------------------------------------------------------------------
  // Each load builds a new generation from scratch and takes no lock; pending changes stand in for
  // files of the tree, so a change is tested before anything touches the disk.

  // The tree read section by section, without validation.
  Result<ConfigPtr> LoadUnchecked() const;
  Result<Config> loadOnly(const Pending& pending) const;
  // The validated load: read, validate, and stamp with the configuration version of the tree on
  // disk (pending changes do not enter it).
  Result<ConfigPtr> Load() const;
  Result<ConfigPtr> loadWith(const std::optional<mutation>& change) const;
  Result<ConfigPtr> loadWithMany(const Pending& pending) const;

  // --- Configuration version (version.cc) --------------------------------------------------------
  // One SHA-256 over the listing and content of the hot directories; empty without a root.
  std::string Fingerprint() const;
  // The digest of each hot directory alone, by name; empty without a root.
  std::map<std::string, std::string> HotDirFingerprints() const;
  // The hot directories' absolute paths, joined with ", ".
  std::string DescribeHotDirs() const;

  // --- Guarded writes (write.cc) -----------------------------------------------------------------
  // Writes are serialised from the gate to the mark, within the process by a mutex and across
  // processes by the file lock "<root>/.lock.write", so two writers holding the same base revision
  // cannot both pass the revision check. A base revision of "" means "no check".

  // An absent file gives empty content and the revision "".
  Result<FileContent> ReadFile(std::string_view rel) const;
  Result<Written> Write(std::string_view rel, std::string_view content, std::string_view base);
  // Adds bytes after the file's current content.
  Result<Written> Append(std::string_view rel, std::string_view bytes, std::string_view base);
  // Validated as one tree, written in order; when a write fails the files written before it are
  // put back as they were.
  Result<BatchWritten> WriteMany(const std::vector<File>& files, std::string_view base);
  Result<ConfigPtr> Delete(std::string_view rel);

  // The agents of the tree on disk that after lacks, except the allowed ones; empty when the tree
  // on disk does not load.
  std::vector<std::string> agentsLostByChange(const Config* after,
                                              const std::vector<std::string>& allowed) const;

  // --- Diagnostics and manifest (diagnostics.cc, manifest.cc) ------------------------------------
  // They read the disk at the moment of the call, change nothing and take no lock.

  // The gate a draft's path passes: the write gate for a draft meant to be written, the read gate
  // for one that is only checked (the settings' validate route checks server/ files too).
  enum class DraftGate { write, read };
  // Whether content at path would load, as issues with their lines. Fails only with the gate's
  // refusal (so the write gate refuses a server/ file); whatever the tree gets wrong is an issue.
  Result<spec::Diagnostics> Diagnostics(std::string_view path, std::string_view content,
                                        DraftGate gate = DraftGate::write) const;
  // The tree on disk as it is.
  spec::Diagnostics Check() const;
  // Reads the tree with the pending changes, then validates it; the generation is kept only when
  // it validated. Issues of a failed read are attached to path unless the error names its file.
  std::pair<ConfigPtr, spec::Diagnostics> diagnose(std::string_view path, const Pending& pending) const;

  // What the tree consists of, with live (or none) supplying the models. Fails only when a
  // section directory exists but cannot be listed.
  Result<spec::Manifest> Manifest(const Config* live) const;
  // The file names of a section, ascending: "<folder>/SKILL.md" for skills, files with the
  // section's extension otherwise. Empty without a root or a directory.
  Result<std::vector<std::string>> ListFiles(const Category& section) const;
  // Whether the section lists this file name; false on any failure.
  bool Has(std::string_view section, std::string_view name) const;

 private:
  friend Result<std::shared_ptr<Service>> NewService(std::string_view, std::string_view,
                                                     std::vector<ServiceOption>);
  friend Result<std::shared_ptr<Service>> NewServiceAt(std::string_view, std::string_view,
                                                       std::vector<ServiceOption>);
  Service() = default;
  static std::shared_ptr<Service> make() { return std::shared_ptr<Service>(new Service()); }

  // The base that relative data and log settings resolve against.
  const std::string& settings_base() const { return home_.empty() ? root_ : home_; }

  // The checks of the guarded writes, in write.cc.
  Result<Category> validateWritable(std::string_view rel) const;
  // The file rel names, resolved under the root's real path with the links inside it followed (the
  // last element's only with follow_last); a link that leads out of the root is refused.
  Result<std::string> fileOf(std::string_view rel, bool follow_last = true) const;
  Result<void> checkRevision(std::string_view rel, std::string_view base) const;
  Result<void> checkSecretFor(std::string_view rel, std::string_view content) const;
  Result<ConfigPtr> loadChanged(std::string_view rels, const Pending& pending) const;
  // The tree on disk as Load gives it; none when it does not load, and then the checks below pass.
  ConfigPtr loadedTree() const;
  Result<void> checkNoAgentLost(const ConfigPtr& before, const ConfigPtr& after, std::string_view rels,
                                const std::vector<std::string>& allowed) const;
  Result<void> checkNotReferenced(std::string_view rel, const Config* before) const;
  void reportWidenedTier(const Config* before, const Config* after, std::string_view file) const;
  Result<Written> writeChecked(std::string_view rel, std::string_view content);

  mutable std::mutex mu_;  // guards marked_ only
  std::mutex writeMu_;     // held by a guarded write from its gate to its mark
  std::string root_;
  std::string projectRoot_;
  bool defaulted_ = false;
  std::string home_;
  std::vector<std::string> notices_;
  logging::Logger log_;
  std::string skillsDir_;
  std::set<std::string> marked_;
  std::optional<secretResolver> secrets_;
  std::optional<secretResolver> checks_;  // SecretsMoved's view of the store
};

}  // namespace tessarune::spec
