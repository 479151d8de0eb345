// Making a stored history safe for the model: every tool call answered by exactly one result that
// follows it, before the next message that is not a tool result.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/text.h"
#include "message/message.h"
#include "run/input_parts.h"

namespace tessarune::run::detail {
namespace {

namespace fw = framework;

struct pendingCall {
  std::string id;
  std::string name;
};

// Calls are counted by id, as repairHistory pairs them: two calls of one id need two results.
bool wellFormed(const std::vector<fw::MessagePtr>& history) {
  std::multiset<std::string> outstanding;
  for (const fw::MessagePtr& m : history) {
    if (!m) return false;
    if (m->role == fw::kRoleTool) {
      const auto it = outstanding.find(m->tool_call_id);
      if (it == outstanding.end()) return false;
      outstanding.erase(it);
      continue;
    }
    if (!outstanding.empty()) return false;
    for (const fw::ToolCall& c : m->tool_calls) outstanding.insert(c.id);
  }
  return outstanding.empty();
}

// A call without a result was stored before it ran: the server stopped (or the turn ended) while
// it ran or before it could, so it may have done all, some or none of its work.
void flush(std::vector<pendingCall>& pending, std::vector<fw::MessagePtr>& out) {
  for (const pendingCall& p : pending) {
    out.push_back(message::NewToolResult(
        p.id, p.name,
        fmt::format(
            "[no result] {} has no result: the server stopped, or the turn ended, while it was running "
            "or before it ran. Its effect is unknown: it may have run in full, in part, or not at "
            "all. Check what it did before you rely on it or call it again.",
            text::quote(p.name.empty() ? "the tool" : p.name))));
  }
  pending.clear();
}

std::vector<fw::MessagePtr> repairHistory(const std::vector<fw::MessagePtr>& history) {
  std::vector<fw::MessagePtr> out;
  std::vector<pendingCall> pending;
  for (const fw::MessagePtr& m : history) {
    if (!m) continue;
    if (m->role == fw::kRoleTool) {
      auto it = std::find_if(pending.begin(), pending.end(),
                             [&](const pendingCall& p) { return p.id == m->tool_call_id; });
      if (it == pending.end()) continue;  // answers nothing pending: dropped
      pending.erase(it);
      out.push_back(m);
      continue;
    }
    flush(pending, out);
    out.push_back(m);
    for (const fw::ToolCall& c : m->tool_calls) pending.push_back({c.id, c.function.name});
  }
  flush(pending, out);
  return out;
}

}  // namespace

std::vector<fw::MessagePtr> normalizeHistory(std::vector<fw::MessagePtr> history) {
  if (wellFormed(history)) return history;
  return repairHistory(history);
}

}  // namespace tessarune::run::detail
