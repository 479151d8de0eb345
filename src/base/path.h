// Slash-separated paths: lexical clean, join and relative path with the usual semantics, and a
// resolve under a root that follows symbolic links and refuses every way out.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tessarune::path {

// The path a name resolved outside its root would have had; wrapped by resolve_under.
extern const Error ErrOutsideRoot;  // "path escapes its root"

// Shortest lexical equivalent: repeated slashes, "." and inner ".." removed; "" becomes ".".
std::string clean(std::string_view p);
// Joins the non-empty elements with "/" and cleans the result; all empty gives "".
std::string join(std::string_view a, std::string_view b);
template <class... More>
std::string join(std::string_view a, std::string_view b, std::string_view c, More&&... more) {
  return join(join(a, b), c, std::forward<More>(more)...);
}
// target relative to base, both cleaned; fails when one is absolute and the other is not, or when
// base has ".." elements the target cannot match.
Result<std::string> rel(std::string_view base, std::string_view target);

bool is_abs(std::string_view p);
std::string dir(std::string_view p);   // all but the last element, cleaned; "." if none
std::string base(std::string_view p);  // the last element; "." for empty, "/" for root
std::string ext(std::string_view p);   // from the last "." of the last element, or ""
// True when p (cleaned) is root itself or lies below it, lexically.
bool within(std::string_view root, std::string_view p);

// The real path (symbolic links followed) of root/name, where name is relative to root or absolute.
// Elements that do not exist yet are taken as they stand, so a path for a new file resolves too;
// a ".." after one climbs back, and links met from there on are followed again.
// Fails, wrapping ErrOutsideRoot, when the result lies outside root's real path; fails when root
// does not exist or a link loop is met.
Result<std::string> resolve_under(std::string_view root, std::string_view name);

// The real path of an existing file or directory.
Result<std::string> real_path(std::string_view p);

}  // namespace tessarune::path
