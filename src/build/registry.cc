/*
 * Decides which built-in tools one configuration generation offers. Build asks the providers one
 * after the other and passes each batch through validateBatch, which holds it against the reserved
 * names and the names accepted so far; the first refusal ends the build. Names count as accepted
 * only once their whole batch has passed.
 */
#include "build/registry.h"

#include <set>

#include "base/text.h"
#include "spec/decl/decl.h"

namespace tessarune::build {

const std::map<std::string, reservedTool, std::less<>>& reservedTools() {
  // Made on first use and never freed, so the returned reference stays valid during static
  // destruction too.
  static const auto* table = [] {
    auto* t = new std::map<std::string, reservedTool, std::less<>>;
    for (const char* name : {"ls", "read_file", "write_file", "edit_file", "glob", "grep"}) {
      (*t)[name] = {"", "filesystem middleware"};
    }
    (*t)["execute"] = {"", "tessarune's execute tool"};
    (*t)["task"] = {"", "DeepAgent"};
    (*t)["write_todos"] = {"", "DeepAgent"};
    (*t)["skill"] = {"", "skill middleware"};
    for (std::string_view name : decl::ConfigToolNames) {
      (*t)[std::string(name)] = {"config", "the configuration service"};
    }
    return t;
  }();
  return *table;
}

std::string truncatedText(std::string_view text, size_t maxBytes) {
  // The length is not tested here: a text that fits would still get the note, with 0 bytes. With
  // 20 bytes, maxBytes 10 and a 3-byte character starting at offset 9, 9 bytes are kept and 11
  // reported.
  const std::string_view kept = text::cut_utf8(text, maxBytes);
  return fmt::format("{}\n\n[truncated: {} more bytes]", kept, text.size() - kept.size());
}

Result<std::vector<std::string>> validateBatch(const Context& ctx, std::string_view provider,
                                               const std::vector<ToolPtr>& tools,
                                               const std::map<std::string, std::string>& seen) {
  std::vector<std::string> names;
  std::set<std::string, std::less<>> batch;
  for (const ToolPtr& tool : tools) {
    if (!tool) return failf("nil tool");
    auto info = tool->info(ctx);
    if (!info) return fail(wrap("tool info", info.error()));
    const std::string& name = info->name;
    if (name.empty()) return failf("tool info has an empty name");
    const auto& reserved = reservedTools();
    // An empty owner differs from every non-empty provider ID, so grep offered by kb is refused as
    // owned by the filesystem middleware.
    if (auto r = reserved.find(name); r != reserved.end() && r->second.owner != provider) {
      return failf("tool {} is owned by {}", text::quote(name), r->second.label);
    }
    const framework::ToolKind kind = tool->kind();
    if (kind != framework::ToolKind::invokable && kind != framework::ToolKind::streamable) {
      return failf("tool {} is metadata-only; it cannot be executed", text::quote(name));
    }
    if (auto first = seen.find(name); first != seen.end()) {
      return failf("duplicate tool {} from {} and {}", text::quote(name), first->second, provider);
    }
    // seen is not changed here, so repeats inside one batch need a set of their own.
    if (!batch.insert(name).second) return failf("duplicate tool {} within {}", text::quote(name), provider);
    names.push_back(name);
  }
  return names;
}

Result<std::vector<ToolPtr>> toolRegistry::Build(const Context& ctx, const toolEnv& env) const {
  std::map<std::string, std::string> seen;
  std::vector<ToolPtr> out;
  for (const auto& provider : providers_) {
    const std::string id = provider->ID();
    auto tools = provider->Provide(ctx, env);
    if (!tools) {
      if (!provider->Optional()) return fail(wrapf(tools.error(), "tool provider {}", id));
      env.log.warn("[agent] tool provider disabled", {{"provider", id}, {"err", tools.error()}});
      continue;
    }
    auto names = validateBatch(ctx, id, *tools, seen);
    // Only a failed Provide is forgiven. A batch that breaks a rule fails the whole build, even
    // from an optional provider.
    if (!names) return fail(wrapf(names.error(), "tool provider {}", id));
    for (std::string& name : *names) seen.emplace(std::move(name), id);
    out.insert(out.end(), tools->begin(), tools->end());
  }
  return out;
}

}  // namespace tessarune::build
