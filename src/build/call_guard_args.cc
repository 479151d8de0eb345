// The argument texts of the call guard, and its tool half.
#include "build/call_guard.h"

#include <type_traits>

#include "base/json.h"
#include "base/text.h"
#include "helpers/helpers.h"

namespace tessarune::build {
namespace {

// markTruncatedArgs sets this key itself and skips any copy the arguments already hold, so in its
// result the value is true whatever the model sent.
constexpr std::string_view kTruncatedKey = "__truncated_by_token_limit";

// The offset just after the object or array that text begins with; nullopt when it never closes.
// Strings are skipped whole, so a brace inside one does not count.
std::optional<size_t> endOfFirstValue(std::string_view text) {
  // Braces and brackets share one counter, so a mismatched pair such as "{]" also counts as
  // closed. The slice this returns still has to be parsed, which repairDuplicatedTail does.
  // Example: in {"a":"}"} the brace at offset 6 lies inside a string, the one at offset 8 brings
  // depth from 1 to 0, and the result is 9.
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // A backslash makes the next character inert: \" does not end the string, while in \\" the
      // second backslash is used up and the quote does.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
  }
  // Reached for empty text and for a value that was cut off before its closing bracket or inside a
  // string.
  return std::nullopt;
}

// Only the front is trimmed; the one caller has already trimmed the end of the text it slices
// from.
std::string_view trimLeadingBlanks(std::string_view s) {
  const size_t start = s.find_first_not_of(" \t\r\n");
  return start == std::string_view::npos ? std::string_view() : s.substr(start);
}

std::string truncatedRefusal(std::string_view tool) {
  return fmt::format(
      "tool {} was refused: the model's output was cut off at its token limit (finish_reason=length), so "
      "this "
      "call's arguments are incomplete and nothing was done. Call it again with less in it: build a long "
      "file "
      "in pieces that each fit in one call (config_write with append: true adds one piece to what is already "
      "on "
      "disk), change one line with edit_file instead of replacing the whole file, or give the agent a larger "
      "max_tokens.",
      text::quote(tool));
}

// Used both for the malformed marker and for arguments that guardArgs could neither accept nor
// repair, which is why the text names both possible causes.
std::string malformedRefusal(std::string_view tool) {
  return fmt::format(
      "tool {} was refused: its arguments did not arrive as one complete JSON object, so nothing was done. "
      "The "
      "call was either cut off in transit or arrived with a piece of itself repeated at the end. Send it "
      "again; "
      "if it keeps failing, send less in one call (build a long file in pieces with config_write append: "
      "true, "
      "or change one line with edit_file instead of replacing the whole file).",
      text::quote(tool));
}

guardedArgs refuse(std::string text) {
  return {.run = false, .refusal = std::move(text)};
}

// next behind guardArgs: a refusal is answered with refusal(text) and the tool does not run.
template <class Endpoint, class Refusal>
Endpoint guarded(Endpoint next, const framework::ToolCallContext* call, Refusal refusal) {
  using Answer = std::invoke_result_t<Endpoint, const Context&, std::string, const framework::ToolOptions&>;
  // The closure keeps its own copy of the tool's name, so it does not depend on how long call
  // lives; a null call gives an empty name. The explicit return type lets a refusal and next's
  // result convert to the same Result.
  return [next = std::move(next), tool = call != nullptr ? call->name : std::string(), refusal](
             const Context& ctx, std::string args, const framework::ToolOptions& opts) -> Answer {
    guardedArgs g = guardArgs(tool, std::move(args));
    if (!g.run) return refusal(g.refusal);
    // next receives the arguments guardArgs settled on, which after a repair are shorter than the
    // ones that came in.
    return next(ctx, std::move(g.args), opts);
  };
}

}  // namespace

// The first character rules out arrays and plain values, which are valid JSON too. accept wants
// the whole text to be one value, so {"a":1}} fails here.
bool isJSONObject(std::string_view text) {
  const std::string_view t = text::trim_space(text);
  return !t.empty() && t.front() == '{' && nlohmann::json::accept(t);
}

// Keeps the first complete object when what follows it is only a repetition of its own end.
// Example: {"a":1}1} splits into {"a":1} and 1}, and since the first part ends with the second,
// {"a":1} is returned. In {"a":1}{"b":2} the rest is no suffix of the head, so nothing is
// repaired; a whole second copy of the head does count as a repetition.
std::optional<std::string> repairDuplicatedTail(std::string_view text) {
  const std::string_view t = text::trim_space(text);
  if (t.empty() || t.front() != '{') return std::nullopt;
  const std::optional<size_t> end = endOfFirstValue(t);
  if (!end) return std::nullopt;
  const std::string_view head = t.substr(0, *end);
  if (!nlohmann::json::accept(head)) return std::nullopt;
  const std::string_view rest = trimLeadingBlanks(t.substr(*end));
  // An empty rest means nothing was repeated, so there is nothing to repair; guardArgs has already
  // accepted such an object through isJSONObject.
  if (rest.empty() || !head.ends_with(rest)) return std::nullopt;
  return std::string(head);
}

std::string markTruncatedArgs(std::string_view args) {
  nlohmann::json marked = {{kTruncatedKey, true}};
  // Cut-off arguments often do not parse. Then, or when they are not an object, the result holds
  // the marker key alone.
  if (auto v = json::parse(args); v && v->is_object()) {
    for (auto& [key, value] : v->items()) {
      if (key != kTruncatedKey) marked[key] = std::move(value);
    }
  }
  return json::encode(marked);  // a std::map object: keys in byte order
}

guardedArgs guardArgs(std::string_view tool, std::string args) {
  // The markers are looked for before the JSON checks because marked arguments can be a valid
  // object themselves, as markTruncatedArgs returns, and would otherwise be let through to the
  // tool.
  if (args.find(kTruncatedMarker) != std::string::npos) return refuse(truncatedRefusal(tool));
  if (args.find(kMalformedMarker) != std::string::npos) return refuse(malformedRefusal(tool));
  // Empty arguments pass unchanged, since a tool may take none; configTool::invoke, for one, reads
  // them as an empty object.
  if (args.empty() || isJSONObject(args)) return {.run = true, .args = std::move(args)};
  if (auto repaired = repairDuplicatedTail(args)) return {.run = true, .args = std::move(*repaired)};
  return refuse(malformedRefusal(tool));
}

Result<framework::InvokableEndpoint> callGuardMiddleware::wrap_invokable_tool_call(
    const Context&, framework::InvokableEndpoint next, const framework::ToolCallContext* call) {
  // The refusal is returned as a successful result, not as an error, so it takes the place of the
  // tool's own answer.
  return guarded(std::move(next), call, [](const std::string& text) -> Result<std::string> { return text; });
}

Result<framework::StreamableEndpoint> callGuardMiddleware::wrap_streamable_tool_call(
    const Context&, framework::StreamableEndpoint next, const framework::ToolCallContext* call) {
  // As in the invokable case the refusal is a normal answer, here wrapped as a stream of one chunk
  // to match the endpoint's type.
  return guarded(std::move(next), call, [](const std::string& text) -> Result<StreamReader<std::string>> {
    return helpers::SingleChunkReader(text);
  });
}

}  // namespace tessarune::build
