// Just enough HTML for reading a results page: tags found one after another, their attributes
// and classes, and the text between them with character references decoded. It never fails: a
// page it does not understand yields fewer tags, not an error.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tessarune::webtools::html {

struct Tag {
  std::string name;  // lower case, without "/"
  bool closing = false;
  std::string_view attrs;  // the raw text after the name
  size_t begin = 0;        // the "<"
  size_t end = 0;          // one past the ">"
};

// The next tag at or after from; comments and doctypes are skipped, and a script or style
// element comes back as one tag that ends after its closing tag.
std::optional<Tag> next_tag(std::string_view page, size_t from);
// The position of the tag that closes an element named name opened before from (nested elements
// of the same name counted), or the page's end.
size_t closing_tag(std::string_view page, size_t from, std::string_view name);

// An attribute's value, decoded; none when absent.
std::optional<std::string> attr(std::string_view attrs, std::string_view name);
bool has_class(std::string_view attrs, std::string_view cls);

// &amp; &lt; &gt; &quot; &#39; &apos; &nbsp; and numeric references; others stay as written.
std::string decode_entities(std::string_view s);
// Tags dropped, references decoded, white space collapsed to single blanks and trimmed.
std::string text_of(std::string_view fragment);

}  // namespace tessarune::webtools::html
