// Glob patterns over slash-separated paths, with "**" for any number of directories (glibc's
// fnmatch has no "**").
//
// `*` and `?` match within one path element, `[...]` is a character class (`^` or `!` negates,
// `a-z` ranges), `{a,b}` alternatives (they may nest), `\` escapes the next character, and `**` as a
// whole element matches zero or more elements. Matching is case-sensitive and covers the whole path.
// Braces are expanded one alternative at a time; each expansion is matched in time bounded by its
// length times the path's, whatever its stars.
#pragma once

#include <string_view>

namespace tessarune::fsx {

// False for an unclosed class or brace, an empty class, or a trailing "\".
bool glob_valid(std::string_view pattern);
// Whether path matches pattern; an invalid pattern matches nothing.
bool glob_match(std::string_view pattern, std::string_view path);

}  // namespace tessarune::fsx
