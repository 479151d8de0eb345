// The display and stored names of uploaded files.
#include <cstdint>

#include "base/ids.h"
#include "base/text.h"
#include "imaging/imaging.h"

namespace tessarune::imaging {
namespace {

constexpr size_t kMaxStemRunes = 60;
// A stored name must fit in one directory entry (NAME_MAX). An extension longer than this is no
// type anyone reads, and is cut so the stem keeps room.
constexpr size_t kMaxNameBytes = 255;
constexpr size_t kMaxExtBytes = 32;

bool is_control(char32_t r) {
  return r <= 0x1f || (r >= 0x7f && r <= 0x9f);
}

// The runes of s that keep() accepts; bytes that are no UTF-8 become U+FFFD.
template <class Keep>
std::string filter_runes(std::string_view s, Keep keep) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const text::Decoded d = text::decode_rune(s, i);
    i += static_cast<size_t>(d.size);
    if (keep(d.rune)) text::append_rune(out, d.rune);
  }
  return out;
}

std::string dropControl(std::string_view s) {
  return filter_runes(s, [](char32_t r) { return !is_control(r); });
}

std::string dropReserved(std::string_view s) {
  return filter_runes(s, [](char32_t r) { return r != '/' && r != ':' && r != '\\' && !is_control(r); });
}

// The first n runes of s, cut further to at most max_bytes bytes on a rune boundary.
std::string first_runes(std::string_view s, size_t n, size_t max_bytes) {
  size_t at = 0;
  for (size_t count = 0; at < s.size() && count < n; ++count) {
    const auto size = static_cast<size_t>(text::decode_rune(s, at).size);
    if (at + size > max_bytes) break;
    at += size;
  }
  return std::string(s.substr(0, at));
}

void put_be64(std::string& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

}  // namespace

std::string DisplayName(std::string_view sent) {
  if (const size_t sep = sent.find_last_of("/\\"); sep != std::string_view::npos) sent.remove_prefix(sep + 1);
  const std::string kept = dropControl(sent);
  std::string name(text::trim_space(kept));
  if (name == "." || name == "..") return "";
  return name;
}

std::string HashedName(std::string_view sent, uint64_t size, const Time& at) {
  const std::string display = DisplayName(sent);
  const size_t dot = display.rfind('.');
  const bool has_ext = dot != std::string::npos && dot != 0 && dot + 1 != display.size();
  const std::string stem = dropReserved(has_ext ? std::string_view(display).substr(0, dot) : display);
  const std::string ext =
      has_ext ? first_runes(dropReserved(std::string_view(display).substr(dot)), SIZE_MAX, kMaxExtBytes) : "";
  const std::string hash = "-" + hashOf(sent, size, at);
  return first_runes(stem, kMaxStemRunes, kMaxNameBytes - hash.size() - ext.size()) + hash + ext;
}

std::string hashOf(std::string_view sent, uint64_t size, const Time& at) {
  std::string data(sent);
  data += '\0';
  put_be64(data, size);
  data += '\0';
  const int64_t millis = at.unix_seconds() * 1000 + at.nanos() / 1'000'000;
  put_be64(data, static_cast<uint64_t>(millis));
  return sha256_hex(data).substr(0, 8);
}

}  // namespace tessarune::imaging
