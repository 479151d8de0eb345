// The loader of mcps/: one MCP server per file, its env and headers expanded at load.
#include "base/text.h"
#include "spec/loaders.h"

namespace tessarune::spec {
namespace {

using namespace std::chrono_literals;

// The values of an env or headers map: secrets resolved with the keyring fallback, other
// references from the environment or a file. An entry whose value is not there is left out.
Result<decl::TextMap> expandMCPMaps(Config& c, const std::string& file, std::string_view word,
                                    const decl::TextMap& m) {
  decl::TextMap out;
  const std::string rel = "mcps/" + file;
  for (const auto& [key, value] : m) {
    // Secret names must be tried first: "${MCP_X_TOKEN}" is also a form expandValue accepts, but
    // that function looks only in the environment and would never ask the keyring.
    if (const auto var = derivedSecretRef(value)) {
      auto r = c.resolveSecret(*var);
      // An error here, such as a secret file that cannot be read, fails the load of this server. A
      // secret that is merely absent costs one entry and a notice.
      if (!r) return fail(wrapf(r.error(), "mcps/{}: {} {}", file, word, key));
      if (r->found) {
        out[key] = r->value;
      } else {
        c.add_notice(
            {rel, fmt::format("{} {} refers to a secret that is not there: {}; the entry is left out", word,
                              key, secretNotice(*var, *r))});
      }
      continue;
    }
    // Plain text passes through here too and comes back trimmed. A variable that is set but blank
    // counts as there, so its entry is kept with an empty value.
    auto v = expandValue(value);
    if (!v) return fail(wrapf(v.error(), "mcps/{}: {} {}", file, word, key));
    if (*v) {
      out[key] = std::move(**v);
    } else {
      // envVarName has a name to give here, because expandValue returns an empty optional only for
      // a "${NAME}" whose variable is not set.
      c.add_notice({rel, fmt::format("{} {} refers to {}, which is not set; the entry is left out", word, key,
                                     envVarName(value))});
    }
  }
  return out;
}

// Leaves d.Value either positive or equal to fallback. With a fallback of 30s, text marked Bad
// gives 30s and a notice, a missing, zero or negative value gives 30s silently, and 5s stays 5s.
void resolveMCPDuration(Config& c, const std::string& file, std::string_view key, decl::MCPDuration& d,
                        decl::Nanos fallback) {
  if (d.Declared && d.Bad) {
    c.add_notice({"mcps/" + file, fmt::format("{} {} is not a duration; using the default {}", key,
                                              text::quote(d.Raw), text::format_duration(fallback))});
    d.Value = fallback;
  } else if (!d.Declared || d.Value.count() <= 0) {
    d.Value = fallback;
  }
}

}  // namespace

// Looks at the top-level keys only and ignores their values, so a key with an empty value counts
// as present. Content that does not parse, or whose root is not a map, gives false.
bool yamlHasKey(std::string_view content, std::string_view key) {
  auto root = yaml::parse(content);
  if (!root || root->kind != yaml::Kind::map) return false;
  for (const auto& member : root->members) {
    if (member.first.text == key) return true;
  }
  return false;
}

// The server enters MCPs in the last step, so a file that fails a check on the way leaves no entry
// behind.
Result<void> Config::loadMCP(const std::string& file, std::string_view content) {
  const std::string name = trimSuffix(file, ".yaml");
  if (!decl::ValidMCPServerName(name)) {
    return failf("mcps/{}: the server name {} must match {}", file, text::quote(name),
                 decl::MCPServerNamePattern);
  }
  decl::MCPServerCfg m;
  TRY(decodeInto(*this, "mcps/" + file, content, m));
  // Set after the decode, so that the file name decides the server's name.
  m.Name = name;
  std::string transport(text::trim_space(m.Transport));
  // A blank transport means stdio. The comparison below is exact, so "HTTP" is refused.
  if (transport.empty()) transport = "stdio";
  if (transport != "stdio" && transport != "http") {
    return failf("mcps/{}: unknown transport {} (supported: {}, {})", file, text::quote(m.Transport), "stdio",
                 "http");
  }
  m.Transport = transport;
  if (transport == "http") {
    if (text::trim_space(m.URL).empty()) return failf("mcps/{}: url is required for an http server", file);
    // The text is asked rather than m.Env, because an empty map there cannot tell a missing env
    // from "env: {}", which is refused as well.
    if (yamlHasKey(content, "env")) {
      return failf(
          "mcps/{}: env is not allowed on an http server — it has no child process to hand an environment to",
          file);
    }
  } else if (text::trim_space(m.Command).empty()) {
    return failf("mcps/{}: command is required for a stdio server", file);
  }
  // The transport rules come first, so a file they refuse causes no secret lookups and no notices
  // about left-out entries.
  m.Env = TRY(expandMCPMaps(*this, file, "env", m.Env));
  m.Headers = TRY(expandMCPMaps(*this, file, "headers", m.Headers));
  resolveMCPDuration(*this, file, "timeout", m.Timeout, 30s);
  resolveMCPDuration(*this, file, "call_timeout", m.CallTimeout, 60s);
  MCPs[name] = std::move(m);
  return ok();
}

}  // namespace tessarune::spec
