// Prints, one JSON object a line, the AG-UI messages the messages view makes of a transcript that
// holds every kind of stored message; check.mjs validates them against the protocol's schema.
#include <cstdio>
#include <vector>

#include "api/messages_view.h"
#include "message/message.h"

namespace tessarune::api {
namespace {

namespace fw = framework;

// Builds one message for each shape the view has to handle, in the order a conversation could hold
// them; a new kind of stored message needs a sample here to be checked against the schema.
std::vector<fw::MessagePtr> transcript() {
  const Time at = Time::now();
  auto user = message::NewUser("look at this");
  message::StampMessageID(user, "m-user");
  message::StampTS(user, at);
  const message::Attachment atts[] = {
      {.Name = "a.png", .Path = "uploads/a.png", .Size = 12, .MIME = "image/png"}};
  message::StampAttachments(user, atts);

  // The second call has no ID and an empty argument object, so the view is also tried on a call
  // that lacks one.
  const message::ToolCall calls[] = {{.ID = "call-1", .Name = "execute", .Args = R"({"command":"ls"})"},
                                     {.Name = "read_file", .Args = "{}"}};
  auto assistant = message::NewAssistant("Let me see.", calls);
  message::Provenance{.Agent = "main", .TS = at, .ReasoningMs = 800, .Model = "acme/chat", .Thinking = "high"}
      .Stamp(assistant);
  assistant->reasoning_content = "The user wants a listing.";

  auto tool = message::NewToolResult("call-1", "execute", "a.png");
  message::StampAgent(tool, "main");
  auto failed = message::NewToolResult("call-2", "read_file", "no such file");
  message::StampToolError(failed, "no such file");

  auto system = std::make_shared<fw::Message>();
  system->role = "system";
  system->content = "Be brief.";

  auto summary = message::NewAssistant("", {});
  message::StampCompaction(summary, {.Superseded = 6, .SavedTokens = 900, .At = at});

  // A role outside user, assistant, tool and system, to cover what the view does with one it has
  // no case for.
  auto other = std::make_shared<fw::Message>();
  other->role = "critic";
  other->content = "fine";
  return {user, assistant, tool, failed, system, summary, other};
}

}  // namespace
}  // namespace tessarune::api

int main() {
  const auto messages = tessarune::api::transcript();
  for (size_t i = 0; i < messages.size(); ++i) {
    // The view may give nothing for a message, and then no line is printed; i still counts it, as
    // it is the position in the transcript. dump() without an indent keeps each object on a single
    // line.
    if (const auto m = tessarune::api::toAgUiMessage(messages[i], i)) std::printf("%s\n", m->dump().c_str());
  }
  return 0;
}
