// The local file backend of every agent: it reads wherever the process may read, writes only inside
// its write roots, hands files of the configuration tree to a gate, searches with ripgrep or a
// built-in engine, and runs commands through the detected shell.
//
// Relative paths are anchored at the round root, the project directory of the turn being run, which
// travels in the call's context (WithProjectRoot), so one Local serves every session at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "framework/fs_backend.h"

namespace tessarune::fsx {

struct ConfigFile {
  std::string content;
  std::string revision;
};

// The only way a file tool writes into the configuration tree: writes are validated and recorded by
// the configuration service.
class ConfigGate {
 public:
  virtual ~ConfigGate() = default;
  // Whether an absolute path lies strictly inside the configuration root.
  virtual bool OwnsPath(std::string_view path) const = 0;
  virtual Result<ConfigFile> ReadConfig(std::string_view path) const = 0;
  // An empty base revision writes unconditionally; another one is refused when the file on disk no
  // longer has it.
  virtual Result<void> WriteConfig(std::string_view path, std::string_view content,
                                   std::string_view base_revision) const = 0;
};

// Consulted before a command runs; an error refuses it.
using CommandValidator = std::function<Result<void>(std::string_view command)>;

// The most bytes one read_file answer holds; the rest is cut with a notice.
inline constexpr size_t kReadByteCap = 256 << 10;

// Immutable after New and shared by every turn of its configuration snapshot.
class Local final : public framework::FsBackend {
 public:
  // The path a read of `path` would use: anchored at the base directory, cleaned, links resolved
  // where they exist. Never fails and sets no boundary.
  std::string AbsolutePath(const Context& ctx, std::string_view path) const;
  // Whether the absolute path lies inside root once links are resolved (as a write would check).
  bool InsideRoot(const Context& ctx, std::string_view root, std::string_view path) const;
  // "ripgrep" when rg was found on PATH by New, else "built-in".
  std::string SearchEngine() const;

  Result<std::vector<framework::FileInfo>> ls_info(const Context& ctx,
                                                   const framework::LsInfoRequest& req) const override;
  Result<framework::ReadResult> read(const Context& ctx, const framework::ReadRequest& req) const override;
  Result<void> write(const Context& ctx, const framework::WriteRequest& req) const override;
  Result<void> edit(const Context& ctx, const framework::EditRequest& req) const override;
  Result<std::vector<framework::FileInfo>> glob_info(const Context& ctx,
                                                     const framework::GlobInfoRequest& req) const override;
  Result<std::vector<framework::GrepMatch>> grep_raw(const Context& ctx,
                                                     const framework::GrepRequest& req) const override;
  Result<StreamReader<framework::ExecOutput>> execute_streaming(
      const Context& ctx, const framework::ExecuteRequest& req) const override;

 private:
  friend Result<std::shared_ptr<Local>> New(std::string_view root,
                                            const std::vector<std::string>& extra_roots,
                                            std::vector<std::string> shell, std::string shell_path_dir,
                                            std::shared_ptr<const ConfigGate> gate,
                                            CommandValidator validate_command, std::string tool_groups);
  Local() = default;

  // The round root when the context carries one, else root_.
  std::string base(const Context& ctx) const;
  std::string resolve(const Context& ctx, std::string_view p) const;
  std::vector<std::string> write_roots(const Context& ctx) const;
  Result<std::string> resolve_inside(const Context& ctx, std::string_view p,
                                     const std::vector<std::string>& roots) const;
  Result<std::string> resolve_write(const Context& ctx, std::string_view p) const {
    return resolve_inside(ctx, p, write_roots(ctx));
  }
  bool gate_owns(const std::string& target) const { return gate_ && gate_->OwnsPath(target); }

  Result<std::vector<framework::GrepMatch>> grep_ripgrep(const Context& ctx,
                                                         const framework::GrepRequest& req) const;
  Result<std::vector<framework::GrepMatch>> grep_builtin(const Context& ctx,
                                                         const framework::GrepRequest& req) const;

  std::string root_;
  std::vector<std::string> roots_;
  std::vector<std::string> extra_roots_;
  CommandValidator validate_command_;
  std::shared_ptr<const ConfigGate> gate_;
  std::vector<std::string> shell_;
  std::string shell_path_dir_;
  std::string tool_groups_;
  std::string rg_path_;
  std::chrono::nanoseconds walk_budget_{};
};

// root "" means "."; blank extra roots are dropped; an empty shell is "/bin/sh -c"; gate and
// validator may be null. Commands die with this process; tool_groups, when not "", is where their
// process groups are recorded (process/groups.h) so that a later start ends what a killed process
// left running.
Result<std::shared_ptr<Local>> New(std::string_view root, const std::vector<std::string>& extra_roots,
                                   std::vector<std::string> shell, std::string shell_path_dir,
                                   std::shared_ptr<const ConfigGate> gate, CommandValidator validate_command,
                                   std::string tool_groups = "");

// Where the process groups of commands are recorded under a data directory.
std::string ToolGroupsDir(std::string_view data_dir);

// A context whose round root is root; "" counts as none.
Context WithProjectRoot(const Context& ctx, std::string root);
// The context's round root, or "".
std::string ProjectRoot(const Context& ctx);

}  // namespace tessarune::fsx
