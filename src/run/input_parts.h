// Internal: the parts of buildInput that live in files of their own, the attachments and the
// history.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "framework/message.h"

namespace tessarune::run::detail {

struct Assembled {
  std::string note;               // for the context block; "" when every file could be used
  framework::MessagePtr message;  // the message to send: the user's own, or a copy
};
// The user message with its attachments read from the workspace.
Assembled assembleAttachments(const framework::MessagePtr& user, std::string_view workspace);
// An earlier user message with the mentions of its readable attachments, or the message itself.
framework::MessagePtr withHistoryAttachmentPaths(const framework::MessagePtr& m, std::string_view workspace);

// The history itself when it is well formed; else its repair: tool results that answer no pending
// call are dropped, and every call left without a result gets a synthesized one before the next
// message that is not a tool result, and at the end. Missing messages are dropped.
std::vector<framework::MessagePtr> normalizeHistory(std::vector<framework::MessagePtr> history);

}  // namespace tessarune::run::detail
