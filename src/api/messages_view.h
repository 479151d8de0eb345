// Stored transcript messages as the AG-UI messages of the messages route: the id, role, content,
// name, tool calls and metadata of each, and whether it is shown at all. Pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "base/json.h"
#include "framework/message.h"

namespace tessarune::api {

// The AG-UI message of the stored message at position (counted from 0 in the whole transcript);
// none for no message or one with nothing to show.
std::optional<json::Ordered> toAgUiMessage(const framework::MessagePtr& m, size_t position);

// The stored message id when it has one, else stableID.
std::string messageIDOf(const framework::MessagePtr& m, size_t position);

// "msg-" and the FNV-1a 64 hash of role, text, answered call id and position, 16 hex digits. The
// position keeps equal messages apart.
std::string stableID(const framework::MessagePtr& m, size_t position);

// The named tool calls as AG-UI tool calls (id, type "function", function {name, arguments}); a
// call without id gets one made from the message's text. An empty list when none is named.
json::Ordered convertToolCalls(const framework::MessagePtr& m);

}  // namespace tessarune::api
