// The two payloads of an approval interrupt, carried inside the framework's checkpoints: what waits
// for approval, and the user's answer that resumes it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace tessarune::approval {

// The info value of an approval interrupt.
struct ApprovalInfo {
  std::string ToolName;
  std::string ArgumentsInJSON;  // the call's arguments as the model sent them
  friend bool operator==(const ApprovalInfo&, const ApprovalInfo&) = default;
};

// The resume data of one approval interrupt.
struct Decision {
  bool Approved = false;
  std::string Reason;  // may be empty
  friend bool operator==(const Decision&, const Decision&) = default;
};

// The names the checkpoint codec knows these records under. Stored checkpoints name them, so
// they never change.
inline constexpr std::string_view ApprovalInfoTypeName = "approval.ApprovalInfo";
inline constexpr std::string_view DecisionTypeName = "approval.Decision";

// {"tool_name", "arguments_in_json"}, both always written.
json::Ordered to_json(const ApprovalInfo& info);
// {"approved", "reason"}; the reason only when not empty.
json::Ordered to_json(const Decision& d);

Result<void> read_json(const json::Ordered& v, ApprovalInfo& info);
Result<void> read_json(const json::Ordered& v, Decision& d);

// Registers both records with the framework's typed values under the names above, so interrupts
// and resumes that carry them can be checkpointed. Start-up calls it once; later calls are harmless.
Result<void> RegisterTypedValues();

}  // namespace tessarune::approval
