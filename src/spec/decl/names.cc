// Tool-name patterns and the name rules of providers, MCP servers and skills.
#include <re2/re2.h>

#include "spec/decl/decl.h"

namespace tessarune::decl {
// Each rule is compiled once, on first use.
bool ValidProviderName(std::string_view name) {
  // A function-local static is initialised once even when several threads make the first call
  // together, so later calls share the compiled rule.
  static const RE2 rule{ProviderNamePattern};
  return RE2::FullMatch(name, rule);
}

bool ValidMCPServerName(std::string_view name) {
  static const RE2 rule{MCPServerNamePattern};
  return RE2::FullMatch(name, rule);
}

bool ValidSkillName(std::string_view name) {
  static const RE2 rule{SkillNamePattern};
  return RE2::FullMatch(name, rule);
}

Result<ToolNamePattern> ParseToolNamePattern(std::string_view entry) {
  const size_t star = entry.find('*');
  if (star == std::string_view::npos) return ToolNamePattern{std::string(entry), false};
  // This test has to precede the trailing one: "*" also ends with a star and would come out as an
  // empty prefix.
  if (entry == "*") {
    return failf(
        "\"*\" is a wildcard, not a prefix pattern; write the tools out, or use a server prefix such as "
        "\"mcp__github__*\"");
  }
  if (entry.ends_with('*')) {
    // The first star must also be the last character. For "a**" the first is at 1 and the last
    // index is 2, so the entry is refused.
    if (star != entry.size() - 1) {
      return failf("\"{}\" holds more than one \"*\"; only a trailing \"*\" is a pattern", entry);
    }
    return ToolNamePattern{std::string(entry.substr(0, entry.size() - 1)), true};
  }
  return failf("\"{}\" may only use a trailing \"*\"; \"mcp*foo\" reads like a wildcard but is not one",
               entry);
}

std::optional<std::string> MCPServerOf(std::string_view tool) {
  if (!tool.starts_with("mcp__")) return std::nullopt;
  const std::string_view rest = tool.substr(5);
  const size_t cut = rest.find("__");
  // Both the server and the tool must be non-empty. "mcp__github__search" leaves "github__search",
  // cut is 6 and the result is "github"; "mcp____x" and "mcp__github__" give nothing.
  if (cut == std::string_view::npos || cut == 0 || cut + 2 == rest.size()) return std::nullopt;
  return std::string(rest.substr(0, cut));
}

std::optional<ValueMap> Model::LevelFields(std::string_view level) const {
  if (level.empty()) return std::nullopt;
  // The map orders by plain std::string, so the view is copied into a key for the lookup.
  const auto it = Reasoning.find(std::string(level));
  if (it == Reasoning.end()) return std::nullopt;
  return it->second;
}

}  // namespace tessarune::decl
