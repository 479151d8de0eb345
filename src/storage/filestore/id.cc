// The session-id rule and the store's default logger.
#include <cctype>

#include "base/ids.h"
#include "base/text.h"
#include "obs/obs.h"
#include "storage/filestore/filestore.h"

namespace tessarune::filestore {
namespace {

// True for an empty string too; parse_uuid calls it only once the length is known to be 32.
bool hex_digits(std::string_view s) {
  for (char c : s) {
    // The cast matters because isxdigit is undefined for a negative char, which a byte above 127
    // can be.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Accepts the usual textual forms of a UUID: 8-4-4-4-12 digits in either case, the same inside
// braces or after "urn:uuid:", and the 32 digits without hyphens.
Result<void> parse_uuid(std::string_view s) {
  // The length alone picks the form: 32 is bare digits, 36 is hyphenated, 38 adds two braces and
  // 45 adds the nine characters of the urn prefix. The last two are cut down to 36 and share the
  // loop below.
  switch (s.size()) {
    case 32:
      if (!hex_digits(s)) return failf("invalid UUID format");
      return ok();
    case 36 + 9:
      if (!text::equal_fold(s.substr(0, 9), "urn:uuid:")) {
        return failf("invalid urn prefix: {}", text::quote(s.substr(0, 9)));
      }
      s.remove_prefix(9);
      break;
    case 36 + 2:
      if (s.front() != '{' || s.back() != '}') return failf("invalid UUID format");
      s = s.substr(1, 36);
      break;
    case 36:
      break;
    default:
      return failf("invalid UUID length: {}", s.size());
  }
  // Groups of 8, 4, 4, 4 and 12 digits put the hyphens at 8, 8+5=13, 18 and 23.
  for (size_t i = 0; i < s.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) {
      return failf("invalid UUID format");
    }
  }
  return ok();
}

}  // namespace

// An id becomes a folder name under the store's root, so separators and ".." are refused before
// its form is looked at.
Result<void> validateID(std::string_view id) {
  if (id.empty()) return failf("session id is empty");
  if (id.size() > 64) return failf("session id is too long");
  if (id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos ||
      id.find("..") != std::string_view::npos) {
    return failf("session id {} contains path separators", text::quote(id));
  }
  if (auto r = parse_uuid(id); !r) return fail(wrap("session id is not a uuid", r.error()));
  // parse_uuid takes several spellings of one id; this leaves one, so a session has a single
  // folder name and cache key.
  if (!is_canonical_uuid(id)) return failf("session id is not in canonical form");
  return ok();
}

const logging::Logger& default_logger() {
  static const logging::Logger discard = obs::Discard();
  return discard;
}

// The result refers into the argument when a logger is set, so it must not outlive that optional.
const logging::Logger& pick_logger(const std::optional<logging::Logger>& logger) {
  return logger ? *logger : default_logger();
}

}  // namespace tessarune::filestore
