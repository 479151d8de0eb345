/*
 * Translates between the framework's messages and the chat-completions JSON, and makes the plain
 * call. create checks the configuration once, and with_tools copies it into a new client with its
 * own tools. generate has request_body build the text from the wire forms, posts it, and turns the
 * first choice of the answer into a message. The readers of the answer take a missing or wrongly
 * typed field as empty or zero, so only a broken outer shape or a reported error fails the call.
 */
#include "openai/chat.h"

#include "base/json.h"
#include "base/text.h"
#include "httpclient/url.h"

namespace tessarune::openai {
namespace {

using framework::Message;
using framework::MessagePtr;
using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// A 32-bit option in its shortest decimal form: 0.2f goes out as 0.2, not 0.20000000298023224.
Json short_float(float f) {
  // Parsing the short text gives the double nearest to 0.2, which is written as 0.2 again; text
  // that is not JSON becomes null.
  return json::parse(text::format_float32(f)).value_or(Json());
}

// A URL wins over inline data. Type image/png with data AAAA gives "data:image/png;base64,AAAA";
// with neither the result is empty.
std::string media_url(const framework::MediaPart& m) {
  if (!m.url.empty()) return m.url;
  if (!m.base64data.empty()) return "data:" + m.mime_type + ";base64," + m.base64data;
  return "";
}

// An image is taken before a file, and a part with neither goes out as text, even when that text
// is empty.
Ordered input_part(const framework::InputPart& p) {
  if (p.image) {
    Ordered image = {{"url", media_url(p.image->media)}};
    if (!p.image->detail.empty()) image["detail"] = p.image->detail;
    return {{"type", "image_url"}, {"image_url", std::move(image)}};
  }
  if (p.file) {
    Ordered file = Ordered::object();
    if (!p.file->media.file_id.empty()) file["file_id"] = p.file->media.file_id;
    if (!p.file->name.empty()) file["filename"] = p.file->name;
    if (const std::string url = media_url(p.file->media); !url.empty()) file["file_data"] = url;
    return {{"type", "file"}, {"file", std::move(file)}};
  }
  return {{"type", "text"}, {"text", p.text}};
}

Ordered legacy_part(const framework::LegacyPart& p) {
  if (p.image_url) {
    Ordered image = {{"url", p.image_url->url}};
    if (!p.image_url->detail.empty()) image["detail"] = p.image_url->detail;
    return {{"type", "image_url"}, {"image_url", std::move(image)}};
  }
  return {{"type", "text"}, {"text", p.text}};
}

// Content as a part list when the message has parts (its plain text leading), else as text.
Ordered wire_content(const Message& m) {
  Ordered parts = Ordered::array();
  if (!m.content.empty()) parts.push_back({{"type", "text"}, {"text", m.content}});
  for (const auto& p : m.multi_content) parts.push_back(legacy_part(p));
  for (const auto& p : m.user_input_multi_content) parts.push_back(input_part(p));
  for (const auto& p : m.assistant_output_multi_content) {
    // Assistant parts of other types are left out of the request.
    if (p.type == "text") parts.push_back({{"type", "text"}, {"text", p.text}});
  }
  // Judged by the message's own lists, because parts also holds the plain text. A message whose
  // only parts were left out above, with no plain text, therefore goes out as an empty array.
  const bool has_parts = !m.multi_content.empty() || !m.user_input_multi_content.empty() ||
                         !m.assistant_output_multi_content.empty();
  return has_parts ? parts : Ordered(m.content);
}

framework::TokenUsage usage_of(const Json& u) {
  framework::TokenUsage t;
  // Counts that are missing or not JSON integers read as 0, so 12.0 does too.
  const auto num = [](const Json& v, const char* k) -> int64_t {
    const auto it = v.find(k);
    return it != v.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
  };
  t.prompt_tokens = num(u, "prompt_tokens");
  t.completion_tokens = num(u, "completion_tokens");
  t.total_tokens = num(u, "total_tokens");
  if (const auto d = u.find("prompt_tokens_details"); d != u.end() && d->is_object()) {
    t.prompt_token_details.cached_tokens = num(*d, "cached_tokens");
  }
  if (const auto d = u.find("completion_tokens_details"); d != u.end() && d->is_object()) {
    t.completion_token_details.reasoning_tokens = num(*d, "reasoning_tokens");
  }
  return t;
}

// A null value reads as empty, as with the content of an answer that only calls tools.
std::string text_of(const Json& v, const char* key) {
  const auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

namespace detail {

Ordered wire_message(const Message& m) {
  Ordered out = {{"role", m.role}};
  Ordered content = wire_content(m);
  // An assistant turn that only calls tools goes out without content, which every endpoint accepts.
  if (!(m.tool_calls.size() > 0 && content.is_string() && content.get<std::string>().empty())) {
    out["content"] = std::move(content);
  }
  if (!m.name.empty()) out["name"] = m.name;
  if (!m.tool_calls.empty()) {
    Ordered calls = Ordered::array();
    for (const auto& c : m.tool_calls) {
      calls.push_back({{"id", c.id},
                       {"type", c.type.empty() ? "function" : c.type},
                       {"function", {{"name", c.function.name}, {"arguments", c.function.arguments}}}});
    }
    out["tool_calls"] = std::move(calls);
  }
  if (!m.tool_call_id.empty()) out["tool_call_id"] = m.tool_call_id;
  if (!m.reasoning_content.empty()) out["reasoning_content"] = m.reasoning_content;
  return out;
}

Ordered wire_tool(const framework::ToolInfo& t) {
  // A tool without a schema is declared as an object with no properties, so "parameters" is always
  // present.
  Ordered params =
      t.params.is_null() ? Ordered{{"type", "object"}, {"properties", Ordered::object()}} : Ordered(t.params);
  return {{"type", "function"},
          {"function", {{"name", t.name}, {"description", t.desc}, {"parameters", std::move(params)}}}};
}

// Accepts null for each argument, so usage alone still makes a message. The role is set to
// assistant whatever the answer says, since a stream names it at most in some chunks.
MessagePtr message_of_choice(const Json& message, const Json& choice, const Json& usage) {
  auto m = std::make_shared<Message>();
  m->role = std::string(framework::kRoleAssistant);
  if (message.is_object()) {
    m->content = text_of(message, "content");
    m->reasoning_content = text_of(message, "reasoning_content");
    // Some endpoints send the reasoning under this other key; it is read only when the first gave
    // nothing.
    if (m->reasoning_content.empty()) m->reasoning_content = text_of(message, "reasoning");
    if (const auto calls = message.find("tool_calls"); calls != message.end() && calls->is_array()) {
      for (const auto& c : *calls) {
        if (!c.is_object()) continue;
        framework::ToolCall call;
        // In a stream the index tells which call a fragment of arguments belongs to, as later
        // fragments may lack an id.
        if (const auto i = c.find("index"); i != c.end() && i->is_number_integer())
          call.index = i->get<int>();
        call.id = text_of(c, "id");
        call.type = text_of(c, "type");
        if (const auto f = c.find("function"); f != c.end() && f->is_object()) {
          call.function.name = text_of(*f, "name");
          call.function.arguments = text_of(*f, "arguments");
        }
        m->tool_calls.push_back(std::move(call));
      }
    }
  }
  const std::string finish = choice.is_object() ? text_of(choice, "finish_reason") : std::string();
  // Without a finish reason or usage, response_meta stays unset, as for a delta in the middle of a
  // stream.
  if (!finish.empty() || usage.is_object()) {
    m->response_meta.emplace();
    m->response_meta->finish_reason = finish;
    if (usage.is_object()) m->response_meta->usage = usage_of(usage);
  }
  return m;
}

}  // namespace detail

Result<std::shared_ptr<ChatClient>> ChatClient::create(ChatConfig cfg) {
  auto u = httpclient::parse_url(cfg.client.base_url);
  const std::string scheme = u ? text::to_lower(u->scheme) : "";
  if (!u || (scheme != "http" && scheme != "https") || u->host.empty()) {
    return failf("openai: base URL {} is not an http or https URL", text::quote(cfg.client.base_url));
  }
  if (!cfg.extra_fields.is_null() && !cfg.extra_fields.is_object()) {
    return failf("openai: extra fields must be an object");
  }
  return std::shared_ptr<ChatClient>(new ChatClient(std::move(cfg), {}));
}

Result<std::shared_ptr<framework::ChatModel>> ChatClient::with_tools(
    std::vector<framework::ToolInfo> tools) const {
  // The new tools replace the bound ones rather than adding to them, and this client is unchanged.
  // The configuration has already passed create, so it is not checked again.
  return std::shared_ptr<framework::ChatModel>(new ChatClient(cfg_, std::move(tools)));
}

Result<std::string> ChatClient::request_body(const Context& ctx, std::span<const MessagePtr> messages,
                                             const framework::CallOptions& opts, bool stream) const {
  Ordered body = {{"model", opts.model.value_or(cfg_.client.model)}};
  Ordered wire = Ordered::array();
  for (const auto& m : messages) {
    // Null messages are skipped, not reported.
    if (m) wire.push_back(detail::wire_message(*m));
  }
  body["messages"] = std::move(wire);
  if (stream) {
    body["stream"] = true;
    // Without this option a stream carries no token counts.
    body["stream_options"] = {{"include_usage", true}};
  }
  // Options that are not set are left out, so the endpoint's own defaults apply.
  if (opts.temperature) body["temperature"] = short_float(*opts.temperature);
  if (opts.max_tokens) body["max_tokens"] = *opts.max_tokens;
  if (opts.top_p) body["top_p"] = short_float(*opts.top_p);
  if (opts.stop) body["stop"] = *opts.stop;
  if (!tools_.empty()) {
    Ordered tools = Ordered::array();
    for (const auto& t : tools_) tools.push_back(detail::wire_tool(t));
    body["tools"] = std::move(tools);
  }
  // The call's fields replace the client's defaults as a whole: defaults {"a":1} with a call's
  // {"b":2} send only b, and an empty object in the call switches the defaults off.
  const Json& extra = opts.extra_fields ? *opts.extra_fields : cfg_.extra_fields;
  // In a merge patch null deletes a key, so {"temperature":null} removes the value set above;
  // nested objects are merged, while an array such as "messages" is replaced whole.
  if (extra.is_object() && !extra.empty()) body.merge_patch(Ordered(extra));
  std::string text = json::encode(body);
  // Runs last, so it sees the final text; what it returns is sent without being parsed again, and
  // its failure ends the call.
  if (opts.rewrite_body) text = TRY(opts.rewrite_body(ctx, std::move(text)));
  return text;
}

Result<MessagePtr> ChatClient::generate(const Context& ctx, std::span<const MessagePtr> messages,
                                        const framework::CallOptions& opts) {
  std::string body = TRY(request_body(ctx, messages, opts, false));
  httpclient::Response resp =
      TRY(detail::post(cfg_.client, ctx, "/chat/completions", std::move(body), opts.extra_headers, false));
  const std::string text = TRY(httpclient::read_all(*resp.body));
  auto answer = json::parse(text);
  if (!answer || !answer->is_object()) return failf("openai: chat: the answer is not a JSON object");
  // Looked for before the choices, so that a reported error is returned as itself and not as an
  // answer without choices.
  if (auto err = stream_error(resp.status, *answer)) return fail(*err);
  const auto choices = answer->find("choices");
  if (choices == answer->end() || !choices->is_array() || choices->empty()) {
    return failf("openai: chat: the answer has no choices");
  }
  const Json& choice = choices->front();
  // value() below throws on anything but an object. A choice without "message" is accepted and
  // gives an assistant message with empty text.
  if (!choice.is_object()) return failf("openai: chat: the answer's choice is not an object");
  const auto usage = answer->find("usage");
  return detail::message_of_choice(choice.value("message", Json()), choice,
                                   usage == answer->end() ? Json() : *usage);
}

}  // namespace tessarune::openai
