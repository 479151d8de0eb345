// Validation: the rules that need more than one file. An error fails the whole load; an agent whose
// model nobody declares is left out with a reason; every other finding is a notice.
#include <algorithm>
#include <deque>
#include <set>

#include "base/path.h"
#include "base/text.h"
#include "spec/config.h"
#include "spec/loaders.h"
#include "spec/parsers.h"

namespace tessarune::spec {
namespace {

using Ids = std::vector<std::string>;

// "<provider>/<model>" of a reference; just "/" for one ParseRef refuses.
std::string modelKey(std::string_view ref) {
  auto r = ParseRef(ref);
  return r ? r->String() : "/";
}

// The pointer leads into c.Models and is null when the model is undeclared. That can happen in the
// notices, which run before such agents are left out.
const decl::Model* modelOf(const Config& c, const decl::Agent& a) {
  const auto it = c.Models.find(modelKey(a.ModelRef));
  return it == c.Models.end() ? nullptr : &it->second;
}

std::string builtinList() {
  return text::join(Ids(decl::BuiltinToolNames.begin(), decl::BuiltinToolNames.end()), ", ");
}

// Works on the agents as read, so it may add notices for ones a later step refuses. It changes
// nothing but the notices.
void noticeCompactionWindows(Config& c, const Ids& ids) {
  for (const std::string& id : ids) {
    const decl::Agent& a = c.Agents.at(id);
    // An absolute token count needs no context window to compare with, and switched-off compaction
    // needs none either.
    if (a.SummarizeAt.Off || a.SummarizeAt.Tokens >= 1) continue;
    const decl::Model* m = modelOf(c, a);
    // An undeclared model is passed over here because leaveOutUndeclaredModels gives that agent
    // its own notice.
    if (m == nullptr || m->ContextWindow > 0) continue;
    // The provider is the part before the first slash, so "acme/large" puts the notice on
    // llm/acme.yaml.
    const std::string provider = a.ModelRef.substr(0, a.ModelRef.find('/'));
    c.add_notice({"llm/" + provider + ".yaml",
                  fmt::format("the model {} declares no context_window — automatic compaction is inactive "
                              "for agent {}; declare context_window, or set summarize_at to an absolute "
                              "token count",
                              a.ModelRef, id)});
  }
}

// Joins the fixed names with those the present tool files switch on. A name missing from this set
// only leads to a notice in noticeAgentTools, never to a failed load.
std::set<std::string> knownToolNames(const Config& c) {
  std::set<std::string> known(decl::BuiltinAndConfigToolNames.begin(), decl::BuiltinAndConfigToolNames.end());
  for (std::string& t : c.EnabledToolNames()) known.insert(std::move(t));
  // EnabledToolNames leaves these two out; they exist only once a corpus directory is set.
  if (!c.KB.CorpusDir.empty()) known.insert({"kb_search", "kb_index"});
  return known;
}

void noticeAgentTools(Config& c, const Ids& ids) {
  const std::set<std::string> known = knownToolNames(c);
  for (const std::string& id : ids) {
    const decl::Agent& a = c.Agents.at(id);
    const std::string path = "agents/" + id + ".md";
    for (const std::string& entry : a.Tools) {
      // Entries for MCP tools are left to checkAgentMCPNames, which reports them by server name.
      if (entry.empty() || entry.starts_with("mcp__")) continue;
      auto p = decl::ParseToolNamePattern(entry);
      // Only an exact name can be called unknown. A prefix pattern may match nothing and still
      // passes, and an entry that does not parse is passed over.
      if (!p || p->prefix || known.contains(p->name)) continue;
      c.add_notice({path, fmt::format("tools names {}, which is not a tool that exists — the built-in tools "
                                      "are {}, and a provider's tool exists only when its file under "
                                      "tools/ is written",
                                      text::quote(p->name), builtinList())});
    }
    // This looks for the literal entry "skill"; a prefix pattern that would cover it does not
    // count.
    if (a.Skills.empty() && std::ranges::find(a.Tools, "skill") != a.Tools.end()) {
      c.add_notice({path, fmt::format("tools names the {} tool but skills is empty — the agent can ask for a "
                                      "skill and there is none to load",
                                      text::quote("skill"))});
    }
  }
}

// Loops over the list of names, not over c.Agents, because the loop erases from that map and would
// otherwise invalidate its own iterator.
void leaveOutUndeclaredModels(Config& c, const Ids& ids) {
  std::set<std::string> left;
  for (const std::string& id : ids) {
    const decl::Agent& a = c.Agents.at(id);
    if (c.Models.contains(modelKey(a.ModelRef))) continue;
    // The reference a points into c.Agents, so the notice and the recorded reason must both be
    // made before the erase below.
    c.add_notice({agentFile(id, a), fmt::format("agent {} references model {} which is not declared under "
                                                "{}/; the agent is left out",
                                                id, a.ModelRef, "llm")});
    c.record_left_out(id, fmt::format("the model {} is not declared under {}/", a.ModelRef, "llm"));
    c.Agents.erase(id);
    left.insert(id);
  }
  if (left.empty()) return;
  // The remaining agents lose their links to the ones left out. Without this, validateAgentGraph
  // would find unknown names and fail the whole load over a missing model.
  for (auto& [id, a] : c.Agents) std::erase_if(a.SubAgents, [&](const auto& s) { return left.contains(s); });
}

// Passes when the agent asks for no level, or when the model lists none and so gives nothing to
// compare with. Only a level missing from a non-empty list is an error.
Result<void> checkReasoning(const std::string& id, const decl::Agent& a, const decl::Model* m) {
  if (m == nullptr || a.Reasoning.empty() || m->Reasoning.empty() || m->Reasoning.contains(a.Reasoning)) {
    return ok();
  }
  Ids levels;
  for (const auto& [level, fields] : m->Reasoning) levels.push_back(level);
  const std::string path = agentFile(id, a);
  return fail(file_error(path, errorf("{}: reasoning {} is not declared by {} — the model declares: {}", path,
                                      text::quote(a.Reasoning), a.ModelRef, text::join(levels, ", "))));
}

// Depth-first search in which trail is the path from the starting agent to id. Every sub-agent
// must exist, since at() throws for an unknown one; validateAgentGraph checks that before it
// starts the search.
Result<void> visit(const Config& c, const std::string& id, std::map<std::string, int>& state, Ids& trail) {
  state[id] = 1;
  trail.push_back(id);
  for (const std::string& sub : c.Agents.at(id).SubAgents) {
    // s is a copy taken before the recursion. After a successful visit it is still 0, so the next
    // test moves on; only a sub-agent already on the current path, state 1, reaches the cycle
    // error.
    const int s = state[sub];
    if (s == 0) TRY(visit(c, sub, state, trail));
    if (s != 1) continue;
    // Cuts off the part of the trail that leads to the cycle. With the trail main, a, b and b
    // naming a, the message reads "a → b → a".
    Ids cycle(std::ranges::find(trail, sub), trail.end());
    cycle.push_back(sub);
    return failf("subagents contains a cycle: {}", text::join(cycle, " → "));
  }
  // Leaving the path and becoming finished go together: a second route to this agent then sees
  // state 2, so a shared sub-agent is not taken for a cycle.
  trail.pop_back();
  state[id] = 2;
  return ok();
}

Result<void> detectCycle(const Config& c, const Ids& ids) {
  std::map<std::string, int> state;  // 0 not visited, 1 on the current path, 2 finished
  Ids trail;
  // Starting from each agent also finds cycles that main cannot reach. Agents finished by an
  // earlier start are skipped.
  for (const std::string& id : ids) {
    if (state[id] == 0) TRY(visit(c, id, state, trail));
  }
  return ok();
}

// All names are checked before the cycle search begins, because visit looks each sub-agent up with
// at().
Result<void> validateAgentGraph(const Config& c, const Ids& ids) {
  for (const std::string& id : ids) {
    for (const std::string& sub : c.Agents.at(id).SubAgents) {
      if (c.Agents.contains(sub)) continue;
      return failf("agent {} subagents references unknown {} (declared: {})", id, text::quote(sub),
                   text::join(ids, ", "));
    }
  }
  return detectCycle(c, ids);
}

// Ties each knowledge base error to tools/kb.yaml, so the callers give only the message.
template <class... Args>
Error kbErr(fmt::format_string<Args...> f, Args&&... args) {
  return file_error("tools/kb.yaml", errorf(f, std::forward<Args>(args)...));
}

// An index is a directory under <data>/kb/, so it is one plain name.
bool plainName(std::string_view name) {
  // Both kinds of slash are refused, and so is a NUL byte, which would end the name early in a C
  // call.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// An empty corpus directory means the knowledge base is off, and then its other fields are not
// checked at all. Otherwise the first broken rule is the one reported.
Result<void> validateKB(const Config& c) {
  const decl::KB& kb = c.KB;
  if (kb.CorpusDir.empty()) return ok();
  if (kb.CorpusDir.starts_with('/') || kb.CorpusDir.starts_with('\\')) {
    return fail(
        kbErr("kb.corpus_dir must be relative to the project root, got an absolute path {}; the index "
              "and its corpus must have the same lifetime",
              text::quote(kb.CorpusDir)));
  }
  // Cleaning first folds inner steps: "docs/../../x" becomes "../x" and is refused, while
  // "docs/../x" becomes "x" and passes. A folder named "..docs" passes too, since the test wants
  // ".." alone or followed by a slash.
  const std::string corpus = path::clean(kb.CorpusDir);
  if (corpus == ".." || corpus.starts_with("../")) {
    return fail(
        kbErr("kb.corpus_dir must stay inside the project root, got {}, which climbs out of it with "
              "\"..\"; the index and its corpus must have the same lifetime",
              text::quote(kb.CorpusDir)));
  }
  if (!plainName(kb.Index)) {
    return fail(
        kbErr("kb.index must be a plain name, a directory under <data>/kb/; got {}", text::quote(kb.Index)));
  }
  if (kb.Model.empty()) {
    return fail(
        kbErr("kb.model is required when kb.corpus_dir is set; it must reference a model declared "
              "with kind: embedding under {}/",
              "llm"));
  }
  const auto it = c.Models.find(modelKey(kb.Model));
  if (it == c.Models.end()) return fail(kbErr("kb.model {} is not declared under {}/", kb.Model, "llm"));
  if (!it->second.IsEmbedding()) {
    return fail(
        kbErr("kb.model {} is not an embedding model; add `kind: embedding` to it (a chat endpoint has "
              "no {} endpoint)",
              kb.Model, "/embeddings"));
  }
  // Zero is allowed and stands for a size not known yet; only negative values are refused.
  if (it->second.Dimensions < 0) {
    return fail(
        kbErr("kb.model {} declares dimensions: {}; it must be a positive count or omitted (0 = "
              "unknown, learned at index time)",
              kb.Model, it->second.Dimensions));
  }
  return ok();
}

// MCP server names written into tools: as "mcp__<server>__..." entries, which mount nothing.
void checkAgentMCPNames(Config& c, const std::string& id, const decl::Agent& a) {
  // Keeps the servers in order of first mention, each once, so several tools of one server give
  // one name in a single notice.
  Ids servers;
  for (const std::string& entry : a.Tools) {
    auto p = decl::ParseToolNamePattern(entry);
    if (!p) continue;
    std::string_view name = p->name;  // a prefix entry comes without its "*"
    if (!name.starts_with("mcp__")) continue;
    // Five is the length of "mcp__". From "mcp__files__read" this leaves "files__read", and the
    // cut at the next "__" gives "files". An entry without a second "__", or with nothing before
    // it, is skipped.
    name.remove_prefix(5);
    const size_t cut = name.find("__");
    if (cut == std::string_view::npos || cut == 0) continue;
    const std::string server(name.substr(0, cut));
    if (std::ranges::find(servers, server) == servers.end()) servers.push_back(server);
  }
  if (servers.empty()) return;
  c.add_notice({agentFile(id, a),
                fmt::format("agent {} names MCP tools in tools: ({}), but the tools list does not name MCP "
                            "tools — mcps: is what mounts a server and gives the agent its tools; drop those "
                            "lines, and add the server to mcps: if the agent should have its tools",
                            id, text::join(servers, ", "))});
}

// A server missing from the declared ones is an error when listed under mcps:, whereas a server
// named in tools: gives just a notice. The config is not const because of those notices.
Result<void> validateMCP(Config& c, const Ids& ids) {
  Ids declared;
  for (const auto& [name, cfg] : c.MCPs) declared.push_back(name);
  for (const std::string& id : ids) {
    const decl::Agent& a = c.Agents.at(id);
    for (const std::string& server : a.MCPServers) {
      if (c.MCPs.contains(server)) continue;
      const std::string path = agentFile(id, a);
      return fail(file_error(path, errorf("agent {} lists the MCP server {}, which is not declared under {}/ "
                                          "(declared: {})",
                                          id, text::quote(server), "mcps", text::join(declared, ", "))));
    }
    checkAgentMCPNames(c, id, a);
  }
  return ok();
}

// The largest depth met in a breadth-first walk that expands each agent once.
std::optional<int64_t> teamDepth(const Config& c, const std::string& id) {
  // An unknown start has no depth, which differs from 0, the depth of an agent without sub-agents.
  if (!c.Agents.contains(id)) return std::nullopt;
  std::deque<std::pair<std::string, int64_t>> queue{{id, 0}};
  std::set<std::string> expanded;
  int64_t depth = 0;
  while (!queue.empty()) {
    auto [name, d] = std::move(queue.front());
    queue.pop_front();
    depth = std::max(depth, d);
    // The depth is taken before this test, so a repeated agent still counts where it is met but
    // its sub-agents are not queued again. With main naming a and b, a naming b, and b naming c,
    // the result is 2, though the chain main, a, b, c has 3 steps.
    if (!expanded.insert(name).second) continue;
    const auto it = c.Agents.find(name);
    if (it == c.Agents.end()) continue;
    for (const std::string& sub : it->second.SubAgents) queue.emplace_back(sub, d + 1);
  }
  return depth;
}

// The longest chain of sub-agents below id, which is what the agent specs build; the graph has no
// cycle by now.
int64_t longestChain(const Config& c, const std::string& id, std::map<std::string, int64_t>& memo) {
  // The memo is shared by all starts in validateDepth, so an agent reached by many routes is
  // worked out once.
  if (const auto it = memo.find(id); it != memo.end()) return it->second;
  int64_t longest = 0;
  if (const auto it = c.Agents.find(id); it != c.Agents.end()) {
    for (const std::string& sub : it->second.SubAgents)
      longest = std::max(longest, 1 + longestChain(c, sub, memo));
  }
  return memo[id] = longest;
}

// A depth equal to the cap passes; only a larger one fails.
Result<void> validateDepth(const Config& c, const Ids& ids) {
  const int64_t cap = c.MaxDepth();
  std::map<std::string, int64_t> memo;
  for (const std::string& id : ids) {
    const auto depth = teamDepth(c, id);
    if (!depth) continue;
    if (*depth > cap) {
      return failf(
          "agent {} has a team nested to depth {}, hitting the cap of {}; raise server/config.yaml "
          "agent.max_depth or reduce the subagents nesting",
          id, *depth, cap);
    }
    // Under a cap this high the specs would be built past the levels they can hold.
    const int64_t chain = longestChain(c, id, memo);
    // The chain can be longer than the depth compared above, so a team that passes the cap may
    // still fail here. This limit is fixed, which is why the message does not suggest raising
    // max_depth.
    if (cap > kMaxAgentLevels && chain > kMaxAgentLevels) {
      return failf(
          "agent {} has a team nested to depth {}, deeper than the {} levels an agent tree can be "
          "built with; reduce the subagents nesting",
          id, chain, kMaxAgentLevels);
    }
  }
  return ok();
}

}  // namespace

// The order matters: notices cover the agents as read, then those without a model go, and the
// remaining rules judge what is left. The first error ends the run.
Result<void> Config::validate() {
  const Ids read = AgentNames();
  noticeCompactionWindows(*this, read);
  noticeAgentTools(*this, read);
  // Tested before agents are left out, so this message is about the file itself and not about an
  // undeclared model.
  if (!Agents.contains("main")) {
    return fail(
        file_error("agents/main.md", errorf("agents/{}.md does not exist or could not be parsed", "main")));
  }
  leaveOutUndeclaredModels(*this, read);
  // The names are taken again because agents may have been erased, and at() would throw for a name
  // from the older list.
  const Ids ids = AgentNames();
  for (const std::string& id : ids) {
    const decl::Agent& a = Agents.at(id);
    TRY(checkReasoning(id, a, modelOf(*this, a)));
  }
  TRY(validateAgentGraph(*this, ids));
  TRY(validateKB(*this));
  TRY(validateMCP(*this, ids));
  // Must come after validateAgentGraph: longestChain recurses without a guard and would not end on
  // a cycle.
  return validateDepth(*this, ids);
}

}  // namespace tessarune::spec
