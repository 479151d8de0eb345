#include "httpserver/inflate.h"

#include "base/text.h"

namespace tessarune::httpserver::detail {

namespace {

// Decoded bytes are handed out in pieces of at most this, so a small body that decodes to a huge
// one is stopped at its limit.
constexpr size_t kPiece = size_t{16} << 10;

Error trailing_bytes() {
  return errorf("httpserver: the request body has bytes after its coded end");
}

}  // namespace

std::optional<Inflater::Coding> Inflater::coding_of(std::string_view content_encoding) {
  const std::string_view v = text::trim_space(content_encoding);
  if (v.empty() || text::equal_fold(v, "identity")) return Coding::identity;
  if (text::equal_fold(v, "gzip") || text::equal_fold(v, "x-gzip")) return Coding::gzip;
  if (text::equal_fold(v, "deflate")) return Coding::deflate;
  return std::nullopt;
}

Inflater::Inflater(Coding coding) : coding_(coding) {
  // 16 + 15: a gzip wrapper; 15 alone: a zlib one, as "deflate" is sent.
  if (coding_ != Coding::identity) inflateInit2(&z_, coding_ == Coding::gzip ? 16 + MAX_WBITS : MAX_WBITS);
}

Inflater::~Inflater() {
  if (coding_ != Coding::identity) inflateEnd(&z_);
}

Result<void> Inflater::feed(std::string_view in, const std::function<bool(std::string_view)>& out) {
  if (coding_ == Coding::identity) {
    out(in);
    return ok();
  }
  if (ended_ && !in.empty()) return fail(trailing_bytes());
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z_.avail_in = static_cast<uInt>(in.size());
  char piece[kPiece];
  while (z_.avail_in > 0 && !ended_) {
    z_.next_out = reinterpret_cast<Bytef*>(piece);
    z_.avail_out = sizeof piece;
    const int r = inflate(&z_, Z_NO_FLUSH);
    if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR)
      return failf("httpserver: the request body does not decode: {}", z_.msg ? z_.msg : "corrupt data");
    ended_ = r == Z_STREAM_END;
    const size_t made = sizeof piece - z_.avail_out;
    if (made > 0 && !out(std::string_view(piece, made))) return ok();
    if (r == Z_BUF_ERROR && made == 0) break;
  }
  if (ended_ && z_.avail_in > 0) return fail(trailing_bytes());
  return ok();
}

}  // namespace tessarune::httpserver::detail
