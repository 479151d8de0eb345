/*
 * Turns a message that starts with a slash and a known name into the prompt it stands for, and
 * lists the known commands as JSON. One constant table feeds both: expandCommand splits the text,
 * looks up the lower-cased name, refuses action rows and fills a prompt row's template, while
 * v2Commands writes the rows out. Text that matches no row passes through unchanged, so an unknown
 * slash word is not an error. The string views handed between the helpers point into the caller's
 * text or the table.
 */
#include "api/commands.h"

#include <optional>

#include "api/errors.h"
#include "api/server.h"
#include "base/json_record.h"
#include "base/text.h"

namespace tessarune::api {
namespace {

// An action row fills the fourth field and leaves the template empty; a prompt row does the
// reverse. Names must be lower case and use only nameChar characters, or a typed command can never
// match them.
constexpr commandSpec kCommands[] = {
    {"new", "Start a new thread", "action", "new_thread", "", ""},
    {"stop", "Stop the current run", "action", "stop_run", "", ""},
    {"attach", "Attach files to this thread", "action", "attach_files", "", ""},
    {"settings", "Open configuration", "action", "open_settings", "", ""},
    {"agents", "Switch the active agent", "action", "open_agents", "[agent]", ""},
    {"mcps", "Show the MCP servers of this agent", "action", "open_mcps", "", ""},
    {"compact", "Compact the conversation into a summary", "action", "compact", "", ""},
    {"skill", "Use a named skill for this task", "prompt", "", "<skill> [task]",
     "Use the `{{name}}` skill for this task. Read its instructions with the skill tool first, then follow "
     "them.\n{{args}}"},
    {"review", "Review the current changes or given paths", "prompt", "", "[path]",
     "Review the current working tree changes. Focus on correctness, error handling, and regressions. Read "
     "the files you need before judging.\n{{args}}"},
    {"test", "Run the relevant tests and summarize failures", "prompt", "", "[path]",
     "Run the tests relevant to the current change. Do not fix anything unless asked.\n{{args}}"},
    {"explain", "Explain how the given code works", "prompt", "", "<path or symbol>",
     "Explain how the following code works, including the invariants it relies on and the parts that are "
     "easy to break.\n{{args}}"},
    {"fix", "Find the root cause and fix the given problem", "prompt", "", "<problem>",
     "Find the root cause of the following problem, fix it with the smallest change, and verify with the "
     "relevant test.\n{{args}}"},
};

// The command pattern's white space: space, tab, line feed, form feed, carriage return.
bool patternSpace(char ch) {
  return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\f' || ch == '\r';
}

// The first character outside this set ends the name, and parseCall then decides whether the text
// is still a call.
bool nameChar(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' ||
         ch == '-';
}

// Both views borrow from the text given to parseCall and are valid only as long as it is.
struct commandCall {
  std::string_view name;
  std::string_view rest;
};

// "/name", optionally white space and any rest; none when the whole text is no such call.
std::optional<commandCall> parseCall(std::string_view text) {
  if (text.empty() || text[0] != '/') return std::nullopt;
  size_t end = 1;
  while (end < text.size() && nameChar(text[end])) ++end;
  if (end == 1) return std::nullopt;
  if (end == text.size()) return commandCall{text.substr(1, end - 1), {}};
  // A name must be followed by white space or the end of the text, so a path such as "/usr/bin"
  // stops at its second slash and stays an ordinary message.
  if (!patternSpace(text[end])) return std::nullopt;
  size_t rest = end;
  while (rest < text.size() && patternSpace(text[rest])) ++rest;
  return commandCall{text.substr(1, end - 1), text.substr(rest)};
}

// The comparison is exact, so the caller lower-cases first. The pointer refers to the static table
// and stays valid; null means no such command.
const commandSpec* findCommand(std::string_view lower_name) {
  for (const commandSpec& c : kCommands) {
    if (c.name == lower_name) return &c;
  }
  return nullptr;
}

// The first white-space-separated word, and the rest trimmed.
std::pair<std::string_view, std::string_view> splitCommandName(std::string_view args) {
  // Steps by whole runes, so a multi-byte space also ends the word; bytes that do not decode count
  // as part of it. Leading white space would give an empty word, which is why expandCommand trims
  // first.
  for (size_t i = 0; i < args.size();) {
    const text::Decoded d = text::decode_rune(args, i);
    if (d.valid && text::is_space(d.rune)) return {args.substr(0, i), text::trim_space(args.substr(i))};
    i += d.size;
  }
  return {args, {}};
}

}  // namespace

std::span<const commandSpec> commandTable() {
  return kCommands;
}

std::string expandCommandTemplate(std::string_view templ, std::string_view args, std::string_view name) {
  if (!args.empty()) {
    // The name goes in before the arguments, so a literal "{{name}}" typed by the user within the
    // arguments is left as typed.
    const std::string named = text::replace_all(templ, "{{name}}", name);
    return std::string(text::trim_space(text::replace_all(named, "{{args}}", args)));
  }
  std::vector<std::string> kept;
  for (const std::string& line : text::split(templ, "\n")) {
    // A line holding nothing but the placeholder is dropped whole, leaving no blank line; a
    // placeholder inside other text is only cut out.
    if (text::trim_space(line) == "{{args}}") continue;
    kept.push_back(text::replace_all(text::replace_all(line, "{{name}}", name), "{{args}}", ""));
  }
  return std::string(text::trim_space(text::join(kept, "\n")));
}

Result<std::string> expandCommand(std::string_view text) {
  const auto call = parseCall(text);
  if (!call) return std::string(text);
  const commandSpec* cmd = findCommand(text::to_lower(call->name));
  if (cmd == nullptr) return std::string(text);
  // The wrapped error keeps ErrCommandNotRunnable as its cause, while its text adds the table's
  // spelling of the name: "/STOP" is reported as "/stop".
  if (cmd->kind == "action")
    return fail(Error::with_cause(fmt::format("{}: /{}", ErrCommandNotRunnable.message(), cmd->name),
                                  ErrCommandNotRunnable));
  std::string_view args = text::trim_space(call->rest);
  std::string_view name;
  // Only a template with "{{name}}" gives up its first word: "/skill pdf merge these" yields the
  // name "pdf" and the arguments "merge these", while "/test src/api" keeps "src/api" whole as
  // arguments.
  if (text::contains(cmd->templ, "{{name}}")) std::tie(name, args) = splitCommandName(args);
  std::string out = expandCommandTemplate(cmd->templ, args, name);
  if (out.empty()) return fail(ErrEmptyMessage);
  return out;
}

void Server::v2Commands(httpserver::Context& c) {
  json::Ordered list = json::Ordered::array();
  for (const commandSpec& cmd : kCommands) {
    json::Ordered v{{"name", cmd.name}, {"description", cmd.description}, {"kind", cmd.kind}};
    // Prompt rows have no action and some rows take no arguments; those keys are left out instead
    // of being sent as empty strings.
    json::put_nonempty(v, "action", std::string(cmd.action));
    json::put_nonempty(v, "argumentHint", std::string(cmd.argumentHint));
    list.push_back(std::move(v));
  }
  c.json(200, json::Ordered{{"commands", std::move(list)}});
}

}  // namespace tessarune::api
