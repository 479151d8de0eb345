/*
 * Checks, formats, parses and compares release tags. CheckTag is the wider rule, deciding which
 * tags may appear in URLs and file names; ParseTag accepts just plain numeric versions, so
 * "v1.2.3-rc1" passes the first and gives none in the second.
 */
#include <algorithm>
#include <charconv>

#include "base/text.h"
#include "desktop/release/release.h"

namespace tessarune::desktop::release {
namespace {

constexpr size_t kMaxTagLength = 128;

bool tag_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '+' || c == '-';
}

// A decimal number of digits only, within int's range.
std::optional<int> number(std::string_view s) {
  int n = 0;
  // from_chars would accept a leading minus sign, so "-1" has to be refused here.
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Catches overflow: "2147483648" is all digits but does not fit a 32-bit int.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace

Result<void> CheckTag(std::string_view tag) {
  // A tag becomes a URL path element and part of file names, so "/", ".." and the like never pass.
  const bool usable = !tag.empty() && tag.size() <= kMaxTagLength && tag.front() != '.' &&
                      tag.front() != '-' && std::ranges::all_of(tag, tag_char);
  if (!usable) return failf("release: the release tag {} is not usable", text::quote(tag));
  return ok();
}

std::string WrapperDir(std::string_view tag, std::string_view goos, std::string_view goarch) {
  return fmt::format("tessarune_{}_{}_{}", tag, goos, goarch);
}

std::string ArchiveFile(std::string_view tag, std::string_view goos, std::string_view goarch) {
  return WrapperDir(tag, goos, goarch) + (goos == "windows" ? ".zip" : ".tar.gz");
}

std::optional<Version> ParseTag(std::string_view tag) {
  std::string_view rest = text::trim_space(tag);
  if (rest.starts_with('v')) rest.remove_prefix(1);
  const std::vector<std::string> parts = text::split(rest, ".");
  // Must come before the loop, since values has room for three numbers.
  if (parts.size() > 3) return std::nullopt;
  int values[3] = {0, 0, 0};
  // Parts that are absent keep their 0, so "v1.2" becomes 1.2.0; an empty part, as in "1..2", is
  // refused by number.
  for (size_t i = 0; i < parts.size(); ++i) {
    const auto n = number(parts[i]);
    if (!n) return std::nullopt;
    values[i] = *n;
  }
  return Version{.Major = values[0], .Minor = values[1], .Patch = values[2]};
}

int Version::Compare(const Version& o) const {
  // The first differing number decides, compared as a number and not as text: 1.10.0 against 1.9.9
  // gives 1, because 10 is greater than 9 and Patch is not reached.
  for (auto [mine, theirs] : {std::pair{Major, o.Major}, {Minor, o.Minor}, {Patch, o.Patch}}) {
    if (mine != theirs) return mine < theirs ? -1 : 1;
  }
  return 0;
}

}  // namespace tessarune::desktop::release
