/*
 * Settles which directories the backend works in, turns paths into absolute form with links
 * resolved, and checks them against a set of roots. New fixes the root, the extra roots, the shell
 * and the ripgrep path; later calls ask base for the directory in force, where a project root
 * carried by the context takes the place of the fixed one. resolve computes a path and refuses
 * none, while resolve_inside adds the check, so an operation that must stay within the roots needs
 * the latter.
 */
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/path.h"
#include "base/text.h"
#include "fsx/fsx.h"
#include "fsx/internal.h"
#include "process/process.h"

namespace tessarune::fsx {
namespace {

// Private to this package: no other code can set or read the round root by accident.
const ContextKey<std::string> roundRootKey{"fsx.round-root"};

constexpr std::string_view kSkipDirs[] = {".git", "node_modules", "$RECYCLE.BIN",
                                          "System Volume Information"};

// Compares relative paths and not prefixes: from root /a/b, the path /a/bc gives "../bc" and is
// outside, while /a/b/..x gives "..x" and is inside. An empty list holds nothing.
bool inside_roots(const std::string& p, const std::vector<std::string>& roots) {
  for (const std::string& root : roots) {
    auto r = path::rel(root, p);
    if (r && *r != ".." && !r->starts_with("../")) return true;
  }
  return false;
}

}  // namespace

// Whole names are compared, with case, so ".github" is not skipped.
bool is_skip_dir(std::string_view name) {
  for (std::string_view s : kSkipDirs) {
    if (name == s) return true;
  }
  return false;
}

std::string_view tail_utf8(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  // The cut may fall inside a character; the loop then moves forward past its continuation bytes,
  // so the result can be shorter than max. For "aé" (3 bytes) and max 1, start goes from 2 to 3
  // and the result is empty.
  size_t start = s.size() - max;
  while (start < s.size() && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) ++start;
  return s.substr(start);
}

Result<std::string> canonical(std::string_view p) {
  std::string abs(p);
  if (!path::is_abs(abs)) {
    char cwd[PATH_MAX];
    // Losing the working directory is the one error canonical returns, and it concerns relative
    // paths alone.
    if (::getcwd(cwd, sizeof cwd) == nullptr) return fail(wrap("getwd", Error::from_errno(errno)));
    abs = path::join(cwd, abs);
  }
  abs = path::clean(abs);
  // A path that cannot be resolved, such as one that does not exist yet, comes back merely
  // cleaned. Links among its parents may then remain, which is why resolve_inside looks at the
  // parents again.
  if (auto real = path::real_path(abs)) return *real;
  return abs;
}

Context WithProjectRoot(const Context& ctx, std::string root) {
  return ctx.with_value(roundRootKey, std::move(root));
}

std::string ProjectRoot(const Context& ctx) {
  const std::string* root = ctx.value(roundRootKey);
  return root ? *root : std::string();
}

Result<std::shared_ptr<Local>> New(std::string_view root, const std::vector<std::string>& extra_roots,
                                   std::vector<std::string> shell, std::string shell_path_dir,
                                   std::shared_ptr<const ConfigGate> gate, CommandValidator validate_command,
                                   std::string tool_groups) {
  std::shared_ptr<Local> l(new Local());
  std::string_view trimmed = text::trim_space(root);
  if (trimmed.empty()) trimmed = ".";
  auto canon = canonical(trimmed);
  if (!canon) return fail(wrapf(canon.error(), "fsx: root {}", text::quote(root)));
  l->root_ = *canon;
  // roots_ holds the root and the extra roots together. extra_roots_ is kept apart so that
  // write_roots can swap the root and keep the rest.
  l->roots_.push_back(l->root_);
  for (const std::string& extra : extra_roots) {
    if (text::trim_space(extra).empty()) continue;
    auto c = canonical(extra);
    if (!c) return fail(wrapf(c.error(), "fsx: extra root {}", text::quote(extra)));
    l->extra_roots_.push_back(*c);
    l->roots_.push_back(*c);
  }
  // A missing validator becomes one that accepts every command, so validate_command_ can be called
  // without a null check.
  l->validate_command_ =
      validate_command ? std::move(validate_command) : [](std::string_view) -> Result<void> { return ok(); };
  l->gate_ = std::move(gate);
  l->shell_ = shell.empty() ? std::vector<std::string>{"/bin/sh", "-c"} : std::move(shell);
  l->shell_path_dir_ = std::move(shell_path_dir);
  l->tool_groups_ = std::move(tool_groups);
  // Looked up once, here. An empty path marks "no ripgrep": grep_raw then takes the built-in
  // search, and SearchEngine reports it.
  l->rg_path_ = process::look_path("rg").value_or("");
  l->walk_budget_ = std::chrono::seconds(10);
  return l;
}

std::string ToolGroupsDir(std::string_view data_dir) {
  return path::join(data_dir, "tool-groups");
}

std::string Local::base(const Context& ctx) const {
  const std::string round = ProjectRoot(ctx);
  if (round.empty()) return root_;
  return canonical(round).value_or(round);
}

std::string Local::resolve(const Context& ctx, std::string_view p) const {
  const std::string dir = base(ctx);
  if (text::trim_space(p).empty()) return dir;
  // A relative path may climb out of the base: with base /p, "../x" becomes /x. The trim above
  // serves just the blank test, so spaces around a real name are kept.
  const std::string joined = path::clean(path::is_abs(p) ? std::string(p) : dir + "/" + std::string(p));
  return path::real_path(joined).value_or(joined);
}

std::string Local::AbsolutePath(const Context& ctx, std::string_view p) const {
  return resolve(ctx, p);
}

std::vector<std::string> Local::write_roots(const Context& ctx) const {
  // A round root replaces the fixed root but not the extra ones: with root /a, extra root /x and
  // round root /r, the result is /r and /x.
  if (ProjectRoot(ctx).empty()) return roots_;
  std::vector<std::string> out{base(ctx)};
  out.insert(out.end(), extra_roots_.begin(), extra_roots_.end());
  return out;
}

Result<std::string> Local::resolve_inside(const Context& ctx, std::string_view p,
                                          const std::vector<std::string>& roots) const {
  const std::string target = resolve(ctx, p);
  const std::string dir = base(ctx);
  if (!inside_roots(target, roots)) {
    return failf("path {} is outside the project root {}", text::quote(target), text::quote(dir));
  }
  // A new file below a link that leads out of the roots: the nearest existing directory decides.
  std::string candidate = path::dir(target);
  // Climbs from the target's parent until a directory resolves. With root /p, a link /p/l to the
  // existing /out and the new target /p/l/new/f, the first check passes; then /p/l/new is not
  // found, /p/l resolves to /out, and the path is refused.
  while (true) {
    auto real = path::real_path(candidate);
    if (real) {
      if (!inside_roots(*real, roots)) {
        return failf("path {} resolves outside the project root {}", text::quote(target), text::quote(dir));
      }
      break;
    }
    // Only a missing directory lets the climb go on. After any other error, such as a denied
    // permission, the real place is unknown and the path is refused.
    if (errno_of(real.error()) != ENOENT) {
      return fail(
          wrapf(real.error(), "cannot verify that {} is inside {}", text::quote(target), text::quote(dir)));
    }
    const std::string parent = path::dir(candidate);
    // The parent of "/" is "/" itself, which ends the climb.
    if (parent == candidate) break;
    candidate = parent;
  }
  return target;
}

bool Local::InsideRoot(const Context& ctx, std::string_view root, std::string_view p) const {
  const std::string_view r = text::trim_space(root);
  const std::string_view q = text::trim_space(p);
  // A relative path is answered with false and not joined to the base. The given root alone counts
  // here, and failures below also read as false.
  if (r.empty() || q.empty() || !q.starts_with("/")) return false;
  auto canon = canonical(r);
  if (!canon) return false;
  return resolve_inside(ctx, q, {*canon}).has_value();
}

std::string Local::SearchEngine() const {
  return rg_path_.empty() ? "built-in" : "ripgrep";
}

}  // namespace tessarune::fsx
