// What a turn stops for (interrupts and the approvals they ask) and what a compaction left behind.
#include <algorithm>

#include "approval/approval.h"
#include "base/json.h"
#include "emit/deriver.h"

namespace tessarune::emit::detail {
namespace {

// The agent that raised an interrupt: the last agent segment of its address with an id.
std::string raising_agent(const fw::Address& address) {
  for (auto it = address.rbegin(); it != address.rend(); ++it) {
    if (it->type == "agent" && !it->id.empty()) return it->id;
  }
  return "";
}

std::string message_of(const fw::TypedValue& info) {
  if (const auto* text = info.get<std::string>()) return *text;
  if (const auto* approval = info.get<approval::ApprovalInfo>()) {
    return "tool " + approval->ToolName + " requires approval";
  }
  return "";
}

// The arguments when they are JSON text; a partial or broken text is left out.
std::optional<json::Json> arguments_of(const approval::ApprovalInfo& approval) {
  if (approval.ArgumentsInJSON.empty()) return std::nullopt;
  Result<json::Json> args = json::parse(approval.ArgumentsInJSON);
  if (!args) return std::nullopt;
  return std::move(*args);
}

json::Json metadata_of(const approval::ApprovalInfo* approval) {
  if (approval == nullptr) return nullptr;
  json::Json meta = {{"toolName", approval->ToolName}};
  if (auto args = arguments_of(*approval)) meta["arguments"] = std::move(*args);
  return meta;
}

// The detail a pending approval is shown with; the call's id is not known here.
contract::InterruptDetail detail_of(const approval::ApprovalInfo* approval, std::string message,
                                    const std::string& sub, Time at) {
  contract::InterruptDetail d{
      .Message = std::move(message), .RequestedByAgent = sub, .SubagentRunID = sub, .CreatedAt = at};
  if (approval == nullptr) return d;
  d.ToolName = approval->ToolName;
  if (arguments_of(*approval)) d.Arguments = approval->ArgumentsInJSON;
  return d;
}

}  // namespace

bool is_nested(const fw::Address& address, std::string_view agent, std::string_view root_agent) {
  const auto runs = std::ranges::count(address, std::string_view("agent"), &fw::AddressSegment::type);
  return runs > 1 || (!agent.empty() && agent != root_agent);
}

Interrupts interrupts_of(std::span<const fw::InterruptContext> contexts, const std::string& root_agent) {
  Interrupts out;
  for (const fw::InterruptContext& ic : contexts) {
    const std::string agent = raising_agent(ic.address);
    const std::string sub = is_nested(ic.address, agent, root_agent) ? agent : "";
    const auto* approval = ic.info.get<approval::ApprovalInfo>();
    std::string message = message_of(ic.info);
    out.list.push_back(contract::Interrupt{.ID = ic.id,
                                           .Reason = "tool_call",
                                           .Message = message,
                                           .Metadata = metadata_of(approval),
                                           .SubagentRunID = sub});
    out.pending.push_back(contract::PendingInterrupt{
        .InterruptID = ic.id, .Detail = detail_of(approval, std::move(message), sub, Time::now().utc())});
  }
  return out;
}

fw::MessagePtr compaction_from(const fw::CustomizedAction& action, const logging::Logger& log) {
  if (action.type != "after_summarize") return nullptr;
  fw::MessagePtr summary;
  for (const fw::MessagePtr& m : action.after_messages) {
    if (!m || m->role == fw::kRoleSystem) continue;
    if (summary) log.warn("[emit] compaction carried more than one message; keeping the last one");
    summary = m;
  }
  return summary;
}

}  // namespace tessarune::emit::detail
