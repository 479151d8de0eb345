/*
 * Turns a checkpoint into versioned JSON bytes and back, and loads one from a store. Encoding
 * checks nothing; decoding checks from the outside in: JSON object, format, version, items, then
 * the run state. Each refusal passes through one of the bad() helpers, so callers can match
 * ErrBadCheckpoint, while a store failure in load_checkpoint keeps its own error.
 */
#include "framework/checkpoint.h"

#include <string_view>

#include "base/text.h"
#include "framework/run_state.h"

namespace tessarune::framework {

const Error ErrBadCheckpoint("bad checkpoint");

namespace {

constexpr std::string_view kFormat = "tessarune-checkpoint";
constexpr int kVersion = 1;

// For a reason found here: bad("empty payload") reads "bad checkpoint: empty payload".
Error bad(std::string_view why) {
  return Error::with_cause(fmt::format("{}: {}", ErrBadCheckpoint.message(), why), ErrBadCheckpoint);
}

// For a failure reported by another decoder: joining keeps both errors matchable, not just the
// text of the cause.
Error bad(const Error& cause) {
  return Error::join(fmt::format("{}: {}", ErrBadCheckpoint.message(), cause.message()),
                     {ErrBadCheckpoint, cause});
}

const json::Ordered* member(const json::Ordered& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

// An absent list counts as empty, but a key that is present with another type, null included, is
// an error.
Result<json::Ordered> items_list(const json::Ordered& items, const char* key) {
  const json::Ordered* list = member(items, key);
  if (list == nullptr) return json::Ordered::array();
  if (!list->is_array()) return fail(bad(fmt::format("\"items.{}\" is not a list", key)));
  return *list;
}

}  // namespace

std::vector<std::byte> encode_checkpoint(const Checkpoint& c) {
  json::Ordered doc{{"format", kFormat},
                    {"version", kVersion},
                    {"items", {{"interrupted", c.interrupted}, {"unhandled", c.unhandled}}},
                    {"run", c.run}};
  const std::string text = json::encode(doc);
  const auto* p = reinterpret_cast<const std::byte*>(text.data());
  // The pointer range copies the bytes out, since text ends with this call.
  return {p, p + text.size()};
}

Result<Checkpoint> decode_checkpoint(std::span<const std::byte> payload) {
  if (payload.empty()) return fail(bad("empty payload"));
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  auto doc = json::parse_ordered(text);
  if (!doc) return fail(bad(doc.error()));
  if (!doc->is_object()) return fail(bad("the payload is not a JSON object"));
  const json::Ordered* format = member(*doc, "format");
  // Tested before the version, so foreign JSON is reported as such. The type test must precede
  // get, which expects a string.
  if (format == nullptr || !format->is_string() || format->get<std::string>() != kFormat) {
    return fail(bad(fmt::format("the payload is not a {} payload", kFormat)));
  }
  const json::Ordered* version = member(*doc, "version");
  // A version of 2 gives "version 2 is not supported" and a missing one "version (none) is not
  // supported"; the string "1" is refused as well.
  if (version == nullptr || !version->is_number_integer() || version->get<int64_t>() != kVersion) {
    return fail(bad(fmt::format("version {} is not supported",
                                version ? json::encode(*version) : std::string("(none)"))));
  }
  Checkpoint c;
  if (const json::Ordered* items = member(*doc, "items")) {
    if (!items->is_object()) return fail(bad("\"items\" is not an object"));
    c.interrupted = TRY(items_list(*items, "interrupted"));
    c.unhandled = TRY(items_list(*items, "unhandled"));
  }
  const json::Ordered* run = member(*doc, "run");
  // Unlike items, which may be left out and then leaves both lists empty, the run is required.
  if (run == nullptr) return fail(bad("the payload holds no run"));
  // Refused now, not halfway through the resume.
  if (auto state = detail::run_state_from_json(*run); !state) return fail(bad(state.error()));
  // The parsed state served only as a check; the checkpoint carries the raw JSON on.
  c.run = *run;
  return c;
}

Result<std::optional<Checkpoint>> load_checkpoint(const Context& ctx, CheckpointStore& store,
                                                  const std::string& key) {
  auto bytes = store.get(ctx, key);
  if (!bytes) return fail(wrapf(bytes.error(), "load checkpoint {}", text::quote(key)));
  // A missing key is a success holding nullopt, so callers must test the result and then the
  // optional.
  if (!*bytes) return std::optional<Checkpoint>();
  auto c = decode_checkpoint(**bytes);
  if (!c) return fail(wrapf(c.error(), "load checkpoint {}", text::quote(key)));
  return std::optional<Checkpoint>(std::move(*c));
}

}  // namespace tessarune::framework
