// Joining the chunks of a streamed answer. The per-index rule for tool-call arguments is what the
// call guard and the event deriver rely on: a call's argument fragments arrive under one index,
// interleaved with other calls' fragments.
#include <map>

#include "base/text.h"
#include "framework/message.h"

namespace tessarune::framework {
namespace {

void keep_first(std::string& into, const std::string& value) {
  if (into.empty()) into = value;
}

// Adds the keys of from that into lacks; a key already present keeps its value.
void merge_extra(json::Json& into, const json::Json& from) {
  if (!from.is_object() || from.empty()) return;
  if (!into.is_object()) into = json::Json::object();
  for (auto it = from.begin(); it != from.end(); ++it) {
    if (!into.contains(it.key())) into[it.key()] = it.value();
  }
}

template <class T>
void append(std::vector<T>& into, const std::vector<T>& from) {
  into.insert(into.end(), from.begin(), from.end());
}

void merge_tool_call(ToolCall& into, const ToolCall& from) {
  if (!into.index) into.index = from.index;
  keep_first(into.id, from.id);
  keep_first(into.type, from.type);
  keep_first(into.function.name, from.function.name);
  into.function.arguments += from.function.arguments;
  merge_extra(into.extra, from.extra);
}

void merge_response_meta(std::optional<ResponseMeta>& into, const ResponseMeta& from) {
  if (!into) into.emplace();
  if (!from.finish_reason.empty()) into->finish_reason = from.finish_reason;
  if (from.usage) into->usage = from.usage;
  if (from.logprobs) {
    if (!into->logprobs) into->logprobs.emplace();
    append(into->logprobs->content, from.logprobs->content);
  }
}

}  // namespace

Result<MessagePtr> concat_chunks(std::span<const MessagePtr> chunks) {
  if (chunks.empty()) return failf("concat_chunks: no chunks");
  auto out = std::make_shared<Message>();
  std::map<int, size_t> call_at;  // index -> position in out->tool_calls
  for (size_t i = 0; i < chunks.size(); ++i) {
    const MessagePtr& c = chunks[i];
    if (!c) return failf("concat_chunks: chunk {} is missing", i);
    if (!c->role.empty()) {
      if (out->role.empty()) {
        out->role = c->role;
      } else if (out->role != c->role) {
        return failf("concat_chunks: chunks of different roles: {} and {}", text::quote(out->role),
                     text::quote(c->role));
      }
    }
    out->content += c->content;
    out->reasoning_content += c->reasoning_content;
    keep_first(out->name, c->name);
    keep_first(out->tool_call_id, c->tool_call_id);
    keep_first(out->tool_name, c->tool_name);
    append(out->multi_content, c->multi_content);
    append(out->user_input_multi_content, c->user_input_multi_content);
    append(out->assistant_output_multi_content, c->assistant_output_multi_content);
    for (const ToolCall& call : c->tool_calls) {
      const int index = call.index.value_or(0);
      auto [it, fresh] = call_at.try_emplace(index, out->tool_calls.size());
      if (fresh) {
        out->tool_calls.push_back(call);
      } else {
        merge_tool_call(out->tool_calls[it->second], call);
      }
    }
    if (c->response_meta) merge_response_meta(out->response_meta, *c->response_meta);
    merge_extra(out->extra, c->extra);
  }
  return out;
}

}  // namespace tessarune::framework
