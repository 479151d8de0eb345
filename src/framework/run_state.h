// Internal: the resumable state of a ChatModelAgent run that stopped on interrupts, and its JSON
// form inside checkpoints (nested runs of composite calls included).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "framework/address.h"
#include "framework/message.h"
#include "framework/todos.h"
#include "framework/typed_value.h"

namespace tessarune::framework::detail {

// One call of the reply the run stopped in: its result, or the interrupt it raised.
struct CallRecord {
  std::string id, name, arguments;
  std::optional<std::string> result;
  std::string interrupt_id;
  Address address;
  TypedValue info, state;
  std::optional<json::Ordered> run;  // the nested run of a composite interrupt
};

struct RunState {
  std::string agent;
  int iterations = 0;
  std::vector<Todo> todos;
  std::vector<MessagePtr> messages;  // ending with the reply whose calls are open
  std::vector<CallRecord> calls;     // in the reply's call order
};

// Fails on a typed value of an unregistered type.
Result<json::Ordered> run_state_to_json(const RunState& s);
// Checks the nested runs too: an unknown typed value anywhere fails.
Result<RunState> run_state_from_json(const json::Ordered& j);

}  // namespace tessarune::framework::detail
