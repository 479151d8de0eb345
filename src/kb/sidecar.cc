// The sidecar file: what the store derives and keeps for itself.
//
// Layout: "TRKBSIDE", the format version (4 bytes, big-endian), the payload's length (8 bytes,
// big-endian), the payload's SHA-256 (32 bytes), then the payload: the record in CBOR, each vector
// a byte string of little-endian 32-bit floats. A file that does not match in every part is
// refused, so a cut or damaged sidecar counts as missing and its vectors are rebuilt.
#include <bit>
#include <cassert>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/path.h"
#include "kb/internal.h"
#include "persist/persist.h"

namespace tessarune::kb {
namespace {

using nlohmann::json;

constexpr std::string_view kMagic = "TRKBSIDE";
constexpr uint32_t kFormatVersion = 1;
// Sums to 52. The fields start at offsets 0, 8, 12 and 20, which decode_sidecar spells out as
// literals, so a change of layout has to be made there too.
constexpr size_t kHeaderSize = 8 + 4 + 8 + 32;

// Writes the highest byte first: the value 1 in 4 bytes becomes 00 00 00 01.
void put_be(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The caller makes sure that in holds at least that many bytes. The cast to unsigned char keeps a
// byte of 0x80 or more from being sign-extended over the bits already read.
uint64_t get_be(std::string_view in, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(in[static_cast<size_t>(i)]);
  return v;
}

json::binary_t vector_bytes(const Vector& v) {
  json::binary_t out;
  out.reserve(v.size() * 4);
  for (float f : v.values()) {
    const auto bits = std::bit_cast<uint32_t>(f);
    // Shifting the bits out, lowest byte first, gives the same file on any host byte order. 1.0f
    // has the bits 0x3F800000 and is written as 00 00 80 3F.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  }
  return out;
}

// One buffer for the vectors of a whole record, filled in record (path) order. It is sized by
// vectorFloats over the same entries, and decoding takes no vector that count left out.
class VectorArena {
 public:
  // The buffer gets its full size here and must not grow later: the vectors handed out point into
  // it, and a reallocation would leave them dangling.
  explicit VectorArena(size_t floats) : buffer_(std::make_shared<std::vector<float>>(floats)) {}

  Vector take(const json::binary_t& bytes) {
    const size_t n = bytes.size() / 4;
    // An empty vector takes no room and does not hold on to the shared buffer.
    if (n == 0) return {};
    // Holds as long as the arena was sized by vectorFloats over the entries now being decoded,
    // each of them taken once.
    assert(used_ + n <= buffer_->size());
    float* out = buffer_->data() + used_;
    used_ += n;
    for (size_t k = 0; k < n; ++k) {
      uint32_t bits = 0;
      // Starts at the highest byte, index 3, to undo the order vector_bytes wrote.
      for (int i = 3; i >= 0; --i) bits = (bits << 8) | bytes[4 * k + static_cast<size_t>(i)];
      out[k] = std::bit_cast<float>(bits);
    }
    // The vector is handed the buffer's shared pointer along with its own range, because the arena
    // itself is gone once decode_record returns.
    return Vector(buffer_, out, n);
  }

 private:
  std::shared_ptr<std::vector<float>> buffer_;
  size_t used_ = 0;
};

// The floats of every well-formed vector of the entries.
size_t vectorFloats(const json& entries) {
  size_t n = 0;
  for (const auto& [path, value] : entries.items()) {
    if (!value.is_object()) continue;
    auto it = value.find("vector");
    if (it != value.end() && it->is_binary()) n += it->get_binary().size() / 4;
  }
  return n;
}

// Typed reads of one object's fields; the first missing or mistyped field is the error.
class Fields {
 public:
  // Keeps references to the object and to the text of what, so both have to outlive it. Error
  // messages begin with what.
  Fields(const json& obj, std::string_view what) : obj_(obj), what_(what) {}

  Result<std::string> text(const char* key) const {
    const json* v = find(key);
    if (v == nullptr || !v->is_string()) return bad(key);
    return v->get_ref<const std::string&>();
  }
  Result<int64_t> integer(const char* key) const {
    const json* v = find(key);
    if (v == nullptr || !v->is_number_integer()) return bad(key);
    // The library reports unsigned numbers as integers too. A value above INT64_MAX would turn
    // negative in the conversion below, so it is refused as mistyped.
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return bad(key);
    return v->get<int64_t>();
  }
  // The pointer leads into the parsed record and is valid only as long as that record is.
  Result<const json*> member(const char* key, json::value_t type) const {
    const json* v = find(key);
    if (v == nullptr || v->type() != type) return bad(key);
    return v;
  }

 private:
  const json* find(const char* key) const {
    auto it = obj_.find(key);
    return it == obj_.end() ? nullptr : &*it;
  }
  std::unexpected<Error> bad(const char* key) const {
    return failf("{}: field {} missing or mistyped", what_, key);
  }

  const json& obj_;
  std::string_view what_;
};

Result<DerivedEntry> decode_entry(const json& obj, VectorArena& vectors) {
  if (!obj.is_object()) return failf("entry is not an object");
  const Fields f(obj, "entry");
  DerivedEntry e;
  e.WroteTitle = TRY(f.text("wrote_title"));
  e.WroteSummary = TRY(f.text("wrote_summary"));
  e.ObsSummary = TRY(f.text("obs_summary"));
  e.ObsMTime = TRY(f.integer("obs_mtime"));
  e.ObsSize = TRY(f.integer("obs_size"));
  e.EmbedText = TRY(f.text("embed_text"));
  const json* vec = TRY(f.member("vector", json::value_t::binary));
  // Has to come before take, which divides by 4 and would silently drop the odd bytes: 10 bytes
  // would pass as two floats.
  if (vec->get_binary().size() % 4 != 0) return failf("entry: vector of {} bytes", vec->get_binary().size());
  e.Vector = vectors.take(vec->get_binary());
  return e;
}

Result<Derived> decode_record(const json& obj) {
  if (!obj.is_object()) return failf("record is not an object");
  const Fields f(obj, "record");
  Derived d;
  d.IndexVersion = TRY(f.integer("index_version"));
  d.Model = TRY(f.text("model"));
  d.Dim = TRY(f.integer("dim"));
  const json* entries = TRY(f.member("entries", json::value_t::object));
  // The arena needs the total before the first vector is decoded, hence a separate pass over the
  // entries ahead of the loop.
  VectorArena vectors(vectorFloats(*entries));
  for (const auto& [path, value] : entries->items()) {
    auto e = decode_entry(value, vectors);
    // One bad entry fails the whole record; no partial result is returned. The path is added to
    // the error to show which entry it was.
    if (!e) return fail(wrapf(e.error(), "entry {}", text::quote(path)));
    d.Entries.emplace(path, std::move(*e));
  }
  return d;
}

}  // namespace

// The payload is encoded first, because the header in front of it carries its length and digest.
// Any field added here needs its counterpart in decode_entry or decode_record, which treat a
// missing field as an error.
std::string encode_sidecar(const Derived& der) {
  json entries = json::object();
  for (const auto& [path, e] : der.Entries) {
    entries[path] = {{"wrote_title", e.WroteTitle},
                     {"wrote_summary", e.WroteSummary},
                     {"obs_summary", e.ObsSummary},
                     {"obs_mtime", e.ObsMTime},
                     {"obs_size", e.ObsSize},
                     {"embed_text", e.EmbedText},
                     {"vector", json::binary(vector_bytes(e.Vector))}};
  }
  const json record = {
      {"index_version", der.IndexVersion}, {"model", der.Model}, {"dim", der.Dim}, {"entries", entries}};
  std::string payload;
  json::to_cbor(record, payload);
  std::string out(kMagic);
  put_be(out, kFormatVersion, 4);
  put_be(out, payload.size(), 8);
  Sha256 digest;
  digest.update(payload);
  out += digest.digest();
  return out + payload;
}

Result<Derived> decode_sidecar(std::string_view bytes) {
  // The size check has to come first, as the reads at fixed offsets below depend on a complete
  // header.
  if (bytes.size() < kHeaderSize || !bytes.starts_with(kMagic)) return failf("not a sidecar file");
  if (const uint64_t version = get_be(bytes.substr(8), 4); version != kFormatVersion) {
    return failf("sidecar format version {}, this build reads {}", version, kFormatVersion);
  }
  const std::string_view payload = bytes.substr(kHeaderSize);
  // The length must match exactly, so extra bytes at the end are refused as well as missing ones.
  if (get_be(bytes.substr(12), 8) != payload.size()) return failf("sidecar cut short or overlong");
  Sha256 digest;
  digest.update(payload);
  // The digest is compared before the CBOR is parsed, so the parser only sees a payload that
  // matches its checksum.
  if (digest.digest() != bytes.substr(20, 32)) return failf("sidecar checksum mismatch");
  auto record = tessarune::json::from_cbor(payload);
  if (!record) return fail(wrap("sidecar payload", record.error()));
  return decode_record(*record);
}

// A missing file, an unreadable format and a foreign index version all give an empty Derived,
// which callers cannot tell apart. Only a file that exists but cannot be read from disk is an
// error.
Result<Derived> Store::readDerived() const {
  const std::string p = sidecar_path();
  auto data = fs::read_file(p);
  if (!data) {
    if (fs::is_not_exist(data.error())) return Derived{};
    return fail(wrapf(data.error(), "kb: read {}", p));
  }
  auto der = decode_sidecar(*data);
  if (!der) {
    log.warn("[kb] sidecar is unreadable, vectors will be rebuilt next run", {{"err", der.error()}});
    return Derived{};
  }
  // A stored index version of 0 is taken as the current one and passes the check that follows.
  if (der->IndexVersion == 0) der->IndexVersion = kIndexVersion;
  if (der->IndexVersion != kIndexVersion) {
    log.warn("[kb] sidecar was written by another build; vectors will be rebuilt",
             {{"written_by_version", der->IndexVersion}, {"this_build_version", kIndexVersion}});
    return Derived{};
  }
  return der;
}

Result<void> Store::saveSidecar() {
  Derived snapshot;
  {
    // The lock covers only the copy; encoding and writing work on the snapshot, so they do not
    // hold up writers. A change made after this block is not in the file until the next save.
    std::shared_lock lock(mu);
    snapshot = der.clone();
  }
  std::string bytes;
  // Turns an exception from the encoding into an error result, as the callers expect failures in
  // that form.
  try {
    bytes = encode_sidecar(snapshot);
  } catch (const std::exception& e) {
    return fail(wrap("kb: encode sidecar", Error(e.what())));
  }
  if (auto r = persist::AtomicWrite(sidecar_path(), bytes, newTmpSuffix()); !r) {
    return fail(wrap("kb: write sidecar", r.error()));
  }
  return ok();
}

}  // namespace tessarune::kb
