/*
 * Builds the message list an agent run starts from: a system prompt, the repaired history and the
 * new user message, in that order. buildInput assembles the user's attachments first, because the
 * note they produce goes into the system prompt. It then settles the project root, and
 * contextPrompt joins the fixed rules, the root's directory listing, the workspace and the
 * approval mode into one text. The prompt is rebuilt on each call, so it follows the directories
 * and the mode as they stand then.
 */
#include "run/input.h"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"
#include "contract/contract.h"
#include "fsx/fsx.h"
#include "message/message.h"
#include "run/input_parts.h"

namespace tessarune::run {
namespace {

namespace fw = framework;

// The language of the code base the agent is pointed at: its source files' extension.
constexpr std::string_view kSourceExt = ".cpp";

// An element is one line of the prompt, and literals with no comma between them fuse into one
// element, so a lost comma merges two lines. The numbers are typed by hand and must be kept in
// step when a rule is added.
const std::vector<std::string_view> kRules = {
    "  1. Always use filesystem tools to look up real code before answering. Do not guess or make up "
    "information.",
    "  2. After using tools (even if they return no results), you MUST write a text response to the user "
    "summarizing what you found.",
    "  3. Never end your turn without a text response — tool calls alone are not sufficient.",
    "  4. When asked to build or test code, use the execute tool to run the command.",
    "     Each example has its own CMakeLists.txt. To build an example, run:",
    "       cd <example-dir> && cmake -B build && cmake --build build",
    "     NEVER assume a build succeeded without actually running it.",
    "  5. When writing or editing a file and then claiming it compiles, you MUST run the build tool to "
    "verify.",
    "  6. A line at the start of a user message that begins with @ is a file path injected by the system, "
    "not "
    "words the user typed.",
    "     Pass it to read_file exactly as written; when the path is wrapped in double quotes, drop the "
    "quotes.",
    "     An absolute path is used as-is; a relative one is resolved from the project root.",
    "  7. Attachment contents are NOT included in the message. Before answering about an attached file, you "
    "MUST call read_file on its @ path.",
    "     For a large file, read it in chunks with read_file's offset and limit (the tool returns at most "
    "2000 "
    "lines per call).",
    "  8. A file named in the prompt as \"cannot be processed yet\" is not available to you. Say so; do not "
    "try to read it as text.",
};

// R's subdirectories (not links, not hidden), as full paths, sorted; none when R cannot be read.
std::vector<std::string> subdirs(std::string_view root) {
  std::vector<std::string> out;
  auto names = fs::list_dir(root);
  if (!names) return out;
  for (const std::string& name : *names) {
    if (name.starts_with(".")) continue;
    const std::string full = path::join(root, name);
    struct stat st {};
    // lstat describes a link itself, where stat would follow it and let a linked directory in. An
    // entry that vanished after the listing fails the call and is skipped.
    if (::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back(full);
  }
  // The paths share the root as prefix, so this orders them by name in byte order, capitals before
  // small letters, and the prompt does not depend on the listing's order.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> projectRootBlock(std::string_view root) {
  if (root.empty()) return {};
  std::vector<std::string> lines = {
      fmt::format("Project root: {}", root),
      "  IMPORTANT: Always pass the project root as the path argument when using filesystem tools.",
      fmt::format("  - grep(pattern=\"...\", path=\"{}\")", root),
      fmt::format("  - glob(pattern=\"{}/**/*{}\")", root, kSourceExt),
      fmt::format("  - read_file(file_path=\"{}/some/file{}\")", root, kSourceExt),
      "  grep and glob recurse into ALL subdirectories under the given path.",
  };
  const std::vector<std::string> dirs = subdirs(root);
  if (!dirs.empty()) {
    lines.emplace_back("  Top-level subdirectories of the project root:");
    for (const std::string& d : dirs) lines.push_back("    - " + d + "/");
  }
  lines.emplace_back(
      "  Use these tools to read actual source code before answering questions about the codebase.");
  return lines;
}

// This words the mode for the model and grants nothing. A mode that is neither full nor trusted
// gets the default line.
std::string_view approvalModeLine(const contract::AuthorizationMode& mode) {
  if (mode == contract::ModeFull) return "Approval mode: full — every tool runs without asking.";
  if (mode == contract::ModeTrusted) {
    return "Approval mode: trusted — writes inside the project root, the session workspace and the "
           "configuration run without asking.";
  }
  return "Approval mode: default — tools ask before they run.";
}

// The round root carried in ctx, else the one the caller read, else the default.
std::string roundRoot(const InputConfig& cfg, const Context& ctx, std::string_view given) {
  // A carried root wins even over a different one passed by the caller; the configured root serves
  // when both are empty.
  if (std::string carried = fsx::ProjectRoot(ctx); !carried.empty()) return carried;
  if (!given.empty()) return std::string(given);
  return cfg.ProjectRoot;
}

std::string contextPrompt(const InputConfig& cfg, const Context& ctx, const std::string& root,
                          std::string_view session_workspace, std::string_view note) {
  std::vector<std::string> lines = {"[Context]", "IMPORTANT RULES:"};
  lines.insert(lines.end(), kRules.begin(), kRules.end());
  for (std::string& l : projectRootBlock(root)) lines.push_back(std::move(l));
  // The root block has already named this directory when the two are equal. The comparison is by
  // text, so "/a" and "/a/" count as different.
  if (!cfg.ExamplesDir.empty() && cfg.ExamplesDir != root) {
    lines.push_back(fmt::format("Agent framework examples: {}", cfg.ExamplesDir));
  }
  // The session's own workspace replaces the configured one; the two are not listed together.
  const std::string_view workspace = session_workspace.empty() ? cfg.Workspace : session_workspace;
  if (!workspace.empty()) {
    lines.push_back(fmt::format("Session workspace: {}", workspace));
    lines.emplace_back("  Files uploaded for this session live there. Use filesystem tools with this path.");
  }
  lines.emplace_back(approvalModeLine(contract::ModeOf(ctx)));
  // A note of nothing but white space adds no line.
  if (std::string_view trimmed = text::trim_space(note); !trimmed.empty()) lines.emplace_back(trimmed);
  return text::join(lines, "\n");
}

}  // namespace

AgentInput InputConfig::buildInput(const Context& ctx, const fw::MessagePtr& user,
                                   std::span<const fw::MessagePtr> history, std::string_view workspace,
                                   std::string_view round_root) const {
  detail::Assembled assembled;
  // Without a user message the note and the message stay empty, and the result is the system
  // prompt and the history.
  if (user) assembled = detail::assembleAttachments(user, workspace);

  auto system = std::make_shared<fw::Message>();
  system->role = fw::kRoleSystem;
  system->content = contextPrompt(*this, ctx, roundRoot(*this, ctx, round_root), workspace, assembled.note);

  AgentInput in;
  in.Messages.push_back(std::move(system));
  std::vector<fw::MessagePtr> kept;
  for (const fw::MessagePtr& m : history) {
    // Filtering comes before normalizeHistory: a call left without its result by a dropped message
    // is then still answered, and a result left without its call is dropped.
    if (!message::IsSubagent(m)) kept.push_back(m);
  }
  for (const fw::MessagePtr& m : detail::normalizeHistory(std::move(kept))) {
    if (m) in.Messages.push_back(detail::withHistoryAttachmentPaths(m, workspace));
  }
  // The new message goes last and must not be in the history already, or the model would see it
  // twice; genInput reads the history before it appends the message.
  if (assembled.message) in.Messages.push_back(std::move(assembled.message));
  return in;
}

// No root is passed in, so the one carried in ctx is used, then the configured one; the text is
// empty when neither is set.
std::string InputConfig::RoundProjectRootBlock(const Context& ctx) const {
  return text::join(projectRootBlock(roundRoot(*this, ctx, "")), "\n");
}

}  // namespace tessarune::run
