// The address of a run or a tool call: one segment per agent run ({agent name, "agent"}) and per
// tool call ({call id, "tool"}), from the root down. Nested runs extend their caller's address, so
// an address names one call among parallel calls and nested agents.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"

namespace tessarune::framework {

struct AddressSegment {
  std::string id;
  std::string type;  // "agent" | "tool"
  friend bool operator==(const AddressSegment&, const AddressSegment&) = default;
};

using Address = std::vector<AddressSegment>;

// The address the context's run or call is at; empty outside any run.
Address address_of(const Context& ctx);
Context with_address_segment(const Context& ctx, AddressSegment segment);

}  // namespace tessarune::framework
