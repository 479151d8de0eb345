/*
 * Tests the YAML reader in two layers: parse, which turns text into a tree of nodes with kinds and
 * lines, and decode_strict, which fills a C++ record from that text. The records at the top name
 * their keys through yaml_keys overloads or decode themselves, and the decoding tests fill them.
 * Expected messages are compared word for word, so rewording an error in the reader means changing
 * the tables here too. Inputs that could exhaust memory are parsed in a forked child, which sends
 * its result and memory growth back through a pipe.
 */
#include "yaml/yaml.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/text.h"

#include <gtest/gtest.h>

namespace tessarune::yaml {

// Records of the shape configuration files have: nested records, lists, maps, optionals and
// free-form values.
struct Inner {
  std::string name;
  int64_t size = 0;
};
// The order of the calls is the order in which an unknown-key error lists the known keys, here
// "name, size".
void yaml_keys(Fields<Inner>& f) {
  f("name", &Inner::name)("size", &Inner::size);
}

// Title and count start with values that differ from the empty string and zero, so a test can tell
// a field left alone from one that was reset.
struct Outer {
  std::string title = "prefilled";
  bool on = false;
  int64_t count = 7;
  std::optional<float> ratio;
  std::optional<bool> flag;
  Inner inner;
  std::vector<std::string> tags;
  std::vector<Inner> items;
  std::map<std::string, std::string> env;
  std::map<std::string, nlohmann::json> extra;
};
// The tests for unknown keys spell this list out in the same order; a key added or moved here must
// be changed there as well.
void yaml_keys(Fields<Outer>& f) {
  f("title", &Outer::title)("on", &Outer::on)("count", &Outer::count)("ratio", &Outer::ratio);
  f("flag", &Outer::flag)("inner", &Outer::inner)("tags", &Outer::tags)("items", &Outer::items);
  f("env", &Outer::env)("extra", &Outer::extra);
}

// Decodes itself and tolerates a bad value by leaving a note.
struct Lenient {
  std::string value = "default";
  // A note does not fail the decoding: value keeps what it held before. The check is on the node's
  // kind, so an unquoted 5 is an integer and gets a note here, while a plain std::string field
  // accepts it as "5".
  void decode_yaml(const Node& n, Decoder& d) {
    if (n.kind == Kind::text) {
      value = n.text;
    } else {
      d.note(n, "not a text");
    }
  }
};
struct WithLenient {
  Lenient a, b;
};
void yaml_keys(Fields<WithLenient>& f) {
  f("a", &WithLenient::a)("b", &WithLenient::b);
}

// A file that other versions of a program share: keys it does not know are passed over.
struct Shared {
  int64_t version = 0;
  Inner strict;
};
// The skipping covers the keys of Shared itself. The nested Inner has its own yaml_keys without
// it, so an unknown key under strict is still an error.
void yaml_keys(Fields<Shared>& f) {
  f("version", &Shared::version)("strict", &Shared::strict).skip_unknown();
}

namespace {

// An error of another type gives an empty list, so a comparison with expected problems fails with
// readable output and no null pointer is followed.
std::vector<std::string> problems_of(const Error& e) {
  const TypeError* t = as<TypeError>(e);
  return t ? t->problems : std::vector<std::string>{};
}

TEST(Parse, EmptyAndCommentOnlyContentHasNoDocument) {
  for (const char* content : {"", "   \n\n", "# only a comment\n\n  # another\n"}) {
    auto r = parse(content);
    ASSERT_FALSE(r.has_value()) << content;
    EXPECT_TRUE(is(r.error(), ErrEmpty));
    EXPECT_EQ(r.error().message(), "the file is empty (or contains only comments)");
  }
  // A document marker alone is a document holding null, not an empty file.
  auto doc = parse("---\n");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->kind, Kind::null);
}

// The second document is broken on purpose: if the reader went past the second marker, the parse
// would fail.
TEST(Parse, OnlyTheFirstDocumentIsRead) {
  auto r = parse("a: 1\n---\n: : [ not yaml at all\n");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->members.size(), 1u);
  EXPECT_EQ(r->members[0].first.text, "a");
}

TEST(Parse, SyntaxErrorsNameTheLine) {
  auto r = parse("a: 1\nb: [1, 2\nc: 3\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("yaml: line ")) << r.error().message();
  auto colon = parse("a: 1\nb: c: d\n");
  ASSERT_FALSE(colon.has_value());
  EXPECT_TRUE(colon.error().message().starts_with("yaml: line 2: ")) << colon.error().message();
}

// Line i is indented by i spaces, so each k is the child of the one before it and the nesting goes
// 3000 levels below extra. The parse has to end in an error, since unbounded recursion would
// exhaust the stack and kill the whole test program.
TEST(Parse, DeepNestingIsRefusedNotOverflowed) {
  std::string deep = "extra:\n";
  for (int i = 1; i <= 3000; ++i) deep += std::string(i, ' ') + "k:\n";
  auto r = parse(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().ends_with(": values are nested too deeply")) << r.error().message();
}

TEST(Parse, ScalarKindsFollowTheCoreSchemaAndQuotesMakeText) {
  struct Case {
    const char* value;
    Kind kind;
  };
  // Near misses sit beside the real forms: yes and on are text in the core schema, 0x lacks
  // digits, and 1.2.3 and 60s only begin like numbers. Quotes, the !!str tag and a block scalar
  // each turn what would be a number into text.
  const Case cases[] = {
      {"5", Kind::integer},      {"-12", Kind::integer},   {"+3", Kind::integer},    {"0x1F", Kind::integer},
      {"0o17", Kind::integer},   {"1.5", Kind::floating},  {"1e3", Kind::floating},  {".5", Kind::floating},
      {"-.inf", Kind::floating}, {".nan", Kind::floating}, {"true", Kind::boolean},  {"FALSE", Kind::boolean},
      {"yes", Kind::text},       {"on", Kind::text},       {"60s", Kind::text},      {"1.2.3", Kind::text},
      {"0x", Kind::text},        {"~", Kind::null},        {"null", Kind::null},     {"", Kind::null},
      {"\"5\"", Kind::text},     {"'true'", Kind::text},   {"\"null\"", Kind::text}, {"!!str 5", Kind::text},
      {"|\n  5\n", Kind::text},
  };
  for (const Case& c : cases) {
    auto r = parse(std::string("v: ") + c.value + "\n");
    ASSERT_TRUE(r.has_value()) << c.value << ": " << r.error().message();
    ASSERT_EQ(r->members.size(), 1u);
    EXPECT_EQ(r->members[0].second.kind, c.kind) << c.value;
  }
}

// What a parse in a child process gave, and how far it raised the child's peak memory: the peak
// is the child's own, so nothing the test program did before counts.
struct Contained {
  std::string message;  // the error's text, or "ok"
  // Stays 0 when no result came back, so the message has to be checked as well as the growth.
  long grown_kib = 0;
};

// Linux reports ru_maxrss in KiB. It is a high-water mark that does not fall when memory is freed,
// so the difference of two readings shows the growth of the peak.
long peak_kib() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// The child sends the growth, a newline and the message; the parent splits at the first newline,
// so a message may hold newlines of its own. The parent must close its write end first, or read
// would never see the end of the data. It reads to the end before waiting, so a child blocked on a
// full pipe cannot deadlock with it. The child leaves through _exit so that it runs neither the
// remaining tests nor the exit handlers inherited from the parent.
Contained parse_in_child(const std::string& content) {
  int fds[2];
  if (::pipe(fds) != 0) return {"no pipe"};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    const long before = peak_kib();
    auto r = parse(content);
    const std::string out = fmt::format("{}\n{}", peak_kib() - before, r ? "ok" : r.error().message());
    const bool sent = ::write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
    ::_exit(sent ? 0 : 1);
  }
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  const size_t nl = got.find('\n');
  // The status is the raw value from waitpid, not an exit code: an exit with 1 shows as 256.
  if (nl == std::string::npos) return {"the child died: status " + std::to_string(status)};
  return {got.substr(nl + 1), std::stol(got.substr(0, nl))};
}

// n aliases of anchor as a flow list.
std::string aliases(std::string_view anchor, int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += fmt::format("{}*{}", i ? ", " : "", anchor);
  return out + "]";
}

// An alias becomes a full copy of its anchor's value but carries the line of the alias, here 2 and
// not 1.
TEST(Parse, AliasesAreExpandedWithinABound) {
  auto r = parse("base: &b {name: x}\ncopy: *b\n");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->members[1].second.kind, Kind::map);
  EXPECT_EQ(r->members[1].second.members[0].second.text, "x");
  EXPECT_EQ(r->members[1].second.line, 2);

  // Ten levels of ten aliases each would expand to ten billion values.
  std::string levels = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; ++i) {
    levels += fmt::format("a{}: &a{} {}\n", i, i, aliases(fmt::format("a{}", i - 1), 10));
  }
  const auto text_of = [](int line) {
    return fmt::format(
        "yaml: line {}: the document holds more than 16 MiB of text once its aliases are expanded", line);
  };
  struct Case {
    const char* name;
    std::string content;
    std::string error;
  };
  const Case cases[] = {
      {"ten levels of ten aliases", levels,
       "yaml: line 5: the document holds more than 100000 values once its aliases are expanded"},
      // 2 GB of text from one 1 MiB string.
      {"2000 aliases of a 1 MiB string",
       "s: &s \"" + std::string(1 << 20, 'm') + "\"\nl: " + aliases("s", 2000) + "\n", text_of(2)},
      // 40 aliases of a list of 100 aliases of a 10 KiB string: 40 MB from 10 KB.
      {"nested anchors of a 10 KiB string",
       "s: &s " + std::string(10 << 10, 'k') + "\nl: &l " + aliases("s", 100) + "\nm: " + aliases("l", 40) +
           "\n",
       text_of(3)},
      // The table of anchors keeps a copy of its own.
      {"one anchored 9 MiB string", "s: &s " + std::string(9 << 20, 'n') + "\n", text_of(1)},
  };
  for (const Case& c : cases) {
    const Contained got = parse_in_child(c.content);
    EXPECT_EQ(got.message, c.error) << c.name;
    // 256 << 10 KiB is 256 MiB, far below the 2 GB a full expansion would take, so a check made
    // only after expanding would fail here.
    EXPECT_LT(got.grown_kib, 256 << 10) << c.name;
  }
}

// What the scanner would drop or swallow without a word is an error at its line.
TEST(Parse, NothingOfTheFirstDocumentIsDropped) {
  const std::string outside =
      "this line lies outside the document, which ended on an earlier line: a file's top-level keys must "
      "all start in the same column";
  const std::string unclosed = "a quoted value is never closed: the closing quote is missing";
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::string content;
    std::string error;  // empty: the content parses
  };
  // An unclosed quote is reported where it opens, not at the end of the text where the scanner
  // runs out. In 'it''s the doubled quote stands for one quote character and closes nothing. The
  // cases that parse hold quotes and broken text in places that must not count: comments, escapes,
  // and whatever follows the end of the first document.
  const Case cases[] = {
      {"  listen_addr: 127.0.0.1:7000\nlog_level: debug\nbogus: 1\n", "yaml: line 2: " + outside},
      {"listen_addr: \"127.0.0.1:7000\nlog_level: debug\nbogus: 1\n", "yaml: line 1: " + unclosed},
      {"a: 1\nb: 'it''s\nc: 2\n", "yaml: line 2: " + unclosed},
      {"a: 1\nb: &x !!str \"open\n", "yaml: line 2: " + unclosed},
      {bom + "a: \"open\n", "yaml: line 1: " + unclosed},
      {"a: 1\n]\n", "yaml: line 2: illegal flow end"},
      {"a: 1 # a comment\n\n# and a trailing one\n", ""},
      {"a: \"closed\" # \"a quote in a comment\n", ""},
      {"a: \"say \\\"hi\\\"\"\nb: 'it''s'\nc: 'x'''\n", ""},
      {bom + "a: \"x\"\nb: 'y'\n", ""},
      {"a: 1\n...\n", ""},
      {"a: 1\n...\nb: [\n", ""},
      {"a: 1\n# between\n--- # a later document\nb: \"never closed\n", ""},
  };
  for (const Case& c : cases) {
    auto r = parse(c.content);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.content << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.content;
      EXPECT_EQ(r.error().message(), c.error) << c.content;
    }
  }
}

// Plain scalars take the type of the field: the unquoted 5 in tags becomes the text "5", and 0x10
// becomes 16. Under extra there is no field type to follow, so the values keep their YAML kinds
// and ~ becomes a JSON null.
TEST(DecodeStrict, FillsEveryKindOfField) {
  Outer o;
  auto r = decode_strict(
      "title: Hello\non: true\ncount: 0x10\nratio: 0.25\nflag: false\ninner: {name: n, size: 3}\n"
      "tags: [a, 5, \"b\"]\nitems:\n  - name: one\n  - size: 2\nenv: {A: '1', B: two}\n"
      "extra: {temperature: 0.5, stop: [x, ~], nested: {deep: true}, big: 12}\n",
      o);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // On success the result holds the notes; a clean decode leaves none.
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(o.title, "Hello");
  EXPECT_TRUE(o.on);
  EXPECT_EQ(o.count, 16);
  EXPECT_EQ(o.ratio, 0.25f);
  EXPECT_EQ(o.flag, false);
  EXPECT_EQ(o.inner.name, "n");
  EXPECT_EQ(o.inner.size, 3);
  EXPECT_EQ(o.tags, (std::vector<std::string>{"a", "5", "b"}));
  ASSERT_EQ(o.items.size(), 2u);
  EXPECT_EQ(o.items[0].name, "one");
  EXPECT_EQ(o.items[1].size, 2);
  EXPECT_EQ(o.env, (std::map<std::string, std::string>{{"A", "1"}, {"B", "two"}}));
  EXPECT_EQ(
      nlohmann::json(o.extra),
      nlohmann::json::parse(R"({"temperature":0.5,"stop":["x",null],"nested":{"deep":true},"big":12})"));
  // nlohmann::json treats 12 and 12.0 as equal, so the comparison above would not notice an
  // integer stored as a float.
  EXPECT_TRUE(o.extra.at("big").is_number_integer());
}

// Records and maps merge into what is there, by field and by key, while a list is replaced whole:
// tags ends as just "new". A key with no value, such as count, is null and counts as absent.
TEST(DecodeStrict, AbsentAndNullKeysKeepPrefilledValuesAndMapsMerge) {
  Outer o;
  o.inner.size = 9;
  o.env = {{"KEEP", "k"}, {"B", "old"}};
  o.tags = {"old"};
  auto r = decode_strict("count:\ninner: {name: x}\nenv: {B: new}\ntags: [new]\n", o);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(o.title, "prefilled");
  EXPECT_EQ(o.count, 7);
  EXPECT_EQ(o.inner.size, 9);
  EXPECT_EQ(o.inner.name, "x");
  EXPECT_EQ(o.env, (std::map<std::string, std::string>{{"B", "new"}, {"KEEP", "k"}}));
  EXPECT_EQ(o.tags, (std::vector<std::string>{"new"}));
}

// Decoding goes on after a problem, so one run reports them together in line order. The path in a
// message joins record keys with dots and list positions, counted from 0, in brackets:
// items[1].size is the size of the second item.
TEST(DecodeStrict, EveryProblemIsReportedWithItsLine) {
  struct Case {
    const char* name;
    const char* content;
    std::vector<std::string> problems;
  };
  const std::string keys = "(known keys: title, on, count, ratio, flag, inner, tags, items, env, extra)";
  const Case cases[] = {
      {"unknown key", "title: x\ntitel: y\n", {"line 2: unknown key \"titel\" " + keys}},
      {"nested unknown key",
       "inner:\n  name: a\n  colour: red\n",
       {"line 3: unknown key \"colour\" under inner (known keys: name, size)"}},
      {"duplicate key",
       "count: 1\ntitle: a\ncount: 2\n",
       {"line 3: duplicate key \"count\" (first given on line 1)"}},
      {"duplicate in a map",
       "env:\n  A: x\n  A: y\n",
       {"line 3: duplicate key \"A\" under env (first given on line 2)"}},
      {"quoted integer", "count: \"5\"\n", {"line 1: count: expected an integer, found the text \"5\""}},
      {"float for integer", "count: 1.5\n", {"line 1: count: expected an integer, found the number 1.5"}},
      {"word for bool", "on: yes\n", {"line 1: on: expected true or false, found the text \"yes\""}},
      {"list for text", "title: [a]\n", {"line 1: title: expected a text, found a list"}},
      {"text for list", "tags: a\n", {"line 1: tags: expected a list, found the text \"a\""}},
      {"map in list of texts",
       "tags:\n  - a\n  - {b: c}\n",
       {"line 3: tags[1]: expected a text, found a mapping"}},
      {"nested in list",
       "items:\n  - name: a\n  - size: big\n",
       {"line 3: items[1].size: expected an integer, found the text \"big\""}},
      {"out of range",
       "count: 99999999999999999999\n",
       {"line 1: count: 99999999999999999999 is out of range for a 64-bit integer"}},
      {"not a mapping", "- a\n- b\n", {"line 1: expected a mapping, found a list"}},
      {"all of them",
       "titel: x\ncount: \"5\"\non: 1\ncount: 2\n",
       {"line 1: unknown key \"titel\" " + keys, "line 2: count: expected an integer, found the text \"5\"",
        "line 3: on: expected true or false, found the integer 1",
        "line 4: duplicate key \"count\" (first given on line 2)"}},
  };
  for (const Case& c : cases) {
    // A fresh record for each case, since a failed decode may already have filled some fields.
    Outer o;
    auto r = decode_strict(c.content, o);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(problems_of(r.error()), c.problems) << c.name;
    EXPECT_EQ(r.error().message(), "yaml: " + text::join(c.problems, "; ")) << c.name;
  }
}

// The value of a skipped key may have any shape, here a mapping. Skipping does not switch off the
// check for duplicates: the second later is refused although the key is unknown.
TEST(DecodeStrict, SkippedUnknownKeysOfOneRecordOnly) {
  Shared ok;
  ASSERT_TRUE(decode_strict("later: {a: 1}\nversion: 3\nstrict: {name: n}\n", ok).has_value());
  EXPECT_EQ(ok.version, 3);
  EXPECT_EQ(ok.strict.name, "n");

  // Repeats are still refused, and a nested record that does not skip still refuses its unknowns.
  Shared bad;
  auto r = decode_strict("later: 1\nlater: 2\nstrict: {colour: red}\nversion: x\n", bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(problems_of(r.error()),
            (std::vector<std::string>{"line 2: duplicate key \"later\" (first given on line 1)",
                                      "line 3: unknown key \"colour\" under strict (known keys: name, size)",
                                      "line 4: version: expected an integer, found the text \"x\""}));
}

// Decoding passes on the parser's error for empty content instead of succeeding with an untouched
// record, so a caller can tell an empty file from one with only defaults.
TEST(DecodeStrict, EmptyContentIsTheEmptyError) {
  Outer o;
  auto r = decode_strict("# nothing here\n", o);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(is(r.error(), ErrEmpty));
}

// The integer under a draws a note, yet the decode succeeds and b is still filled. The key and
// line come from the decoder, as Lenient passes only the node and the text.
TEST(DecodeStrict, NotesCarryTheKeyAndLine) {
  WithLenient w;
  auto r = decode_strict("a: 5\nb: fine\n", w);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].key, "a");
  EXPECT_EQ((*r)[0].line, 1);
  EXPECT_EQ((*r)[0].text, "not a text");
  EXPECT_EQ(w.a.value, "default");
  EXPECT_EQ(w.b.value, "fine");
}

}  // namespace
}  // namespace tessarune::yaml
