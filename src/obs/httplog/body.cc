// What the request log reads out of URLs and request bodies.
#include <cctype>

#include "base/json.h"
#include "base/rawjson.h"
#include "base/text.h"
#include "httpclient/url.h"
#include "obs/httplog/httplog.h"

namespace tessarune::httplog {
namespace {

using json::Json;

// The last word of a name split at "_", "-", "." and case changes ("apiKey", "APIKey", "x.api-key"
// all end in "key"), lowered.
std::string last_word(std::string_view name) {
  const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  const auto lower = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  size_t end = name.size();
  while (end > 0 && (name[end - 1] == '_' || name[end - 1] == '-' || name[end - 1] == '.')) --end;
  size_t begin = end;
  while (begin > 0) {
    const char c = name[begin - 1];
    if (c == '_' || c == '-' || c == '.') break;
    // "apiKey": a capital after a lower-case letter starts the word; "APIKey": so does the last
    // capital of a run that a lower-case letter follows.
    if (begin < end && upper(name[begin]) && lower(c)) break;
    if (begin + 1 < end && upper(c) && upper(name[begin]) && lower(name[begin + 1])) break;
    --begin;
  }
  return text::to_lower(name.substr(begin, end - begin));
}

void redact(Json& v) {
  if (v.is_object()) {
    for (auto& [key, value] : v.items()) {
      if (sensitive_key(key)) {
        value = "[redacted]";
      } else {
        redact(value);
      }
    }
  } else if (v.is_array()) {
    for (auto& item : v) redact(item);
  }
}

// The exact text of the top-level member named key, matched as decoding into a record matches
// field names: exactly or ignoring case, the last one winning.
std::optional<std::string_view> raw_member(std::string_view doc, std::string_view key) {
  std::optional<std::string_view> found;
  for (const auto& m : rawjson::members(doc, rawjson::skip_space(doc, 0))) {
    if (text::equal_fold(m.key, key)) found = doc.substr(m.value_begin, m.value_end - m.value_begin);
  }
  return found;
}

// function.name of each tool; none at all when one of them does not read so.
std::vector<std::string> tool_names(const Json& tools) {
  std::vector<std::string> names;
  if (!tools.is_array()) return names;
  for (const auto& t : tools) {
    if (t.is_null()) {
      names.emplace_back();
      continue;
    }
    if (!t.is_object()) return {};
    const Json* fn = json::find_key(t, "function");
    const Json* name = fn != nullptr && fn->is_object() ? json::find_key(*fn, "name") : nullptr;
    if (fn != nullptr && !fn->is_object() && !fn->is_null()) return {};
    if (name != nullptr && !name->is_string() && !name->is_null()) return {};
    names.push_back(name != nullptr && name->is_string() ? name->get<std::string>() : std::string());
  }
  return names;
}

}  // namespace

bool sensitive_key(std::string_view key) {
  key = text::trim_space(key);
  std::string k;
  for (const char c : key) {
    if (c != '-' && c != '_') k += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  static constexpr std::string_view kExact[] = {"key",         "token",        "apikey",
                                                "secret",      "password",     "credential",
                                                "accesstoken", "refreshtoken", "authorization"};
  for (const auto w : kExact) {
    if (k == w) return true;
  }
  // A name is judged by its last word: client_secret and x-api-key hold secrets; budget_tokens,
  // keywords and author do not.
  static constexpr std::string_view kWords[] = {"key",       "apikey", "token",        "secret",
                                                "password",  "passwd", "credential",   "credentials",
                                                "signature", "auth",   "authorization"};
  const std::string last = last_word(key);
  for (const auto w : kWords) {
    if (last == w) return true;
  }
  return false;
}

std::string safe_request_url(std::string_view url) {
  auto u = httpclient::parse_url(url);
  if (!u) return "";
  if (u->user) u->password = "[redacted]";
  if (u->query) {
    httpclient::Query q = httpclient::parse_query(*u->query);
    for (auto& [key, values] : q) {
      if (sensitive_key(key)) values = {"[redacted]"};
    }
    u->query = httpclient::encode_query(q);
    if (u->query->empty()) u->query.reset();
  }
  return u->str();
}

std::string redacted_json(std::string_view body) {
  auto v = json::parse(body);
  if (!v) return std::string(body);
  redact(*v);
  return json::encode(*v, {.indent = 2, .escape_html = true});
}

ToolsOfBody tools_of_body(std::string_view body) {
  auto v = json::parse(body);
  if (!v || !v->is_object()) return {};
  const auto raw = raw_member(body, "tools");
  if (!raw) return {};
  ToolsOfBody out;
  out.raw = std::string(*raw);
  if (const Json* tools = json::find_key(*v, "tools")) out.names = tool_names(*tools);
  return out;
}

std::string message_shapes(std::string_view body) {
  auto v = json::parse(body);
  if (!v || !(v->is_object() || v->is_null())) return "unparseable";
  const Json* messages = v->is_object() ? json::find_key(*v, "messages") : nullptr;
  if (messages == nullptr || messages->is_null()) return "";
  if (!messages->is_array()) return "unparseable";
  std::vector<std::string> shapes;
  for (size_t i = 0; i < messages->size(); ++i) {
    const Json& m = (*messages)[i];
    if (!m.is_object() && !m.is_null()) return "unparseable";
    const Json* role = m.is_object() ? json::find_key(m, "role") : nullptr;
    if (role != nullptr && !role->is_string() && !role->is_null()) return "unparseable";
    const Json* content = m.is_object() ? json::find_key(m, "content") : nullptr;
    const Json* calls = m.is_object() ? json::find_key(m, "tool_calls") : nullptr;
    const bool absent = content == nullptr || content->is_null() ||
                        (content->is_string() && content->get_ref<const std::string&>().empty());
    shapes.push_back(fmt::format(
        "{}:{}(body={},calls={})", i, role != nullptr && role->is_string() ? role->get<std::string>() : "",
        absent ? "absent" : "present", calls != nullptr && calls->is_array() ? calls->size() : 0));
  }
  return text::join(shapes, " ");
}

}  // namespace tessarune::httplog
