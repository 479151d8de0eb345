// The tools that explain tiers and write: config_tier answers from the running tree, config_write
// writes the disk through the service's guarded writes.
#include <algorithm>

#include "base/json_record.h"
#include "base/text.h"
#include "build/config_bodies.h"
#include "spec/write.h"

namespace tessarune::build {
namespace {

// Builds one row per entry of the agent's declared tool list, in declaration order, so a tool
// listed twice gives two rows. An id the running tree lacks is not answered with an empty list:
// missingAgentError works out which of its three reasons applies.
Result<json::Ordered> agentTiers(const configScope& s, const Policy& policy, const std::string& id) {
  const auto agent = s.running->Agents.find(id);
  if (agent == s.running->Agents.end()) return fail(missingAgentError(*s.svc, *s.running, id));
  json::Ordered rows = json::Ordered::array();
  // A prefix pattern is looked up as written: the tier belongs to a name, never to a pattern.
  for (const std::string& entry : agent->second.Tools) {
    rows.push_back(json::Ordered{{"name", entry}, {"tier", policy.TierOf(entry)}});
  }
  // The rows are moved, not copied, so nothing may read them after this line.
  return json::Ordered{{"agent", id}, {"tools", std::move(rows)}, {"source", "running"}};
}

// The answer when neither a tool nor an agent is asked about. The sort works on a copy because the
// policy is const and shared, and it makes the answer independent of the order in which the
// exceptions were collected. The default tier is the constant TierAsk and is not read from the
// policy.
json::Ordered policyAnswer(const Policy& policy) {
  std::vector<std::string> allow = policy.Allow;
  std::ranges::sort(allow);
  return json::Ordered{{"defaultTier", TierAsk}, {"allow", std::move(allow)}, {"source", "running"}};
}

// This note goes out only with applied set to true. It has to say that the two time frames differ,
// since within the same turn config_get shows the new text while config_tier still answers from
// the old tree.
constexpr std::string_view kAppliedNote =
    "written to disk; the next turn rebuilds the tree with it, and only the agents that depend on this file "
    "are rebuilt. the tree this turn runs has not changed yet: config_tier and config_notices still answer "
    "from it, while config_get reads the disk and already shows the new content";

// The order is path check, guarded write, section lookup, reload, answer. TRY leaves at the first
// error, so a write the service refuses triggers no reload and its error goes back as it is.
Result<json::Ordered> write(const configScope& s, const configArgs& a) {
  const std::string& path = a.text("path");
  // A missing argument reads as "", so this one test covers both an omitted and an empty path.
  // Content is not tested here; empty text goes on to the service.
  if (path.empty()) return failf("config_write: path is required");
  const std::string& content = a.text("content");
  const std::string& base = a.text("baseRevision");
  // Both branches hand over baseRevision as it came, "" included, so the comparison with the
  // revision on disk is left to the service.
  const spec::Written written =
      a.flag("append") ? TRY(s.svc->Append(path, content, base)) : TRY(s.svc->Write(path, content, base));
  // The category is needed for its Hot() flag alone, which decides below whether the change can
  // reach the running process without a restart.
  const spec::Category section = TRY(spec::ValidatePath(path));
  const bool watching = s.running->WatchEnabled();
  // Both conditions must hold. A hot section with watching switched off gives applied false and
  // the "hot reload is disabled" note; a section that is not hot gives the last note whether
  // watching is on or off.
  const bool applied = section.Hot() && watching;
  // Applied means in force now: a session opened on a new agent right after this finds it.
  if (applied && s.reload) s.reload();

  // The record keeps insertion order, so the order of the statements from here on is the order of
  // the keys the agent reads.
  json::Ordered answer{{"path", path}, {"revision", written.Revision}};
  putVersions(answer, s);
  answer["applied"] = applied;
  json::put_nonempty(answer, "requiresRestart", !applied);
  if (applied) {
    answer["note"] = kAppliedNote;
  } else if (section.Hot()) {
    answer["note"] = "hot reload is disabled; restart tessarune to apply";
  } else {
    answer["note"] = "this section is not hot-reloaded; restart tessarune to apply";
  }
  return answer;
}

}  // namespace

// The tests run from the most specific reason to the least. A left-out agent may well have its
// file on disk, so testing the file first would promise that the agent appears next turn, although
// its file must be fixed before that.
Error missingAgentError(const spec::Service& svc, const spec::Config& running, std::string_view id) {
  const auto& left = running.LeftOut();
  if (auto reason = left.find(std::string(id)); reason != left.end()) {
    return errorf(
        "agent {} is on disk but left out of the configuration tree: {}. It will not appear next turn either "
        "— fix the file, then check config_notices and config_validate",
        text::quote(id), reason->second);
  }
  // Reached only when the tree does not list the id as left out. For id "helper" this asks for
  // "helper.md" in the section "agents"; if it exists, the agent is told not to repeat the write.
  if (svc.Has("agents", std::string(id) + ".md")) {
    return errorf(
        "agent {} is written to agents/{}.md but not in this turn's configuration yet: config_write takes "
        "effect on the next turn, and this tool answers from the configuration this turn was built with. The "
        "write already succeeded — do not write it again; config_get reads the disk and already shows the "
        "new content, check it on the next turn",
        text::quote(id), id);
  }
  return errorf("no agent {} under agents/", text::quote(id));
}

// The body keeps its own copy of the scope and a share of the policy, so the tool can be called
// long after this function has returned.
ToolPtr newConfigTierTool(const configScope& scope, std::shared_ptr<const Policy> policy) {
  auto body = [scope, policy = std::move(policy)](const Context&,
                                                  const configArgs& a) -> Result<json::Ordered> {
    const std::string& tool = a.text("tool");
    // A tool name wins over an agent id: when both are given, the agent is ignored. The name is
    // not compared with any list of tools here, so a mistyped one is also passed to TierOf.
    if (!tool.empty())
      return json::Ordered{{"tool", tool}, {"tier", policy->TierOf(tool)}, {"source", "running"}};
    if (!a.text("agent").empty()) return agentTiers(scope, *policy, a.text("agent"));
    return policyAnswer(*policy);
  };
  return std::make_shared<configTool>(
      "config_tier",
      "Explain approval tiers. With a tool name, its tier (allow or ask). With an agent id, that agent's "
      "tools and the tier of each. With neither, the default tier and the whole exception list. ★ Answers "
      "come from the configuration this turn runs, not from the files on disk — a change written earlier in "
      "this turn is not in them yet.",
      std::vector<framework::ToolField>{
          textParam("tool", "a tool name, e.g. write_file"),
          textParam("agent", "an agent id, e.g. main"),
      },
      std::move(body));
}

// Path and content are declared as required to the model, yet write() tests the path again itself,
// because a call that omits it arrives there as "".
ToolPtr newConfigWriteTool(const configScope& scope) {
  auto body = [scope](const Context&, const configArgs& a) { return write(scope, a); };
  return std::make_shared<configTool>(
      "config_write",
      "Write a configuration file. The write is checked before it lands: it must parse, the tree must still "
      "hold together, and the base revision must match what is on disk. A change takes effect on the next "
      "turn. ★ The tier comes from tools/config.yaml, the file that names the configuration tools: the "
      "default file does not name this one, so it asks; a file that names it runs without a nod. ★ To change "
      "one line of a configuration file, edit_file does it and goes through the same checks; this tool "
      "replaces the whole file, so it needs the whole text. ★ When the whole text does not fit in one call, "
      "write the file in pieces: the first piece replaces the file, and every later piece goes with append: "
      "true, which adds to what is already there. Every piece must leave the file loadable.",
      std::vector<framework::ToolField>{
          textParam("path", "relative path, e.g. agents/main.md", true),
          textParam("content", "the file's full new text", true),
          textParam("baseRevision", "the revision config_get returned; omit to overwrite whatever is there"),
          flagParam("append",
                    "add the content to the end of the file instead of replacing it — the way to build a "
                    "long file in pieces, one piece per call"),
      },
      std::move(body));
}

}  // namespace tessarune::build
