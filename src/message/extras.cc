// The tessarune_* extra keys: writing them once, and reading them back in memory or after the
// transcript was saved as JSON and loaded again.
#include <cmath>
#include <limits>

#include "base/base64.h"
#include "base/json_record.h"
#include "message/message.h"

namespace tessarune::message {
namespace {

using json::Json;

// Every writer goes through here: the map is made when absent, and a key is set only once.
void put(const fw::MessagePtr& m, std::string_view key, Json value) {
  if (!m) return;
  if (m->extra.is_null()) m->extra = Json::object();
  // An extra that holds some other kind of JSON is left as it is, so nothing gets stamped on that
  // message.
  if (!m->extra.is_object() || m->extra.contains(key)) return;
  m->extra[std::string(key)] = std::move(value);
}

// The pointer leads into m->extra, so use it before anything changes that map.
const Json* lookup(const fw::MessagePtr& m, std::string_view key) {
  if (!m || !m->extra.is_object()) return nullptr;
  const auto it = m->extra.find(key);
  return it == m->extra.end() ? nullptr : &*it;
}

std::string string_of(const Json* v) {
  return v != nullptr && v->is_string() ? v->get<std::string>() : "";
}

// Integers as they are, doubles (the form JSON numbers may come back in) truncated toward zero.
int64_t int64_of(const Json* v) {
  if (v == nullptr) return 0;
  // is_number_integer is true for unsigned values as well, so this test has to come first;
  // otherwise a value above the int64_t maximum would not be clamped.
  if (v->is_number_unsigned()) {
    const uint64_t n = v->get<uint64_t>();
    return n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(n);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    const double d = std::trunc(v->get<double>());
    // NaN compares false with both limits below and would reach the cast, which is undefined for
    // it.
    if (std::isnan(d)) return 0;
    // The constant is 2^63, one more than the largest int64_t, which a double cannot hold exactly.
    // Casting a double outside the range is undefined, so both ends are clamped first. Within it,
    // 1500.9 gives 1500 and -1.9 gives -1.
    if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return 0;
}

const Json* member(const Json& map, std::string_view key) {
  const auto it = map.find(key);
  return it == map.end() ? nullptr : &*it;
}

// Counts the 19 characters up to the seconds, the dot and nine digits; it is therefore also the
// index of the "Z" or offset sign that follows.
constexpr int kNineDigitsLength = 29;  // 2006-01-02T15:04:05.000000000

// UTC and fixed-width fields make these texts sort in time order for four-digit years.
std::string nine_digits(const Time& t) {
  const CivilTime c = t.utc().civil();
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:09d}Z", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, c.nanosecond);
}

// Exactly nine fraction digits, then "Z" or an offset.
std::optional<Time> parse_nine_digits(std::string_view s) {
  // The length test also makes s[19] and s[29] safe to read. "2024-01-02T03:04:05.123Z" has 24
  // characters and is refused; with ten fraction digits, s[29] is a digit and is refused below.
  if (s.size() <= kNineDigitsLength || s[19] != '.') return std::nullopt;
  for (size_t i = 20; i < kNineDigitsLength; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  }
  if (s[kNineDigitsLength] != 'Z' && s[kNineDigitsLength] != '+' && s[kNineDigitsLength] != '-')
    return std::nullopt;
  // Up to here the date and clock fields are unchecked; this parse judges them.
  auto t = Time::parse_rfc3339(s);
  if (!t) return std::nullopt;
  return *t;
}

// The lenient reading: a field that is missing or of the wrong kind becomes an empty text or 0,
// and the attachment is still kept.
Attachment attachment_from_map(const Json& map) {
  return Attachment{.Name = string_of(member(map, "name")),
                    .Path = string_of(member(map, "path")),
                    .Size = int64_of(member(map, "size")),
                    .MIME = string_of(member(map, "mime"))};
}

std::optional<std::vector<Attachment>> decode_attachments(std::string_view bytes) {
  auto v = json::parse_ordered(bytes);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<Attachment> list;
  for (const json::Ordered& item : *v) {
    Attachment a;
    // One unreadable item rejects the whole list, whereas the array form in ReadAttachments skips
    // items that are not objects.
    if (!read_json(item, a)) return std::nullopt;
    list.push_back(std::move(a));
  }
  if (list.empty()) return std::nullopt;
  return list;
}

Compaction compaction_from_map(const Json& map) {
  Compaction c{.Superseded = int64_of(member(map, "superseded")),
               .SavedTokens = int64_of(member(map, "saved_tokens"))};
  const std::string at = string_of(member(map, "at"));
  if (!at.empty()) {
    // Any RFC 3339 time will do here, without the nine-digit rule of MessageTS. A time that does
    // not parse leaves At at zero and the marker still counts.
    if (auto t = Time::parse_rfc3339(at)) c.At = *t;
  }
  return c;
}

}  // namespace

// Saved transcripts hold these field names, and read_json and attachment_from_map look them up, so
// all three must change together.
json::Ordered to_json(const Attachment& a) {
  json::Ordered o{{"name", a.Name}, {"path", a.Path}, {"size", a.Size}};
  json::put_nonempty(o, "mime", a.MIME);
  return o;
}

Result<void> read_json(const json::Ordered& v, Attachment& a) {
  return json::read_fields(v, "Attachment", [&](json::OrderedFieldReader& r) {
    r.get("name", a.Name);
    r.get("path", a.Path);
    r.get("size", a.Size);
    r.get("mime", a.MIME);
  });
}

// Works key by key, so a later stamp fills gaps without replacing anything: a message with agent
// "a", stamped with agent "b" and model "p/x", keeps "a" and gains the model.
void Provenance::Stamp(const fw::MessagePtr& m) const {
  if (!m) return;
  if (!Agent.empty()) put(m, KeyAgent, Agent);
  if (!TS.is_zero()) put(m, KeyTS, nine_digits(TS));
  if (Subagent) put(m, KeySubagent, true);
  if (ReasoningMs > 0) put(m, KeyReasoningMs, ReasoningMs);
  if (!Model.empty()) put(m, KeyModel, Model);
  if (!Thinking.empty()) put(m, KeyThinking, Thinking);
}

std::string Provenance::TSString() const {
  return TS.is_zero() ? "" : nine_digits(TS);
}

// Like the other single-field stamps below, this fills one part of a Provenance and lets Stamp
// skip the unset rest, so the rules on what counts as set live in one place.
void StampAgent(const fw::MessagePtr& m, std::string agent) {
  Provenance{.Agent = std::move(agent)}.Stamp(m);
}
void StampTS(const fw::MessagePtr& m, const Time& ts) {
  Provenance{.TS = ts}.Stamp(m);
}
void StampSubagent(const fw::MessagePtr& m) {
  Provenance{.Subagent = true}.Stamp(m);
}
void StampReasoningMs(const fw::MessagePtr& m, int64_t ms) {
  Provenance{.ReasoningMs = ms}.Stamp(m);
}
void StampModel(const fw::MessagePtr& m, std::string model_ref, std::string thinking) {
  Provenance{.Model = std::move(model_ref), .Thinking = std::move(thinking)}.Stamp(m);
}
void StampNow(const fw::MessagePtr& m) {
  StampTS(m, Time::now());
}

void StampMessageID(const fw::MessagePtr& m, std::string id) {
  if (!id.empty()) put(m, KeyMessageID, std::move(id));
}

void StampAttachments(const fw::MessagePtr& m, std::span<const Attachment> attachments) {
  if (attachments.empty()) return;
  json::Ordered list = json::Ordered::array();
  for (const Attachment& a : attachments) list.push_back(to_json(a));
  put(m, KeyAttachments, base64::encode(json::encode(list, {.escape_html = true})));
}

// Unlike Stamp, this writes zero counts too, since the presence of the object is itself the
// marker.
void StampCompaction(const fw::MessagePtr& m, const Compaction& c) {
  put(m, KeyCompaction,
      Json{{"superseded", c.Superseded}, {"saved_tokens", c.SavedTokens}, {"at", c.At.utc().rfc3339()}});
}

// An empty text is stored as well, so ReadToolError can still answer true for a failure that has
// no words.
void StampToolError(const fw::MessagePtr& m, std::string text) {
  put(m, KeyToolError, std::move(text));
}

std::optional<Provenance> Read(const fw::MessagePtr& m) {
  if (!m || !m->extra.is_object()) return std::nullopt;
  Provenance p{.Agent = MessageAgent(m),
               .TS = MessageTS(m).value_or(Time()),
               .Subagent = IsSubagent(m),
               .ReasoningMs = ReasoningMs(m),
               .Model = ModelRef(m),
               .Thinking = ThinkingTier(m)};
  // The time is judged by its key, because value_or has already turned an unreadable one into the
  // zero time. With "yesterday" under KeyTS and nothing else, the result is a Provenance with no
  // field set. A message id, attachments or a compaction marker do not count as provenance.
  const bool found = lookup(m, KeyTS) != nullptr || !p.Agent.empty() || p.Subagent || p.ReasoningMs != 0 ||
                     !p.Model.empty() || !p.Thinking.empty();
  if (!found) return std::nullopt;
  return p;
}

std::optional<Time> MessageTS(const fw::MessagePtr& m) {
  const std::string text = string_of(lookup(m, KeyTS));
  if (text.empty()) return std::nullopt;
  return parse_nine_digits(text);
}

std::string MessageAgent(const fw::MessagePtr& m) {
  return string_of(lookup(m, KeyAgent));
}

bool IsSubagent(const fw::MessagePtr& m) {
  const Json* v = lookup(m, KeySubagent);
  // Needs a real JSON boolean; the text "true" or the number 1 reads as false.
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

int64_t ReasoningMs(const fw::MessagePtr& m) {
  return int64_of(lookup(m, KeyReasoningMs));
}
std::string ModelRef(const fw::MessagePtr& m) {
  return string_of(lookup(m, KeyModel));
}
std::string ThinkingTier(const fw::MessagePtr& m) {
  return string_of(lookup(m, KeyThinking));
}
std::string MessageID(const fw::MessagePtr& m) {
  return string_of(lookup(m, KeyMessageID));
}

std::optional<std::vector<Attachment>> ReadAttachments(const fw::MessagePtr& m) {
  const Json* v = lookup(m, KeyAttachments);
  if (v == nullptr) return std::nullopt;
  // A plain array is accepted beside the base64 text that StampAttachments writes. An object
  // without any known field still yields an attachment, with empty values.
  if (v->is_array()) {
    std::vector<Attachment> list;
    for (const Json& item : *v) {
      if (item.is_object()) list.push_back(attachment_from_map(item));
    }
    if (list.empty()) return std::nullopt;
    return list;
  }
  if (v->is_string()) {
    const auto bytes = base64::decode(v->get_ref<const std::string&>());
    if (!bytes) return std::nullopt;
    return decode_attachments(*bytes);
  }
  return std::nullopt;
}

bool HasAttachments(const fw::MessagePtr& m) {
  // Decodes the whole list, so a payload that cannot be read counts as no attachments. Call
  // ReadAttachments directly when the list is needed anyway.
  const auto list = ReadAttachments(m);
  return list && !list->empty();
}

std::optional<Compaction> ReadCompaction(const fw::MessagePtr& m) {
  const Json* v = lookup(m, KeyCompaction);
  if (v == nullptr || !v->is_object()) return std::nullopt;
  // Even an empty object gives a Compaction, with zero values, and so makes IsCompaction true.
  return compaction_from_map(*v);
}

bool IsCompaction(const fw::MessagePtr& m) {
  return ReadCompaction(m).has_value();
}

std::pair<bool, std::string> ReadToolError(const fw::MessagePtr& m) {
  const Json* v = lookup(m, KeyToolError);
  if (v != nullptr && v->is_string()) return {true, v->get<std::string>()};
  // A bare flag carries no failure text; false under the key means the same as no key.
  if (v != nullptr && v->is_boolean()) return {v->get<bool>(), ""};
  return {false, ""};
}

}  // namespace tessarune::message
