/*
 * Converts the two approval records to and from JSON and registers them with the framework.
 * Registration goes through one template that uses these same converters, so changing a key here
 * also changes what checkpoints hold and can read back.
 */
#include "approval/approval.h"

#include "base/json_record.h"
#include "framework/typed_value.h"

namespace tessarune::approval {

json::Ordered to_json(const ApprovalInfo& info) {
  return json::Ordered{{"tool_name", info.ToolName}, {"arguments_in_json", info.ArgumentsInJSON}};
}

json::Ordered to_json(const Decision& d) {
  json::Ordered o{{"approved", d.Approved}};
  json::put_nonempty(o, "reason", d.Reason);
  return o;
}

Result<void> read_json(const json::Ordered& v, ApprovalInfo& info) {
  return json::read_fields(v, "ApprovalInfo", [&](json::OrderedFieldReader& r) {
    r.get("tool_name", info.ToolName);
    r.get("arguments_in_json", info.ArgumentsInJSON);
  });
}

Result<void> read_json(const json::Ordered& v, Decision& d) {
  return json::read_fields(v, "Decision", [&](json::OrderedFieldReader& r) {
    r.get("approved", d.Approved);
    r.get("reason", d.Reason);
  });
}

namespace {

// The type T picks the converter overloads. A failed read returns its error, never a partly filled
// record.
template <class T>
Result<void> register_record(std::string_view name) {
  return framework::register_type<T>(
      std::string(name), [](const T& v) { return to_json(v); },
      [](const json::Ordered& j) -> Result<T> {
        T v;
        TRY(read_json(j, v));
        return v;
      });
}

}  // namespace

Result<void> RegisterTypedValues() {
  // If this fails, its error is returned and Decision is not registered.
  TRY(register_record<ApprovalInfo>(ApprovalInfoTypeName));
  return register_record<Decision>(DecisionTypeName);
}

}  // namespace tessarune::approval
