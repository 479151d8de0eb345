// The conversation message: one record for model input and output, stream chunks and transcript
// lines, with its JSON form and the joining of stream chunks into one message.
//
// Messages are shared as MessagePtr; a message handed to another component is read-only to the
// sender from then on. `extra` holds JSON values and is null until a key is first written.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"

namespace tessarune::framework {

inline constexpr std::string_view kRoleUser = "user";
inline constexpr std::string_view kRoleAssistant = "assistant";
inline constexpr std::string_view kRoleSystem = "system";
inline constexpr std::string_view kRoleTool = "tool";

// --- Multi-part content -----------------------------------------------------------------------------

// The media keys every image, audio, video and file part carries.
struct MediaPart {
  std::string url;
  std::string base64data;
  std::string file_id;
  std::string mime_type;
  json::Json extra;
  friend bool operator==(const MediaPart&, const MediaPart&) = default;
};

struct InputImage {
  MediaPart media;
  std::string detail;
  friend bool operator==(const InputImage&, const InputImage&) = default;
};

struct InputFile {
  MediaPart media;
  std::string name;
  friend bool operator==(const InputFile&, const InputFile&) = default;
};

// One part of user input ("text", "image_url", "audio_url", "video_url", "file_url", ...).
struct InputPart {
  std::string type;
  std::string text;
  std::optional<InputImage> image;
  std::optional<MediaPart> audio;
  std::optional<MediaPart> video;
  std::optional<InputFile> file;
  json::Json tool_search_result;  // opaque tool descriptions; null when absent
  json::Json extra;
  friend bool operator==(const InputPart&, const InputPart&) = default;
};

struct OutputReasoning {
  std::string text;
  std::string signature;
  friend bool operator==(const OutputReasoning&, const OutputReasoning&) = default;
};

// One part of model output ("text", "reasoning", "image_url", ...).
struct OutputPart {
  std::string type;
  std::string text;
  std::optional<MediaPart> image;
  std::optional<MediaPart> audio;
  std::optional<MediaPart> video;
  std::optional<OutputReasoning> reasoning;
  json::Json extra;
  friend bool operator==(const OutputPart&, const OutputPart&) = default;
};

// The older multi-part form, still read from stored transcripts.
struct LegacyImageURL {
  std::string url, uri, detail, mime_type;
  json::Json extra;
  friend bool operator==(const LegacyImageURL&, const LegacyImageURL&) = default;
};
struct LegacyMediaURL {  // audio and video
  std::string url, uri, mime_type;
  json::Json extra;
  friend bool operator==(const LegacyMediaURL&, const LegacyMediaURL&) = default;
};
struct LegacyFileURL {
  std::string url, uri, mime_type, name;
  json::Json extra;
  friend bool operator==(const LegacyFileURL&, const LegacyFileURL&) = default;
};
struct LegacyPart {
  std::string type;
  std::string text;
  std::optional<LegacyImageURL> image_url;
  std::optional<LegacyMediaURL> audio_url;
  std::optional<LegacyMediaURL> video_url;
  std::optional<LegacyFileURL> file_url;
  friend bool operator==(const LegacyPart&, const LegacyPart&) = default;
};

// --- Tool calls and response meta -----------------------------------------------------------------

struct FunctionCall {
  std::string name;
  std::string arguments;  // JSON text, possibly a fragment in a stream chunk
  friend bool operator==(const FunctionCall&, const FunctionCall&) = default;
};

struct ToolCall {
  std::optional<int> index;  // the call's slot in a streamed answer; written when present, 0 included
  std::string id;
  std::string type;  // "function"
  FunctionCall function;
  json::Json extra;
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

struct PromptTokenDetails {
  int64_t cached_tokens = 0;
  int64_t cache_write_tokens = 0;
  friend bool operator==(const PromptTokenDetails&, const PromptTokenDetails&) = default;
};

struct CompletionTokenDetails {
  int64_t reasoning_tokens = 0;
  friend bool operator==(const CompletionTokenDetails&, const CompletionTokenDetails&) = default;
};

struct TokenUsage {
  int64_t prompt_tokens = 0;
  PromptTokenDetails prompt_token_details;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;
  CompletionTokenDetails completion_token_details;
  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

struct TopLogProb {
  std::string token;
  double logprob = 0;
  std::vector<int64_t> bytes;
  friend bool operator==(const TopLogProb&, const TopLogProb&) = default;
};

struct LogProb {
  std::string token;
  double logprob = 0;
  std::vector<int64_t> bytes;
  std::vector<TopLogProb> top_logprobs;
  friend bool operator==(const LogProb&, const LogProb&) = default;
};

struct LogProbs {
  std::vector<LogProb> content;
  friend bool operator==(const LogProbs&, const LogProbs&) = default;
};

struct ResponseMeta {
  std::string finish_reason;
  std::optional<TokenUsage> usage;
  std::optional<LogProbs> logprobs;
  friend bool operator==(const ResponseMeta&, const ResponseMeta&) = default;
};

// --- The message ----------------------------------------------------------------------------------

struct Message {
  std::string role;  // kRoleUser, kRoleAssistant, kRoleSystem, kRoleTool
  std::string content;
  std::vector<LegacyPart> multi_content;
  std::vector<InputPart> user_input_multi_content;
  std::vector<OutputPart> assistant_output_multi_content;
  std::string name;
  std::vector<ToolCall> tool_calls;
  std::string tool_call_id;  // of a tool message: the call it answers
  std::string tool_name;     // of a tool message
  std::optional<ResponseMeta> response_meta;
  std::string reasoning_content;
  json::Json extra;  // an object once written; only the message package writes tessarune_* keys
  friend bool operator==(const Message&, const Message&) = default;
};

using MessagePtr = std::shared_ptr<Message>;
using MessageStream = StreamReader<MessagePtr>;

// An agent's output: a whole message, or a stream of chunks that ends with its end or one error.
struct MessageVariant {
  bool is_streaming = false;
  MessagePtr message;
  std::shared_ptr<MessageStream> stream;
  std::string role;
};

// --- JSON -----------------------------------------------------------------------------------------

// The JSON form: declared key order; role and content always, the rest only when not empty.
json::Ordered to_json(const Message& m);
// Reads a message from its JSON form into a fresh record; unknown keys are ignored, a known key
// of the wrong kind fails.
Result<Message> message_from_json(const json::Json& v);

// One compact line (no line feed); "<", ">" and "&" escaped; invalid UTF-8 replaced.
std::string encode_message(const Message& m);
Result<MessagePtr> decode_message(std::string_view text);

// --- Chunks ---------------------------------------------------------------------------------------

// Joins the chunks of one streamed answer into a fresh message: the first role (chunks with two
// different roles fail), texts and reasoning concatenated, tool calls grouped by index (an absent
// index is 0) in order of first appearance with their arguments concatenated, the first non-empty
// name and ids, the last finish reason and usage, parts and logprobs appended, extras merged
// without overwriting a key already taken. A missing chunk or an empty list fails.
Result<MessagePtr> concat_chunks(std::span<const MessagePtr> chunks);

}  // namespace tessarune::framework
