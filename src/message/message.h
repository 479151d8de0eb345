// The system's own data on conversation messages: the extra keys that say who produced a message
// and when, the attachments of a user message, the compaction marker of a summary, and the rules
// for pulling texts, tool calls and tool results out of messages and agent output.
//
// This is the only code that reads or writes the tessarune_* extra keys. A key once set is never
// overwritten. Nothing here fails loudly: a missing message, map or key, a value of another kind,
// undecodable base64 or JSON and unparsable times read as "not found" or zero values.
// Stamp a message only while no other thread reads it (before it is stored or published).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "framework/message.h"

namespace tessarune::message {

namespace fw = framework;

inline constexpr std::string_view KeyAgent = "tessarune_agent";
inline constexpr std::string_view KeyTS = "tessarune_ts";
inline constexpr std::string_view KeySubagent = "tessarune_subagent";
inline constexpr std::string_view KeyReasoningMs = "tessarune_reasoning_ms";
inline constexpr std::string_view KeyModel = "tessarune_model";
inline constexpr std::string_view KeyThinking = "tessarune_thinking";
inline constexpr std::string_view KeyMessageID = "tessarune_message_id";
inline constexpr std::string_view KeyAttachments = "tessarune_attachments";
inline constexpr std::string_view KeyCompaction = "tessarune_compaction";
inline constexpr std::string_view KeyToolError = "tessarune_tool_error";

// --- Records --------------------------------------------------------------------------------------

// A file attached to a user message.
struct Attachment {
  std::string Name;  // display name
  std::string Path;  // in the session workspace
  int64_t Size = 0;  // bytes
  std::string MIME;
  friend bool operator==(const Attachment&, const Attachment&) = default;
};

// The marker on a summary message that replaced earlier messages.
struct Compaction {
  int64_t Superseded = 0;   // transcript messages that existed when the summary was made
  int64_t SavedTokens = 0;  // estimated
  Time At;
  friend bool operator==(const Compaction&, const Compaction&) = default;
};

// A tool call in the system's own shape.
struct ToolCall {
  std::string ID;
  std::string Name;
  std::string Args;  // JSON text
  int Index = 0;     // 0 when the framework gives none
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

// One tool result found in agent output.
struct ToolResult {
  std::string ID;  // the tool-call id
  std::string Name;
  std::string Content;
  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};

// Who produced a message and when; zero values mean "not set".
struct Provenance {
  std::string Agent;
  Time TS;
  bool Subagent = false;
  int64_t ReasoningMs = 0;
  std::string Model;     // provider name, "/", model id
  std::string Thinking;  // the reasoning tier the model was called with

  // Writes each field that is set and whose key is absent: agent if non-empty, time if not zero
  // (in UTC, nine fraction digits), sub-agent if true, reasoning time if above 0, model and
  // thinking tier if non-empty. A missing message is left alone.
  void Stamp(const fw::MessagePtr& m) const;
  // The time in UTC with exactly nine fraction digits and "Z"; empty for the zero time.
  std::string TSString() const;
  friend bool operator==(const Provenance&, const Provenance&) = default;
};

json::Ordered to_json(const Attachment& a);
Result<void> read_json(const json::Ordered& v, Attachment& a);

// --- Constructors ---------------------------------------------------------------------------------

fw::MessagePtr NewUser(std::string content);
fw::MessagePtr NewToolResult(std::string tool_call_id, std::string tool_name, std::string content);
// One framework call per ToolCall with its id, name, arguments and index; type and extras empty.
fw::MessagePtr NewAssistant(std::string content, std::span<const ToolCall> calls);

// --- Stamps: each keeps a key already present and ignores a missing message -----------------------

void StampAgent(const fw::MessagePtr& m, std::string agent);
void StampTS(const fw::MessagePtr& m, const Time& ts);
void StampSubagent(const fw::MessagePtr& m);
void StampReasoningMs(const fw::MessagePtr& m, int64_t ms);
void StampModel(const fw::MessagePtr& m, std::string model_ref, std::string thinking);
void StampNow(const fw::MessagePtr& m);
// Only a non-empty id.
void StampMessageID(const fw::MessagePtr& m, std::string id);
// Only a non-empty list, stored as the base64 of its JSON text (the form it has once saved).
void StampAttachments(const fw::MessagePtr& m, std::span<const Attachment> attachments);
void StampCompaction(const fw::MessagePtr& m, const Compaction& c);
// The failure text of a failed tool call, an empty one too.
void StampToolError(const fw::MessagePtr& m, std::string text);

// --- Readers --------------------------------------------------------------------------------------

// Found when the time key is present (parsed or not) or any other field reads as set.
std::optional<Provenance> Read(const fw::MessagePtr& m);
// Only a text in the nine-digit form.
std::optional<Time> MessageTS(const fw::MessagePtr& m);
std::string MessageAgent(const fw::MessagePtr& m);
bool IsSubagent(const fw::MessagePtr& m);
int64_t ReasoningMs(const fw::MessagePtr& m);
std::string ModelRef(const fw::MessagePtr& m);
std::string ThinkingTier(const fw::MessagePtr& m);
std::string MessageID(const fw::MessagePtr& m);
// A list of JSON objects (read leniently), or base64 of the JSON of a list of attachments (read
// strictly, found only when non-empty).
std::optional<std::vector<Attachment>> ReadAttachments(const fw::MessagePtr& m);
bool HasAttachments(const fw::MessagePtr& m);
// Any JSON object under the key is a marker.
std::optional<Compaction> ReadCompaction(const fw::MessagePtr& m);
bool IsCompaction(const fw::MessagePtr& m);
// (true, text) for a text; (the flag, "") for a boolean; (false, "") otherwise.
std::pair<bool, std::string> ReadToolError(const fw::MessagePtr& m);
// The MIME type of a file name's lower-cased extension; "application/octet-stream" when unknown.
std::string MIMEOfExt(std::string_view name);

// --- Views and extraction -------------------------------------------------------------------------

// The tail from the last message carrying a compaction marker; the whole list when none does.
std::vector<fw::MessagePtr> EffectiveView(std::span<const fw::MessagePtr> messages);
// The content, else the non-empty "text" parts of the user and then the assistant parts, joined
// with "\n" (the older parts are not read).
std::string Text(const fw::MessagePtr& m);
// Text of a user message; empty for other roles.
std::string UserText(const fw::MessagePtr& m);
// The content, else the non-empty "text" assistant parts run together (chunks are fragments).
std::string AssistantText(const fw::MessagePtr& m);
std::string AssistantDeltaText(const fw::MessagePtr& chunk);
// The "reasoning" assistant parts (their reasoning text, else their text) run together, else the
// reasoning content.
std::string AssistantDeltaReasoning(const fw::MessagePtr& m);
// Content, reasoning, tool calls, older parts or assistant parts (not the user parts).
bool HasContent(const fw::MessagePtr& m);
std::vector<ToolCall> ToolCalls(const fw::MessagePtr& m);

bool VariantIsToolResult(const fw::MessageVariant* output);
struct DrainedToolResult {
  std::string Content;
  std::string ID;
  std::string Name;
  friend bool operator==(const DrainedToolResult&, const DrainedToolResult&) = default;
};
// A streamed output is read to its end or first error (the stream is not closed); the tool results'
// contents are joined, with the text of chunks that carry none; the first non-empty id and name.
DrainedToolResult DrainToolResult(const fw::MessageVariant* output);

// None: "no chunks to concat"; one: that very chunk; more: the framework's join.
Result<fw::MessagePtr> ConcatChunks(std::span<const fw::MessagePtr> chunks);

}  // namespace tessarune::message
