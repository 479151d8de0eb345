// Texts, tool calls and tool results pulled out of messages, chunks and agent output.
#include "base/path.h"
#include "base/text.h"
#include "message/message.h"

namespace tessarune::message {
namespace {

// The non-empty texts of the parts of type "text".
template <class Part>
void collect_texts(const std::vector<Part>& parts, std::vector<std::string>& out) {
  // A template because user input and assistant output use different part types; both need just a
  // type and a text.
  for (const Part& p : parts) {
    if (p.type == "text" && !p.text.empty()) out.push_back(p.text);
  }
}

std::string message_text(const fw::MessagePtr& m) {
  if (!m) return "";
  // Content wins outright: when it is set, the parts are not looked at, so a text present in both
  // places is not doubled.
  if (!m->content.empty()) return m->content;
  std::vector<std::string> texts;
  collect_texts(m->user_input_multi_content, texts);
  collect_texts(m->assistant_output_multi_content, texts);
  return text::join(texts, "\n");
}

std::string message_assistant_text(const fw::MessagePtr& m) {
  if (!m) return "";
  if (!m->content.empty()) return m->content;
  std::vector<std::string> texts;
  collect_texts(m->assistant_output_multi_content, texts);
  return text::join(texts, "");
}

// Either sign is enough, the tool role or a tool-call id, so a chunk that carries the id without
// the role still counts. The name alone does not.
std::optional<ToolResult> tool_result(const fw::MessagePtr& m) {
  if (!m || (m->role != fw::kRoleTool && m->tool_call_id.empty())) return std::nullopt;
  return ToolResult{.ID = m->tool_call_id, .Name = m->tool_name, .Content = message_text(m)};
}

// Streamed chunks may repeat the id and name or leave them empty; the first real value stays and
// later ones are ignored.
void keep_first(std::string& into, const std::string& value) {
  if (into.empty()) into = value;
}

}  // namespace

fw::MessagePtr NewUser(std::string content) {
  return std::make_shared<fw::Message>(
      fw::Message{.role = std::string(fw::kRoleUser), .content = std::move(content)});
}

fw::MessagePtr NewToolResult(std::string tool_call_id, std::string tool_name, std::string content) {
  return std::make_shared<fw::Message>(fw::Message{.role = std::string(fw::kRoleTool),
                                                   .content = std::move(content),
                                                   .tool_call_id = std::move(tool_call_id),
                                                   .tool_name = std::move(tool_name)});
}

fw::MessagePtr NewAssistant(std::string content, std::span<const ToolCall> calls) {
  auto m = std::make_shared<fw::Message>(
      fw::Message{.role = std::string(fw::kRoleAssistant), .content = std::move(content)});
  // ToolCalls reads these same four fields back, so a call survives the round trip, including its
  // index.
  for (const ToolCall& c : calls) {
    m->tool_calls.push_back(fw::ToolCall{.index = c.Index, .id = c.ID, .function = {c.Name, c.Args}});
  }
  return m;
}

std::vector<fw::MessagePtr> EffectiveView(std::span<const fw::MessagePtr> messages) {
  size_t start = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    // Keeps going after a hit so that the last marker wins: with markers at 3 and 7 among ten
    // messages, the view is 7 to 9. The marked message stays in, because it holds the summary.
    // With no marker, start remains 0.
    if (IsCompaction(messages[i])) start = i;
  }
  // The pointers are copied, not the messages, so a change made through the view shows in the
  // original list.
  return {messages.begin() + static_cast<std::ptrdiff_t>(start), messages.end()};
}

std::string Text(const fw::MessagePtr& m) {
  return message_text(m);
}

std::string UserText(const fw::MessagePtr& m) {
  if (!m || m->role != fw::kRoleUser) return "";
  return message_text(m);
}

std::string AssistantText(const fw::MessagePtr& m) {
  return message_assistant_text(m);
}
std::string AssistantDeltaText(const fw::MessagePtr& chunk) {
  return message_assistant_text(chunk);
}

std::string AssistantDeltaReasoning(const fw::MessagePtr& m) {
  if (!m) return "";
  std::string out;
  for (const fw::OutputPart& p : m->assistant_output_multi_content) {
    if (p.type != "reasoning") continue;
    // Chosen part by part: one part may give its reasoning text and the next its plain text, and
    // both are appended in order.
    if (p.reasoning && !p.reasoning->text.empty()) {
      out += p.reasoning->text;
    } else {
      out += p.text;
    }
  }
  // The separate field is used only when the parts gave nothing, so reasoning present in both
  // places is not repeated.
  return out.empty() ? m->reasoning_content : out;
}

bool HasContent(const fw::MessagePtr& m) {
  return m && (!m->content.empty() || !m->reasoning_content.empty() || !m->tool_calls.empty() ||
               !m->multi_content.empty() || !m->assistant_output_multi_content.empty());
}

std::vector<ToolCall> ToolCalls(const fw::MessagePtr& m) {
  std::vector<ToolCall> out;
  if (!m) return out;
  for (const fw::ToolCall& c : m->tool_calls) {
    // A call without an index gets 0, the same as a true index of 0; callers cannot tell the two
    // apart.
    out.push_back(ToolCall{
        .ID = c.id, .Name = c.function.name, .Args = c.function.arguments, .Index = c.index.value_or(0)});
  }
  return out;
}

bool VariantIsToolResult(const fw::MessageVariant* output) {
  if (output == nullptr) return false;
  // The variant's own role settles it without reading the stream, which matters because reading
  // would use up the chunks.
  if (output->role == fw::kRoleTool) return true;
  return tool_result(output->message).has_value();
}

DrainedToolResult DrainToolResult(const fw::MessageVariant* output) {
  DrainedToolResult out;
  if (output == nullptr) return out;
  // A variant flagged as streaming but without a stream falls through to its message below.
  if (output->is_streaming && output->stream) {
    while (true) {
      auto item = output->stream->recv();
      // recv gives a result around an optional: a failed result is an error, an empty optional the
      // end. Both stop the loop quietly, and the text gathered so far is returned.
      if (!item || !*item) break;  // an error or the end
      const fw::MessagePtr& chunk = **item;
      // Both kinds of chunk add to one text in arrival order: "ab" with id "c1", then "cd" with
      // neither id nor tool role, gives Content "abcd" and ID "c1".
      if (auto r = tool_result(chunk)) {
        out.Content += r->Content;
        keep_first(out.ID, r->ID);
        keep_first(out.Name, r->Name);
      } else {
        out.Content += message_text(chunk);
      }
    }
    return out;
  }
  if (!output->message) return out;
  if (auto r = tool_result(output->message)) return {r->Content, r->ID, r->Name};
  out.Content = message_text(output->message);
  return out;
}

Result<fw::MessagePtr> ConcatChunks(std::span<const fw::MessagePtr> chunks) {
  if (chunks.empty()) return failf("no chunks to concat");
  // The caller shares this message with the chunk list, so stamping the result also stamps the
  // chunk.
  if (chunks.size() == 1) return chunks[0];
  return fw::concat_chunks(chunks);
}

std::string MIMEOfExt(std::string_view name) {
  // The table keys are lower-case and include the dot, and new ones must be too: "Notes.MD"
  // becomes ".md" and matches text/markdown.
  const std::string ext = text::to_lower(path::ext(name));
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".md", "text/markdown"},      {".markdown", "text/markdown"}, {".txt", "text/plain"},
      {".csv", "text/csv"},          {".htm", "text/html"},          {".html", "text/html"},
      {".json", "application/json"}, {".xml", "application/xml"},    {".yml", "application/yaml"},
      {".yaml", "application/yaml"}, {".pdf", "application/pdf"},    {".zip", "application/zip"},
      {".gz", "application/gzip"},   {".tar", "application/gzip"},   {".png", "image/png"},
      {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},        {".gif", "image/gif"},
      {".webp", "image/webp"},
  };
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return std::string(type);
  }
  return "application/octet-stream";
}

}  // namespace tessarune::message
