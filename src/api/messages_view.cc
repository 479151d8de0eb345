/*
 * Turns one stored transcript message into the JSON object a client displays, or into nothing.
 * toAgUiMessage drives it: the id goes in first, putBody picks role and content, name and metadata
 * follow, and hasNothingToShow decides last whether the result is worth sending. That check reads
 * the finished object, so it must stay after the steps that add keys to it. No state is kept
 * between calls.
 */
#include "api/messages_view.h"

#include <cstdint>

#include <fmt/format.h>

#include "api/errors.h"
#include "base/json_record.h"
#include "base/text.h"
#include "message/message.h"

namespace tessarune::api {

namespace fw = framework;

namespace {

// The standard 64-bit FNV offset basis and prime. Changing either changes the ids stableID makes.
constexpr uint64_t kFnvOffset = 14695981039346656037ULL;
constexpr uint64_t kFnvPrime = 1099511628211ULL;

// Folds bytes into the running hash h, so consecutive calls hash the concatenation of their
// inputs. The xor comes before the multiplication, as FNV-1a requires; the product wraps modulo
// 2^64.
void fnv(uint64_t& h, std::string_view bytes) {
  for (const unsigned char b : bytes) {
    h ^= b;
    h *= kFnvPrime;
  }
}

bool isAsciiAlnum(char32_t r) {
  return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
}

// "call-" and the letters and digits among the text's first eight code points.
std::string fallbackCallID(const fw::MessagePtr& m) {
  const std::string text = message::Text(m);
  std::string id = "call-";
  const size_t bare = id.size();
  size_t pos = 0;
  // n counts the code points read, not those kept: "Hi, you all" is read up to the second space
  // and gives "call-Hiyou".
  for (int n = 0; n < 8 && pos < text.size(); ++n) {
    const text::Decoded d = text::decode_rune(text, pos);
    // The cast is lossless because only ASCII passes the test.
    if (isAsciiAlnum(d.rune)) id += static_cast<char>(d.rune);
    pos += d.size;
  }
  // Empty text, or eight code points without an ASCII letter or digit, gives "call-unknown".
  if (id.size() == bare) id += "unknown";
  return id;
}

// Role, content and what goes with the role.
void putBody(json::Ordered& out, const fw::MessagePtr& m) {
  // Each branch must set content to a string, since hasNothingToShow reads it as one. An empty
  // role counts as assistant; an unknown role is also shown as assistant, but without tool calls.
  if (m->role == fw::kRoleUser) {
    out["role"] = "user";
    out["content"] = message::UserText(m);
  } else if (m->role == fw::kRoleAssistant || m->role.empty()) {
    out["role"] = "assistant";
    out["content"] = message::AssistantText(m);
    json::put_nonempty(out, "toolCalls", convertToolCalls(m));
  } else if (m->role == fw::kRoleTool) {
    out["role"] = "tool";
    out["content"] = message::Text(m);
    json::put_nonempty(out, "toolCallId", m->tool_call_id);
  } else if (m->role == fw::kRoleSystem) {
    out["role"] = "developer";
    out["content"] = m->content;
  } else {
    out["role"] = "assistant";
    out["content"] = message::Text(m);
  }
}

json::Ordered metadataOf(const fw::MessagePtr& m, const std::optional<message::Provenance>& prov) {
  json::Ordered meta = json::Ordered::object();
  if (prov) json::put_nonempty(meta, "createdAt", prov->TSString());
  const std::string reasoning = message::AssistantDeltaReasoning(m);
  if (!reasoning.empty()) {
    meta["reasoning"] = reasoning;
    // A reasoning time is reported only next to the reasoning it belongs to.
    if (prov && prov->ReasoningMs > 0) meta["reasoningMs"] = prov->ReasoningMs;
  }
  if (prov) {
    json::put_nonempty(meta, "model", prov->Model);
    json::put_nonempty(meta, "thinking", prov->Thinking);
  }
  if (const auto c = message::ReadCompaction(m)) {
    meta["compaction"] = json::Ordered{
        {"superseded", c->Superseded}, {"savedTokens", c->SavedTokens}, {"at", timeText(c->At)}};
  }
  if (const auto atts = message::ReadAttachments(m); atts && !atts->empty()) {
    json::Ordered list = json::Ordered::array();
    for (const message::Attachment& a : *atts) list.push_back(message::to_json(a));
    meta["attachments"] = std::move(list);
  }
  // Tests the flag, not the text, so an error with empty text still sets the key.
  if (const auto [shown, text] = message::ReadToolError(m); shown) meta["toolError"] = text;
  // A nested run's message (a sub-agent, a skill fork): its name may be the root agent's own.
  if (prov && prov->Subagent) meta["subagent"] = true;
  return meta;
}

// Metadata counts only if it holds reasoning, a compaction or attachments: an assistant message
// with empty content and just a model and createdAt is dropped.
bool hasNothingToShow(const json::Ordered& out) {
  if (!out["content"].get_ref<const std::string&>().empty()) return false;
  if (out.contains("toolCalls") || out.contains("toolCallId")) return false;
  if (!out.contains("metadata")) return true;
  const json::Ordered& meta = out["metadata"];
  return !meta.contains("reasoning") && !meta.contains("compaction") && !meta.contains("attachments");
}

}  // namespace

std::string stableID(const fw::MessagePtr& m, size_t position) {
  uint64_t h = kFnvOffset;
  // The explicit length is needed: built from the bare literal, the view would end at the zero and
  // be empty.
  const std::string_view zero("\0", 1);
  fnv(h, m->role);
  // The zero bytes mark field borders; without them text "ab" with call id "c" would hash like "a"
  // with "bc".
  fnv(h, zero);
  fnv(h, message::Text(m));
  fnv(h, zero);
  fnv(h, m->tool_call_id);
  fnv(h, zero);
  fnv(h, std::to_string(position));
  return fmt::format("msg-{:016x}", h);
}

std::string messageIDOf(const fw::MessagePtr& m, size_t position) {
  std::string id = message::MessageID(m);
  return id.empty() ? stableID(m, position) : id;
}

json::Ordered convertToolCalls(const fw::MessagePtr& m) {
  json::Ordered calls = json::Ordered::array();
  std::optional<std::string> fallback;
  for (const message::ToolCall& call : message::ToolCalls(m)) {
    if (call.Name.empty()) continue;
    std::string id = call.ID;
    if (id.empty()) {
      // Made on first need, so the text is not decoded when the named calls carry their own ids.
      if (!fallback) fallback = fallbackCallID(m);
      id = *fallback;
    }
    calls.push_back(
        json::Ordered{{"id", std::move(id)},
                      {"type", "function"},
                      {"function", json::Ordered{{"name", call.Name}, {"arguments", call.Args}}}});
  }
  return calls;
}

std::optional<json::Ordered> toAgUiMessage(const fw::MessagePtr& m, size_t position) {
  if (!m) return std::nullopt;
  json::Ordered out{{"id", messageIDOf(m, position)}};
  putBody(out, m);
  const std::optional<message::Provenance> prov = message::Read(m);
  if (prov) json::put_nonempty(out, "name", prov->Agent);
  json::put_nonempty(out, "metadata", metadataOf(m, prov));
  if (hasNothingToShow(out)) return std::nullopt;
  return out;
}

}  // namespace tessarune::api
