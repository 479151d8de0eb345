/*
 * Judges tool names and agent descriptions against the builder's current snapshot. For tools, a
 * view picks an agent's table, takes the names that table has observed, gathers every name worth
 * judging into one sorted list, and turns each into a verdict from the policy tier and the table's
 * blocking layer. For descriptions, each text becomes a set of character pairs, and the sets are
 * compared between agents. Each view holds its snapshot pointer until it returns, because the
 * tables, specs and policy it works with are borrowed from that snapshot. Without a snapshot the
 * views return empty results.
 */
#include "build/introspect.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "base/text.h"
#include "build/builder.h"

namespace tessarune::build {
namespace {

// Description pairs shared by at least this share of both descriptions' pairs make them too
// similar for a parent agent to choose between.
constexpr double kSimilarDescriptions = 0.8;

// Parents and nested sub-agents add to the same set, so a tool named at several levels is judged
// once.
void addSpecTools(std::set<std::string>& names, const decl::SubAgentSpec& spec) {
  names.insert(spec.Tools.begin(), spec.Tools.end());
  for (const decl::SubAgentSpec& sub : spec.Sub) addSpecTools(names, sub);
}

// The table of a non-empty id that has one, else the default agent's; none when neither has one.
const Table* tableFor(const snapshot& snap, std::string_view id) {
  auto it = id.empty() ? snap.tables.end() : snap.tables.find(std::string(id));
  if (it == snap.tables.end()) it = snap.tables.find(snap.agents.defaultAgent);
  // The pointer is borrowed from the snapshot, so a caller must keep the snapshot alive while
  // using it.
  return it == snap.tables.end() ? nullptr : it->second.get();
}

std::vector<ToolVerdict> verdicts(const judging& j, const std::vector<std::string>& names,
                                  const Observed& observed) {
  std::vector<ToolVerdict> out;
  out.reserve(names.size());
  for (const std::string& name : names) out.push_back(verdictOf(j, name, observed));
  return out;
}

}  // namespace

bool Observed::Has(std::string_view name) const {
  return std::ranges::find(Names, name) != Names.end();
}

Observed observedOf(const Table* table) {
  if (table == nullptr) return {};
  Table::ObservedNames seen = table->Observed();
  return {.Names = std::move(seen.names), .Known = seen.known};
}

// The std::set does both the sorting and the removal of duplicates: a tool that is allowed,
// enabled and observed still gives one entry. Without a table its Load entries are skipped, and
// the other sources still count.
std::vector<std::string> toolNameUniverse(const judging& j, const std::vector<std::string>& enabled,
                                          const std::vector<const decl::SubAgentSpec*>& specs,
                                          const Observed& observed) {
  std::set<std::string> names(j.policy.Allow.begin(), j.policy.Allow.end());
  names.insert(enabled.begin(), enabled.end());
  for (const auto& [name, owner] : reservedTools()) names.insert(name);
  if (j.table != nullptr) names.insert(j.table->Load.begin(), j.table->Load.end());
  for (const decl::SubAgentSpec* spec : specs) addSpecTools(names, *spec);
  names.insert(observed.Names.begin(), observed.Names.end());
  // Any of the sources may hold an empty name, so it is removed once here, after all of them are
  // merged.
  names.erase("");
  return {names.begin(), names.end()};
}

// Without a table the layer is empty, so Reached() is true and only the tier tells tools apart.
// Reason is filled in last because it is derived from Blocked.
ToolVerdict verdictOf(const judging& j, const std::string& name, const Observed& observed) {
  ToolVerdict v{
      .Name = name,
      .Tier = j.policy.TierOf(name),
      .Blocked = j.table != nullptr ? j.table->Blocked(name) : Layer(),
      .Present = observed.Has(name),
      .ObservedKnown = observed.Known,
      .Reason = {},
  };
  v.Reason = layerList(v.Blocked);
  return v;
}

// Working on code points keeps a multi-byte letter whole within a pair. "A-b 1" keeps a, b, 1 and
// gives the pairs "ab" and "b1". Fewer than two kept characters give an empty set, and repeated
// pairs count once.
descriptionTokenSet descriptionTokens(std::string_view text) {
  const std::string_view t = text::trim_space(text);
  std::vector<char32_t> kept;
  for (size_t i = 0; i < t.size();) {
    const text::Decoded d = text::decode_rune(t, i);
    i += d.size;
    // The index has already moved past the undecodable bytes, so skipping them cannot stall the
    // loop.
    if (!d.valid) continue;
    const UChar32 lower = u_tolower(static_cast<UChar32>(d.rune));
    if (u_isalpha(lower) || u_isdigit(lower)) kept.push_back(static_cast<char32_t>(lower));
  }
  descriptionTokenSet tokens;
  for (size_t i = 1; i < kept.size(); ++i) {
    std::string pair;
    text::append_rune(pair, kept[i - 1]);
    text::append_rune(pair, kept[i]);
    tokens.insert(std::move(pair));
  }
  return tokens;
}

// The union is the two sizes less the shared pairs, which would otherwise count twice. Two sets of
// 10 sharing 9 give 9 / 11, about 0.82, and are similar; sharing 8 gives 8 / 12, about 0.67, and
// they are not. The empty test also keeps 0 / 0 out of the division.
bool similarTokens(const descriptionTokenSet& a, const descriptionTokenSet& b) {
  if (a.empty() || b.empty()) return false;
  const auto both = static_cast<double>(
      std::ranges::count_if(a, [&](const std::string& token) { return b.contains(token); }));
  const double either = static_cast<double>(a.size() + b.size()) - both;
  return both / either >= kSimilarDescriptions;
}

bool similarDescriptions(std::string_view a, std::string_view b) {
  return similarTokens(descriptionTokens(a), descriptionTokens(b));
}

std::vector<ToolVerdict> Builder::EffectiveTools(std::string_view agent_id) {
  const snapshotPtr snap = currentSnapshot();
  if (!snap) return {};
  const Table* table = tableFor(*snap, agent_id);
  if (table == nullptr) return {};
  const Observed observed = observedOf(table);
  // The agent's own `tools` need no specs here: the names come from its table's Load entries along
  // with the shared sources.
  const judging j{.policy = *snap->agents.policy, .table = table};
  return verdicts(j, toolNameUniverse(j, snap->cfg->EnabledToolNames(), {}, observed), observed);
}

Observed Builder::RuntimeTools(std::string_view agent_id) {
  const snapshotPtr snap = currentSnapshot();
  return snap ? observedOf(tableFor(*snap, agent_id)) : Observed{};
}

// The names come from all top-level agents and their sub-agents, but the Load entries and the
// observed names come from the default agent's table alone. Present therefore speaks for that
// agent only.
std::vector<ToolVerdict> Builder::PolicyTools() {
  const snapshotPtr snap = currentSnapshot();
  if (!snap) return {};
  const Table* table = tableFor(*snap, "");
  const Observed observed = observedOf(table);
  std::vector<const decl::SubAgentSpec*> specs;
  for (const auto& [id, spec] : snap->agents.agents) specs.push_back(&spec);
  const Policy& policy = *snap->agents.policy;
  const auto names =
      toolNameUniverse({.policy = policy, .table = table}, snap->cfg->EnabledToolNames(), specs, observed);
  // No table: the policy's view shows tiers, never one agent's reach.
  return verdicts({.policy = policy, .table = nullptr}, names, observed);
}

// Token sets are built once per agent before the pairwise comparison, which would otherwise
// rebuild them for each pair. Similarity is symmetric, so two agents that are too close each list
// the other.
std::vector<DescriptionVerdict> Builder::DescriptionVerdicts() {
  const snapshotPtr snap = currentSnapshot();
  if (!snap) return {};
  struct described {
    std::string id;
    bool empty;
    descriptionTokenSet tokens;
  };
  std::vector<described> all;
  for (const auto& [id, spec] : snap->agents.agents) {
    const std::string_view text = text::trim_space(spec.Description);
    all.push_back({id, text.empty(), descriptionTokens(text)});
  }
  std::vector<DescriptionVerdict> out;
  for (const described& d : all) {
    DescriptionVerdict v{.AgentID = d.id, .Empty = d.empty, .Duplicates = {}, .Distinct = false};
    for (const described& other : all) {
      // A blank description is reported through Empty alone: it neither collects duplicates nor
      // appears among another agent's.
      if (d.empty || other.id == d.id || other.empty) continue;
      if (similarTokens(d.tokens, other.tokens)) v.Duplicates.push_back(other.id);
    }
    v.Distinct = !v.Empty && v.Duplicates.empty();
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace tessarune::build
