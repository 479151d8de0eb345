// The JSON form of messages. Key order is fixed: stored transcripts and checkpoints are compared
// byte for byte in tests, and peers read these lines.
#include "base/json_record.h"
#include "framework/message.h"

namespace tessarune::framework {
namespace {

using json::FieldReader;
using json::Json;
using json::Ordered;
using json::put_nonempty;

// --- writing ---

Ordered media_json(const MediaPart& m) {
  // The returned object is open to more keys: input images append detail and input files append
  // name, so those land after extra.
  Ordered o = Ordered::object();
  put_nonempty(o, "url", m.url);
  put_nonempty(o, "base64data", m.base64data);
  put_nonempty(o, "file_id", m.file_id);
  put_nonempty(o, "mime_type", m.mime_type);
  put_nonempty(o, "extra", m.extra);
  return o;
}

// The test is on the optional itself, not on what it holds. An engaged but blank record still
// writes its key, and read_optional turns that back into a present record.
template <class T, class F>
void put_optional(Ordered& o, std::string_view key, const std::optional<T>& v, F&& write) {
  if (v) o[std::string(key)] = write(*v);
}

// An empty vector writes no key at all, so a message without tool calls has no "tool_calls"
// instead of an empty array. Otherwise the array keeps the vector's order.
template <class T, class F>
void put_list(Ordered& o, std::string_view key, const std::vector<T>& items, F&& write) {
  if (items.empty()) return;
  Ordered list = Ordered::array();
  for (const T& item : items) list.push_back(write(item));
  o[std::string(key)] = std::move(list);
}

// The type is assigned directly, so it appears even when blank. read_input_part is the mirror of
// this function: a key added to only one of them is lost on a round trip.
Ordered input_part_json(const InputPart& p) {
  Ordered o = Ordered::object();
  o["type"] = p.type;
  put_nonempty(o, "text", p.text);
  put_optional(o, "image", p.image, [](const InputImage& i) {
    Ordered m = media_json(i.media);
    put_nonempty(m, "detail", i.detail);
    return m;
  });
  put_optional(o, "audio", p.audio, media_json);
  put_optional(o, "video", p.video, media_json);
  put_optional(o, "file", p.file, [](const InputFile& f) {
    Ordered m = media_json(f.media);
    put_nonempty(m, "name", f.name);
    return m;
  });
  // This member is free-form JSON and only null counts as absent, so an empty object or array is
  // still written.
  if (!p.tool_search_result.is_null()) o["tool_search_result"] = p.tool_search_result;
  put_nonempty(o, "extra", p.extra);
  return o;
}

// Differs from an input part in that it can carry reasoning, and has no file or
// tool_search_result. Keep it in step with read_output_part.
Ordered output_part_json(const OutputPart& p) {
  Ordered o = Ordered::object();
  o["type"] = p.type;
  put_nonempty(o, "text", p.text);
  put_optional(o, "image", p.image, media_json);
  put_optional(o, "audio", p.audio, media_json);
  put_optional(o, "video", p.video, media_json);
  put_optional(o, "reasoning", p.reasoning, [](const OutputReasoning& r) {
    Ordered m = Ordered::object();
    put_nonempty(m, "text", r.text);
    put_nonempty(m, "signature", r.signature);
    return m;
  });
  put_nonempty(o, "extra", p.extra);
  return o;
}

// Serves audio_url and video_url only. Legacy images and files build their own objects because
// detail and name sit among the shared keys, before extra, and appending them afterwards would
// change the key order.
Ordered legacy_media_json(const LegacyMediaURL& m) {
  Ordered o = Ordered::object();
  put_nonempty(o, "url", m.url);
  put_nonempty(o, "uri", m.uri);
  put_nonempty(o, "mime_type", m.mime_type);
  put_nonempty(o, "extra", m.extra);
  return o;
}

// Unlike the newer parts, the type goes through put_nonempty here, and the part has no extra of
// its own; only its nested records do.
Ordered legacy_part_json(const LegacyPart& p) {
  Ordered o = Ordered::object();
  put_nonempty(o, "type", p.type);
  put_nonempty(o, "text", p.text);
  put_optional(o, "image_url", p.image_url, [](const LegacyImageURL& i) {
    Ordered m = Ordered::object();
    put_nonempty(m, "url", i.url);
    put_nonempty(m, "uri", i.uri);
    put_nonempty(m, "detail", i.detail);
    put_nonempty(m, "mime_type", i.mime_type);
    put_nonempty(m, "extra", i.extra);
    return m;
  });
  put_optional(o, "audio_url", p.audio_url, legacy_media_json);
  put_optional(o, "video_url", p.video_url, legacy_media_json);
  put_optional(o, "file_url", p.file_url, [](const LegacyFileURL& f) {
    Ordered m = Ordered::object();
    put_nonempty(m, "url", f.url);
    put_nonempty(m, "uri", f.uri);
    put_nonempty(m, "mime_type", f.mime_type);
    put_nonempty(m, "name", f.name);
    put_nonempty(m, "extra", f.extra);
    return m;
  });
  return o;
}

Ordered tool_call_json(const ToolCall& c) {
  Ordered o = Ordered::object();
  // Tests whether an index was given, not its value, so index 0 is written.
  if (c.index) o["index"] = *c.index;
  o["id"] = c.id;
  o["type"] = c.type;
  // The id, type and function are written whatever they hold. The arguments go in as held, without
  // being parsed here.
  o["function"] = Ordered{{"name", c.function.name}, {"arguments", c.function.arguments}};
  put_nonempty(o, "extra", c.extra);
  return o;
}

// Every count is written, zeros included, and both detail objects are there each time. That no
// usage was reported is shown one level up, by response_meta_json leaving out the whole "usage"
// key.
Ordered usage_json(const TokenUsage& u) {
  Ordered o = Ordered::object();
  o["prompt_tokens"] = u.prompt_tokens;
  o["prompt_token_details"] = Ordered{{"cached_tokens", u.prompt_token_details.cached_tokens},
                                      {"cache_write_tokens", u.prompt_token_details.cache_write_tokens}};
  o["completion_tokens"] = u.completion_tokens;
  o["total_tokens"] = u.total_tokens;
  o["completion_token_details"] = Ordered{{"reasoning_tokens", u.completion_token_details.reasoning_tokens}};
  return o;
}

// Works for LogProb and TopLogProb alike because both have token, logprob and bytes. The caller
// appends top_logprobs where it applies, so that key comes last.
template <class T>
Ordered logprob_head(const T& p) {
  Ordered o = Ordered::object();
  o["token"] = p.token;
  o["logprob"] = p.logprob;
  put_nonempty(o, "bytes", p.bytes);
  return o;
}

Ordered logprobs_json(const LogProbs& l) {
  Ordered content = Ordered::array();
  for (const LogProb& p : l.content) {
    Ordered o = logprob_head(p);
    // Built by hand instead of with put_list, so a token without alternatives still writes an
    // empty "top_logprobs" array. The outer "content" array is likewise written when it has no
    // entries.
    Ordered top = Ordered::array();
    for (const TopLogProb& t : p.top_logprobs) top.push_back(logprob_head(t));
    o["top_logprobs"] = std::move(top);
    content.push_back(std::move(o));
  }
  return Ordered{{"content", std::move(content)}};
}

Ordered response_meta_json(const ResponseMeta& r) {
  Ordered o = Ordered::object();
  put_nonempty(o, "finish_reason", r.finish_reason);
  put_optional(o, "usage", r.usage, usage_json);
  put_optional(o, "logprobs", r.logprobs, logprobs_json);
  return o;
}

// --- reading ---

// The extra members must be objects: their keys are what readers look up.
void read_extra(FieldReader& r, Json& out) {
  // A null passes the check and is stored as null, while an array, string or number fails the
  // read. The value is copied, so out does not depend on the parsed document.
  r.with("extra", [&](const Json& v) -> Result<void> {
    if (!v.is_null() && !v.is_object()) return failf("want an object, got {}", v.type_name());
    out = v;
    return {};
  });
}

// Takes a reader and a record, so it can be handed to read_optional as the fill function for audio
// and video, or called first by lambdas that then read one more key.
void read_media(FieldReader& r, MediaPart& m) {
  r.get("url", m.url);
  r.get("base64data", m.base64data);
  r.get("file_id", m.file_id);
  r.get("mime_type", m.mime_type);
  read_extra(r, m.extra);
}

// Reads an optional nested record: present (even empty) when the key holds an object.
template <class T, class F>
void read_optional(FieldReader& r, std::string_view key, std::optional<T>& out, F&& fill) {
  // The record is filled in a fresh T and replaces out as a whole, so no old fields mix in. As
  // fill returns nothing, a failure inside it is not seen here and v is still moved out;
  // message_from_json then returns the error instead of the message.
  r.object(key, [&](FieldReader& sub) {
    T v{};
    fill(sub, v);
    out = std::move(v);
  });
}

// Items are gathered aside and moved into out only when the reader is still ok, so a bad item does
// not leave half a list there. An empty array leaves out as it was, which in a fresh record gives
// the same empty vector as a missing key.
template <class T, class F>
void read_list(FieldReader& r, std::string_view key, std::vector<T>& out, F&& fill) {
  std::vector<T> items;
  r.array(key, [&](const Json& item, std::string_view where) {
    T v{};
    // Each element is read as a record of its own under the label where. Its result is returned to
    // array() so that a failure reaches the outer reader.
    auto res = json::read_fields(item, where, [&](FieldReader& sub) { fill(sub, v); });
    if (res) items.push_back(std::move(v));
    return res;
  });
  if (r.ok() && !items.empty()) out = std::move(items);
}

void read_input_part(FieldReader& r, InputPart& p) {
  r.get("type", p.type);
  r.get("text", p.text);
  read_optional(r, "image", p.image, [](FieldReader& s, InputImage& i) {
    read_media(s, i.media);
    s.get("detail", i.detail);
  });
  read_optional(r, "audio", p.audio, read_media);
  read_optional(r, "video", p.video, read_media);
  read_optional(r, "file", p.file, [](FieldReader& s, InputFile& f) {
    read_media(s, f.media);
    s.get("name", f.name);
  });
  // Read without the object check that extra gets, since the writer lets it be JSON of another
  // shape.
  r.get("tool_search_result", p.tool_search_result);
  read_extra(r, p.extra);
}

void read_output_part(FieldReader& r, OutputPart& p) {
  r.get("type", p.type);
  r.get("text", p.text);
  read_optional(r, "image", p.image, read_media);
  read_optional(r, "audio", p.audio, read_media);
  read_optional(r, "video", p.video, read_media);
  read_optional(r, "reasoning", p.reasoning, [](FieldReader& s, OutputReasoning& o) {
    s.get("text", o.text);
    s.get("signature", o.signature);
  });
  read_extra(r, p.extra);
}

void read_legacy_media(FieldReader& r, LegacyMediaURL& m) {
  r.get("url", m.url);
  r.get("uri", m.uri);
  r.get("mime_type", m.mime_type);
  read_extra(r, m.extra);
}

// Keep in step with legacy_part_json, including the separate url and uri keys, which are read as
// two fields and not folded into one.
void read_legacy_part(FieldReader& r, LegacyPart& p) {
  r.get("type", p.type);
  r.get("text", p.text);
  read_optional(r, "image_url", p.image_url, [](FieldReader& s, LegacyImageURL& i) {
    s.get("url", i.url);
    s.get("uri", i.uri);
    s.get("detail", i.detail);
    s.get("mime_type", i.mime_type);
    read_extra(s, i.extra);
  });
  read_optional(r, "audio_url", p.audio_url, read_legacy_media);
  read_optional(r, "video_url", p.video_url, read_legacy_media);
  read_optional(r, "file_url", p.file_url, [](FieldReader& s, LegacyFileURL& f) {
    s.get("url", f.url);
    s.get("uri", f.uri);
    s.get("mime_type", f.mime_type);
    s.get("name", f.name);
    read_extra(s, f.extra);
  });
}

void read_tool_call(FieldReader& r, ToolCall& c) {
  r.with("index", [&](const Json& v) -> Result<void> {
    // Null leaves the index unset, which stays distinct from index 0.
    if (v.is_null()) return {};
    if (!v.is_number_integer()) return failf("want an integer, got {}", v.type_name());
    const int64_t n = v.get<int64_t>();
    // The range is checked in 64 bits before narrowing to int: 2147483648 is refused here, where
    // the cast alone could not keep its value.
    if (n < INT32_MIN || n > INT32_MAX) return failf("index {} out of range", n);
    c.index = static_cast<int>(n);
    return {};
  });
  r.get("id", c.id);
  r.get("type", c.type);
  // These fields go straight into the call's own function record, which is not optional, so there
  // is no present or absent state to keep.
  r.object("function", [&](FieldReader& f) {
    f.get("name", c.function.name);
    f.get("arguments", c.function.arguments);
  });
  read_extra(r, c.extra);
}

// The detail records are plain members, so they are filled in place. The total is taken as given
// and is not checked against the sum of the other counts.
void read_usage(FieldReader& r, TokenUsage& u) {
  r.get("prompt_tokens", u.prompt_tokens);
  r.object("prompt_token_details", [&](FieldReader& d) {
    d.get("cached_tokens", u.prompt_token_details.cached_tokens);
    d.get("cache_write_tokens", u.prompt_token_details.cache_write_tokens);
  });
  r.get("completion_tokens", u.completion_tokens);
  r.get("total_tokens", u.total_tokens);
  r.object("completion_token_details",
           [&](FieldReader& d) { d.get("reasoning_tokens", u.completion_token_details.reasoning_tokens); });
}

// Appends directly to out, without the holding vector of read_list, so items before a bad one
// remain there: [72, "x"] leaves 72. Callers pass the bytes of a freshly made record.
void read_bytes(FieldReader& r, std::vector<int64_t>& out) {
  r.array("bytes", [&](const Json& item, std::string_view where) -> Result<void> {
    // This message names the place itself, using where; the callbacks given to with() state only
    // the mismatch.
    if (!item.is_number_integer())
      return failf("json: cannot read {}: want an integer, got {}", where, item.type_name());
    out.push_back(item.get<int64_t>());
    return {};
  });
}

// Two levels deep: each content entry holds a list of alternatives, and those have no list of
// their own.
void read_logprobs(FieldReader& r, LogProbs& l) {
  read_list(r, "content", l.content, [](FieldReader& s, LogProb& p) {
    s.get("token", p.token);
    s.get("logprob", p.logprob);
    read_bytes(s, p.bytes);
    read_list(s, "top_logprobs", p.top_logprobs, [](FieldReader& t, TopLogProb& top) {
      t.get("token", top.token);
      t.get("logprob", top.logprob);
      read_bytes(t, top.bytes);
    });
  });
}

// Usage and logprobs stay unset unless their key holds an object, so a reply with no usage differs
// from one whose counts are all zero.
void read_response_meta(FieldReader& r, ResponseMeta& m) {
  r.get("finish_reason", m.finish_reason);
  read_optional(r, "usage", m.usage, read_usage);
  read_optional(r, "logprobs", m.logprobs, read_logprobs);
}

}  // namespace

// Statement order is output order, so moving a line changes the bytes. Role and content are
// written even when blank; a message with nothing else set gives just those two keys.
json::Ordered to_json(const Message& m) {
  Ordered o = Ordered::object();
  o["role"] = m.role;
  o["content"] = m.content;
  put_list(o, "multi_content", m.multi_content, legacy_part_json);
  put_list(o, "user_input_multi_content", m.user_input_multi_content, input_part_json);
  put_list(o, "assistant_output_multi_content", m.assistant_output_multi_content, output_part_json);
  put_nonempty(o, "name", m.name);
  put_list(o, "tool_calls", m.tool_calls, tool_call_json);
  put_nonempty(o, "tool_call_id", m.tool_call_id);
  put_nonempty(o, "tool_name", m.tool_name);
  put_optional(o, "response_meta", m.response_meta, response_meta_json);
  put_nonempty(o, "reasoning_content", m.reasoning_content);
  put_nonempty(o, "extra", m.extra);
  return o;
}

// Fields are read straight into m, but TRY returns the error before m is handed out, so a caller
// never sees a half-read message. "Message" is the label the reader gets for the top-level record.
Result<Message> message_from_json(const json::Json& v) {
  Message m;
  TRY(json::read_fields(v, "Message", [&](FieldReader& r) {
    r.get("role", m.role);
    r.get("content", m.content);
    read_list(r, "multi_content", m.multi_content, read_legacy_part);
    read_list(r, "user_input_multi_content", m.user_input_multi_content, read_input_part);
    read_list(r, "assistant_output_multi_content", m.assistant_output_multi_content, read_output_part);
    r.get("name", m.name);
    read_list(r, "tool_calls", m.tool_calls, read_tool_call);
    r.get("tool_call_id", m.tool_call_id);
    r.get("tool_name", m.tool_name);
    read_optional(r, "response_meta", m.response_meta, read_response_meta);
    r.get("reasoning_content", m.reasoning_content);
    read_extra(r, m.extra);
  }));
  return m;
}

// The escaping option is chosen here and not in to_json, so code that needs bytes equal to stored
// lines should encode through this function.
std::string encode_message(const Message& m) {
  return json::encode(to_json(m), {.escape_html = true});
}

}  // namespace tessarune::framework
