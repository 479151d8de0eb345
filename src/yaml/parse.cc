// The document tree, built from yaml-cpp's parser events so that every key, repeats included, keeps
// its line and quoted scalars stay distinguishable from plain ones.
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "yaml/yaml.h"

namespace tessarune::yaml {

const Error ErrEmpty("the file is empty (or contains only comments)");

namespace {

// Aliases are copied into the tree, and so is every anchored value into the table of anchors; these
// bound what a small file of nested or repeated aliases can make the reader build.
constexpr size_t kMaxValues = 100000;
constexpr size_t kMaxTextBytes = size_t{16} << 20;

struct Refused {
  int line;
  std::string text;
};

// What a value costs once built: itself and everything under it.
struct Cost {
  size_t values = 0;
  size_t bytes = 0;
  Cost& operator+=(const Cost& o) {
    values += o.values;
    bytes += o.bytes;
    return *this;
  }
};

bool digits(std::string_view s, std::string_view allowed) {
  return !s.empty() && s.find_first_not_of(allowed) == std::string_view::npos;
}

std::string_view unsigned_part(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return s;
}

bool is_int(std::string_view s) {
  if (s.starts_with("0o")) return digits(s.substr(2), "01234567");
  if (s.starts_with("0x")) return digits(s.substr(2), "0123456789abcdefABCDEF");
  return digits(unsigned_part(s), "0123456789");
}

bool is_float(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  s = unsigned_part(s);
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
  const size_t e = s.find_first_of("eE");
  if (e != std::string_view::npos) {
    if (!digits(unsigned_part(s.substr(e + 1)), "0123456789")) return false;
    s = s.substr(0, e);
  }
  const size_t dot = s.find('.');
  if (dot == std::string_view::npos) return digits(s, "0123456789");
  const std::string_view whole = s.substr(0, dot), frac = s.substr(dot + 1);
  if (whole.empty()) return digits(frac, "0123456789");
  return digits(whole, "0123456789") && (frac.empty() || digits(frac, "0123456789"));
}

Kind plain_kind(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    return Kind::boolean;
  }
  if (is_int(s)) return Kind::integer;
  if (is_float(s)) return Kind::floating;
  return Kind::text;
}

int line_of(const YAML::Mark& m) {
  return m.line < 0 ? 0 : m.line + 1;
}

// Whether the scalar whose properties ("&anchor", "!tag") or opening quote stand at pos is quoted
// and never closed: the scanner then takes the rest of the file as its text.
bool unclosed_quote(std::string_view s, size_t pos) {
  while (pos < s.size()) {
    const char c = s[pos];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++pos;
    } else if (c == '#') {
      pos = s.find('\n', pos);
    } else if (c == '&' || c == '!') {
      pos = s.find_first_of(" \t\r\n", pos);
    } else {
      break;
    }
  }
  if (pos >= s.size() || (s[pos] != '"' && s[pos] != '\'')) return false;
  const char quote = s[pos];
  for (size_t i = pos + 1; i < s.size(); ++i) {
    if (quote == '"' && s[i] == '\\') {
      ++i;
    } else if (s[i] == quote) {
      if (quote == '"' || i + 1 == s.size() || s[i + 1] != '\'') return false;
      ++i;  // '' is a quote inside single quotes
    }
  }
  return true;
}

class Builder final : public YAML::EventHandler {
 public:
  // content as the scanner's positions count it, that is without a byte-order mark.
  explicit Builder(std::string_view content) : content_(content) {}

  std::optional<Node> root;
  int last_line = 0;  // of the last value of the document, 1-based

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& m, YAML::anchor_t anchor) override {
    add(Node{Kind::null, line_of(m), {}, {}, {}}, anchor);
  }

  void OnScalar(const YAML::Mark& m, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    // yaml-cpp tags every quoted or block scalar "!" and leaves plain ones "?".
    const bool text = tag == "!" || tag == "tag:yaml.org,2002:str";
    if (text && m.pos >= 0 && unclosed_quote(content_, static_cast<size_t>(m.pos))) {
      throw Refused{line_of(m), "a quoted value is never closed: the closing quote is missing"};
    }
    add(Node{text ? Kind::text : plain_kind(value), line_of(m), value, {}, {}}, anchor);
  }

  void OnAlias(const YAML::Mark& m, YAML::anchor_t anchor) override {
    const auto it = anchors_.find(anchor);
    if (it == anchors_.end()) throw Refused{line_of(m), "an alias may not refer to a value that contains it"};
    charge(it->second.second, line_of(m));
    Node copy = it->second.first;
    copy.line = line_of(m);
    attach(std::move(copy), it->second.second);
  }

  void OnSequenceStart(const YAML::Mark& m, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(Kind::list, m, anchor);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& m, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(Kind::map, m, anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Open {
    Node node;
    YAML::anchor_t anchor;
    Cost cost;
    std::optional<Node> key;
  };

  void open(Kind kind, const YAML::Mark& m, YAML::anchor_t anchor) {
    charge({1, 0}, line_of(m));
    open_.push_back(Open{Node{kind, line_of(m), {}, {}, {}}, anchor, {1, 0}, std::nullopt});
  }

  void close() {
    Open done = std::move(open_.back());
    open_.pop_back();
    remember(done.anchor, done.node, done.cost);
    attach(std::move(done.node), done.cost);
  }

  void add(Node n, YAML::anchor_t anchor) {
    const Cost cost{1, n.text.size()};
    charge(cost, n.line);
    remember(anchor, n, cost);
    attach(std::move(n), cost);
  }

  // The table of anchors holds a copy of its own, which counts as well.
  void remember(YAML::anchor_t anchor, const Node& n, const Cost& cost) {
    if (anchor == YAML::NullAnchor) return;
    charge(cost, n.line);
    anchors_[anchor] = {n, cost};
  }

  void attach(Node n, const Cost& cost) {
    last_line = std::max(last_line, n.line);
    if (open_.empty()) {
      root = std::move(n);
      return;
    }
    Open& parent = open_.back();
    parent.cost += cost;
    if (parent.node.kind == Kind::list) {
      parent.node.items.push_back(std::move(n));
    } else if (!parent.key) {
      parent.key = std::move(n);
    } else {
      parent.node.members.emplace_back(std::move(*parent.key), std::move(n));
      parent.key.reset();
    }
  }

  void charge(const Cost& cost, int line) {
    built_ += cost;
    if (built_.values > kMaxValues) {
      throw Refused{line, fmt::format("the document holds more than {} values once its aliases are expanded",
                                      kMaxValues)};
    }
    if (built_.bytes > kMaxTextBytes) {
      throw Refused{line,
                    fmt::format("the document holds more than {} MiB of text once its aliases are expanded",
                                kMaxTextBytes >> 20)};
    }
  }

  std::string_view content_;
  std::vector<Open> open_;
  std::map<YAML::anchor_t, std::pair<Node, Cost>> anchors_;
  Cost built_;
};

// Stops at the start of whatever follows the first document.
struct Rest final : public YAML::EventHandler {
  struct Found {
    YAML::Mark mark;
  };
  void OnDocumentStart(const YAML::Mark& m) override { throw Found{m}; }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
  }
  void OnMapEnd() override {}
};

// Whether one of the lines after the line `after` up to the line `upto` (both 1-based) is a
// document marker, "---" or "...": what follows it belongs to a later document.
bool marker_between(std::string_view s, int after, int upto) {
  int line = 1;
  for (size_t start = 0; start <= s.size() && line <= upto; ++line) {
    const size_t end = std::min(s.find('\n', start), s.size());
    const std::string_view l = s.substr(start, end - start);
    if (line > after && (l.starts_with("---") || l.starts_with("...")) &&
        (l.size() == 3 || l[3] == ' ' || l[3] == '\t' || l[3] == '\r')) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

// Anything after the first document that is not a later document was dropped by the scanner:
// a line indented less than the first, say. It is an error at its line.
void refuse_leftovers(YAML::Parser& parser, std::string_view content, int last_line) {
  int line = 0;
  try {
    Rest rest;
    if (!parser.HandleNextDocument(rest)) return;
  } catch (const Rest::Found& f) {
    line = line_of(f.mark);
  } catch (const YAML::Exception& e) {
    line = line_of(e.mark);
    if (!marker_between(content, last_line, line)) throw;
  }
  if (marker_between(content, last_line, line)) return;
  throw Refused{
      line,
      "this line lies outside the document, which ended on an earlier line: a file's top-level keys "
      "must all start in the same column"};
}

Error syntax_error(int line, std::string_view text) {
  if (line <= 0) return errorf("yaml: {}", text);
  return errorf("yaml: line {}: {}", line, text);
}

}  // namespace

Result<Node> parse(std::string_view content) {
  std::istringstream in{std::string(content)};
  // The scanner's positions do not count a byte-order mark.
  const std::string_view scanned = content.starts_with("\xEF\xBB\xBF") ? content.substr(3) : content;
  Builder b(scanned);
  try {
    YAML::Parser parser(in);
    if (!parser.HandleNextDocument(b)) return fail(ErrEmpty);
    if (b.root) refuse_leftovers(parser, scanned, b.last_line);
  } catch (const Refused& r) {
    return fail(syntax_error(r.line, r.text));
  } catch (const YAML::DeepRecursion& e) {
    return fail(syntax_error(line_of(e.mark), "values are nested too deeply"));
  } catch (const YAML::Exception& e) {
    return fail(syntax_error(line_of(e.mark), e.msg));
  } catch (const std::exception& e) {
    return fail(syntax_error(0, e.what()));
  }
  if (!b.root) return fail(ErrEmpty);
  return std::move(*b.root);
}

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::null:
      return "nothing";
    case Kind::boolean:
      return "a bool";
    case Kind::integer:
      return "an integer";
    case Kind::floating:
      return "a number";
    case Kind::text:
      return "a text";
    case Kind::list:
      return "a list";
    case Kind::map:
      return "a mapping";
  }
  return "a value";
}

}  // namespace tessarune::yaml
