// The loaders of llm/, agents/ and server/.
#include "spec/loaders.h"

#include <algorithm>

#include "base/text.h"
#include "obs/obs.h"
#include "spec/parsers.h"

namespace tessarune::spec {

// Turns the text of one provider, agent or server file into entries of the Config being built.
// Each of the three loaders decodes into a local object through decodeInto, checks and completes
// it, and moves it into the Config as its last step. Content that cannot be used comes back as an
// error, which ends the load, while a setting that can be replaced or ignored becomes a notice.
std::string trimSuffix(std::string_view name, std::string_view suffix) {
  if (name.ends_with(suffix)) name.remove_suffix(suffix.size());
  return std::string(name);
}

Result<void> Config::loadProvider(const std::string& file, std::string_view content) {
  const std::string id = trimSuffix(file, ".yaml");
  if (id.empty()) return failf("provider file name is empty");
  if (!decl::ValidProviderName(id)) {
    return failf("llm/{}: the provider name {} must match {}", file, text::quote(id),
                 decl::ProviderNamePattern);
  }
  const std::string rel = "llm/" + id + ".yaml";
  decl::Provider p;
  TRY(decodeInto(*this, rel, content, p));
  p.ID = id;
  if (p.Type.empty()) return failf("missing type");
  if (p.BaseURL.empty()) return failf("missing base_url");
  const std::string var = LLMEnvName(id);
  // Checked before the resolved key is written into the same field below, which would hide that
  // the file had one.
  if (!text::trim_space(p.APIKey).empty()) {
    return failf(
        "llm/{}: `api_key` is no longer read — the key comes from {} (or from the keyring entry {}); "
        "delete this line",
        file, var, LLMSecretUser(id));
  }
  auto key = resolveSecret(var);
  if (!key) return fail(wrapf(key.error(), "llm/{}", file));
  p.APIKey = key->value;
  p.KeySource = key->source;
  if (!key->found) {
    add_notice({rel, fmt::format("no key for this provider: {}; calls to this endpoint will fail with 401 "
                                 "Unauthorized",
                                 secretNotice(var, *key))});
  }

  // A provider's models are exactly those of its file.
  std::erase_if(Models, [&](const auto& entry) { return ProviderIDOf(entry.first) == id; });
  for (size_t i = 0; i < p.Models.size(); ++i) {
    if (!p.Models[i]) continue;
    const decl::Model& m = *p.Models[i];
    if (m.ID.empty()) return failf("models[{}]: missing id", i);
    if (m.SummarizeAt.Declared) {
      add_notice({rel, fmt::format("models[{}].summarize_at is no longer read — the compaction threshold "
                                   "belongs to the agent; set summarize_at in the agent's own file "
                                   "(agents/<id>.md), and use 0 to keep compaction off",
                                   m.ID)});
    }
    // Keyed by provider and model, as in main/m1, so two providers can offer the same model id. An
    // id repeated within the file replaces the earlier entry.
    Models[id + "/" + m.ID] = m;
  }
  Providers[id] = std::move(p);
  return ok();
}

std::string agentFile(const std::string& id, const decl::Agent& a) {
  return a.File.empty() ? "agents/" + id + ".md" : a.File;
}

Result<Frontmatter> splitFrontmatter(std::string_view content) {
  const std::string_view t = text::trim_space(content);
  if (t.empty()) return Frontmatter{};
  if (!t.starts_with("---")) return Frontmatter{.body = std::string(t)};
  const std::string_view lead = content.substr(0, static_cast<size_t>(t.data() - content.data()));
  const int line = 1 + static_cast<int>(std::count(lead.begin(), lead.end(), '\n'));
  // The search starts at the character right after the opening dashes, so an opening line followed
  // at once by the closing one is a valid, empty front matter.
  const size_t close = t.find("\n---", 3);
  if (close == std::string_view::npos) return failf("frontmatter closing delimiter not found");
  std::string_view body = t.substr(close + 4);
  while (body.starts_with('\n')) body.remove_prefix(1);
  return Frontmatter{std::string(t.substr(3, close - 3)), std::string(body), line};
}

Result<void> validateAgentTools(std::string_view id, const decl::List& tools) {
  for (const std::string& entry : tools) {
    auto p = decl::ParseToolNamePattern(entry);
    if (!p) return fail(Error::with_cause(fmt::format("agent {}: tools {}", id, p.error()), p.error()));
  }
  return ok();
}

Result<void> Config::loadAgent(const std::string& file, std::string_view content) {
  const std::string id = trimSuffix(file, ".md");
  auto split = splitFrontmatter(content);
  if (!split) return fail(wrapf(split.error(), "{}", id));
  decl::Agent a;
  if (auto r = decodeInto(*this, "agents/" + file, split->front, a); !r) {
    // The reader counts lines from the opening "---"; diagnostics add what stands in front of it.
    const int shift = split->line > 0 ? split->line - 1 : 0;
    return fail(parse_shift_error(shift, wrapf(r.error(), "{}: frontmatter", id)));
  }
  // Set after the decode, so that these fields come from the file's name and body whatever the
  // front matter holds.
  a.ID = id;
  a.File = "agents/" + file;
  a.Instruction = std::move(split->body);
  if (text::trim_space(a.ModelRef).empty()) {
    return failf("{}: must declare model (no inheritance, no fallback)", id);
  }
  // ParseRef is given the reference alone, not Providers or Models, so whether that model exists
  // is not settled here.
  if (auto ref = ParseRef(a.ModelRef); !ref) return fail(wrapf(ref.error(), "{}", id));
  if (!a.DisabledTools.empty()) {
    return failf(
        "{}: `disabled_tools` was renamed to `tools`, and the meaning is the other way round: `tools` says "
        "which tools this agent **gets**, and `disabled_tools` said which ones it does not. Delete "
        "`disabled_tools` and list the tools the agent should have",
        id);
  }
  TRY(validateAgentTools(id, a.Tools));
  Agents[id] = std::move(a);
  return ok();
}

Result<std::string> normalizeLogLevel(std::string_view level) {
  // ParseLevel decides which words are accepted; the lines after it pick the spelling, folding
  // "warning" into "warn" and an accepted word they do not name into "info".
  TRY(obs::ParseLevel(level));
  const std::string t = text::to_lower(text::trim_space(level));
  if (t == "debug" || t == "error") return t;
  if (t == "warn" || t == "warning") return std::string("warn");
  return std::string("info");
}

// Each server file applies over what the defaults and the files before it left.
Result<void> Config::loadServer(const std::string& file, std::string_view content) {
  decl::Server s = Server;
  TRY(decodeInto(*this, "server/" + file, content, s));
  auto level = normalizeLogLevel(s.LogLevel);
  if (level) {
    s.LogLevel = *level;
  } else {
    s.LogLevel = "info";
    add_notice({"", fmt::format("log_level fell back to info: {}", level.error())});
  }
  s.Log.File = std::string(text::trim_space(s.Log.File));
  // Each row refers to a field of s, so setting cap to 0 below changes s itself, which must happen
  // before s is moved into Server. A cap of -1 becomes 0 with a notice.
  const struct {
    const char* key;
    const char* word;
    int64_t& cap;
  } caps[] = {{"log.max_size_mb", "size", s.Log.MaxSizeMB},
              {"log.max_age_days", "age", s.Log.MaxAgeDays},
              {"log.max_backups", "backup count", s.Log.MaxBackups}};
  for (const auto& c : caps) {
    if (c.cap >= 0) continue;
    c.cap = 0;
    add_notice({"", fmt::format("{}: a negative {} cap means no cap, using 0", c.key, c.word)});
  }
  Server = std::move(s);
  return ok();
}

}  // namespace tessarune::spec
