// The path gates and the single-file checks of the guarded writes.
#include <climits>

#include "base/ids.h"
#include "base/path.h"
#include "base/text.h"
#include "spec/loaders.h"
#include "spec/secrets.h"
#include "spec/write.h"

namespace tessarune::spec {
namespace {

// Decides which configuration paths may be read or written, and makes the typed errors that say
// why not. ValidateReadPath works from the outside in, from the raw text through section and depth
// to the file name; ValidatePath starts from its result and adds the conditions for writing. Path
// refusals go through refused to writeError, so a caller can sort them with IsWriteError. The
// functions after these look at one file's text or compare two loaded generations.
constexpr std::string_view kSkillFile = "SKILL.md";

// A name longer than this has a temporary file whose name the file system refuses.
constexpr size_t kMaxWritableName = NAME_MAX - kTmpSuffixSize;

Error refused(std::string_view path, std::string message) {
  return writeError(KindPathInvalid, std::string(path), std::move(message));
}

std::string knownDirs() {
  std::vector<std::string> dirs;
  for (const Category& c : Categories()) dirs.push_back(c.Dir);
  return text::join(dirs, ", ");
}

// The name rule of each section, on the path's last element as given. agents/ and llm/ want their
// extension too, since a file without it would pass the write and never be loaded again.
Result<void> validateFileName(std::string_view p, const Category& c) {
  const std::string b = path::base(p);
  if (c.Dir == "mcps") {
    // trimSuffix returns a name without the suffix unchanged, so the extension has to be tested by
    // itself: search.yaml is judged as "search", while a bare search is refused before the pattern
    // is tried.
    if (b.ends_with(".yaml") && decl::ValidMCPServerName(trimSuffix(b, ".yaml"))) return ok();
    return fail(refused(p, fmt::format("mcps/ accepts <server>.yaml, and the server name must match {}",
                                       decl::MCPServerNamePattern)));
  }
  if (c.Dir == "tools") {
    if (std::ranges::find(ToolFileNames(), b) != ToolFileNames().end()) return ok();
    return fail(refused(p, fmt::format("tools/ accepts one file per tool: {}; other files here are rejected "
                                       "at load time",
                                       toolFileList())));
  }
  if (c.Dir == "skills") {
    if (b != kSkillFile) return fail(refused(p, fmt::format("skills/ accepts <name>/{}", kSkillFile)));
    // skills/pdf/SKILL.md splits into three parts, and parts[1], pdf, is the skill name. The size
    // test keeps that index in range.
    const std::vector<std::string> parts = text::split(p, "/");
    if (parts.size() < 2 || !decl::ValidSkillName(parts[1])) {
      return fail(refused(
          p, fmt::format("the skill name is its folder name and must match {}", decl::SkillNamePattern)));
    }
    return ok();
  }
  if ((c.Dir == "agents" || c.Dir == "llm") && !b.ends_with(c.Ext)) {
    const char* item = c.Dir == "agents" ? "<id>" : "<provider>";
    return fail(refused(p, fmt::format("{}/ accepts {}{}", c.Dir, item, c.Ext)));
  }
  return ok();
}

// A top-level "key: value" line; indented lines belong to another mapping.
bool splitYAMLLine(std::string_view line, std::string& key) {
  // Tested on the raw line, because trimming would remove the indentation that tells a nested key
  // from a top-level one.
  if (line.starts_with(' ') || line.starts_with('\t')) return false;
  const std::string_view t = text::trim_space(line);
  if (t.empty() || t.starts_with('#')) return false;
  const size_t colon = t.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  key = std::string(text::trim_space(t.substr(0, colon)));
  return true;
}

}  // namespace

Error writeError(std::string_view kind, std::string rel, std::string message, std::optional<Error> cause) {
  // Composed before the return, where rel and message are moved into the payload.
  std::string text =
      rel.empty() ? fmt::format("{}: {}", kind, message) : fmt::format("{}: {}: {}", kind, rel, message);
  return Error::typed(WriteError{std::string(kind), std::move(rel), std::move(message)}, std::move(text),
                      std::move(cause));
}

bool IsWriteError(const Error& err, std::string_view kind) {
  const WriteError* w = as<WriteError>(err);
  return w != nullptr && w->Kind == kind;
}

Result<Category> ValidateReadPath(std::string_view p) {
  if (text::trim_space(p).empty()) return fail(refused(p, "path is empty"));
  if (p.starts_with('/')) return fail(refused(p, "path must be relative to the config directory"));
  // The system reads a name only up to a NUL: "agents/x\0.md" would be written as agents/x.
  if (p.find('\0') != std::string_view::npos) return fail(refused(p, "path must not hold a NUL byte"));
  // Looked for in the path as given, before path::clean can fold it away.
  for (const std::string& part : text::split(p, "/")) {
    if (part == "..") return fail(refused(p, fmt::format("path must not contain {}", text::quote(".."))));
  }
  const std::vector<std::string> parts = text::split(path::clean(p), "/");
  if (parts.size() < 2) {
    return fail(refused(p, "path must name a file inside a config section, like agents/main.md"));
  }
  const auto cat = CategoryByDir(parts[0]);
  if (!cat) {
    return fail(refused(p, fmt::format("unknown config section {}; known sections are {}",
                                       text::quote(parts[0]), knownDirs())));
  }
  // The depth must match exactly: agents/main.md has two parts and passes, agents/team/main.md has
  // three and is refused, and a nested section needs the three of skills/pdf/SKILL.md.
  if (parts.size() != (cat->Nested ? 3u : 2u)) {
    const std::string holds = cat->Nested ? fmt::format("<name>/{}", kSkillFile) : "<name>" + cat->Ext;
    return fail(refused(p, fmt::format("{}/ holds {}", cat->Dir, holds)));
  }
  if (parts.back().empty() || parts.back().starts_with('.')) {
    return fail(refused(p, "file name must not start with a dot"));
  }
  TRY(validateFileName(p, *cat));
  return *cat;
}

Result<Category> ValidatePath(std::string_view p) {
  Category c = TRY(ValidateReadPath(p));
  if (!c.Editable) {
    return fail(refused(p, fmt::format("section {} is not editable: it is not hot-reloaded, so changes would "
                                       "need a restart",
                                       text::quote(c.Dir))));
  }
  // Counts bytes, not characters, so a name in two-byte letters reaches the limit with half as
  // many. A name of exactly the limit passes.
  if (path::base(path::clean(p)).size() > kMaxWritableName) {
    return fail(refused(p, fmt::format("file name is too long: a file written here may have a name of at "
                                       "most {} bytes",
                                       kMaxWritableName)));
  }
  return c;
}

// Eight hex digits are the first 32 bits of the SHA-256. The result depends on the bytes alone, so
// equal content gives an equal revision whatever its path.
std::string Revision(std::string_view content) {
  return sha256_hex(content).substr(0, 8);
}

// The 1-based number of the first top-level api_key line, or 0 when there is none: "type:
// x\napi_key: y" gives 2. The value is not looked at, so a key left blank counts too.
int apiKeyLine(std::string_view content) {
  const std::vector<std::string> lines = text::split(content, "\n");
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string key;
    if (splitYAMLLine(lines[i], key) && key == "api_key") return static_cast<int>(i + 1);
  }
  return 0;
}

std::string apiKeyRetiredMessage(std::string_view p) {
  const std::string name = trimSuffix(path::base(p), ".yaml");
  return fmt::format(
      "`api_key` is no longer read — the key of {} comes from {} (or from the keyring entry {}); "
      "delete this line",
      text::quote(name), LLMEnvName(name), LLMSecretUser(name));
}

// Lists the agents of before that are missing from after and not in allowed. With a, b and c
// before, a after and b allowed, the result is c. If either generation is null there is nothing to
// compare and the result is empty.
std::vector<std::string> agentsLostBy(const Config* before, const Config* after,
                                      const std::vector<std::string>& allowed) {
  std::vector<std::string> out;
  if (before == nullptr || after == nullptr) return out;
  for (const auto& [id, agent] : before->Agents) {
    if (std::ranges::find(allowed, id) == allowed.end() && !after->Agents.contains(id)) out.push_back(id);
  }
  return out;
}

std::string lostAgentMessage(const std::string& id, const Config& after) {
  const auto it = after.LeftOut().find(id);
  const std::string reason = it != after.LeftOut().end() ? it->second : "it is no longer in the tree";
  return fmt::format("the change would leave the agent {} out of the tree: {}", text::quote(id), reason);
}

}  // namespace tessarune::spec
