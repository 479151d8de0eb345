// What POST /v2/run reads of its body, and the checks that need no session: the body's decoding,
// the run id a client may choose, whether a request only attaches, and the text a message carries.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "run/run.h"

namespace tessarune::api {

struct runAttachment {
  std::string name;
  std::string path;  // relative to the session workspace
};

// One AG-UI message: content is a text or a list of parts.
struct runMessage {
  std::string role;
  json::Json content;
};

struct runInput {
  std::string threadId;
  std::string runId;
  bool runIdMade = false;  // runId was not sent: the server made a new one
  std::string query;
  std::vector<runMessage> messages;
  std::vector<run::ApprovalDecision> resume;  // interruptId as sent, not yet checked
  std::vector<runAttachment> attachments;
};

// The body as a runInput; the error says why it does not decode.
Result<runInput> decodeRunInput(std::string_view body);

// 1 to 128 characters of letters, digits and ".", "_", ":", "-": run ids travel into file rows and
// log prefixes, so nothing else is taken from a client.
bool validRunID(std::string_view id);

// A new run under an id the session's run ledger already has.
extern const Error ErrRunIDUsed;  // "runId is already used in this session"

// A run id, no query, no messages, decisions or attachments.
bool isAttachRequest(const runInput& in);

// The text of the last user message that has one.
std::string lastUserText(const std::vector<runMessage>& messages);

}  // namespace tessarune::api
