/*
 * Tests how a YAML text is decoded into a record and how errors keep their cause while file names
 * and line shifts are added. Decoding writes over a record that the caller may have filled with
 * defaults, and returns tolerated values through an optional list. Errors form a chain: is() and
 * as() look through the wrappers, so callers can ask for a kind of error without reading its text.
 */
#include "spec/records.h"

#include <gtest/gtest.h>

#include "spec/decl/decl.h"

namespace tessarune::spec {
namespace {

TEST(DecodeStrict, CommentsOnlyIsTheEmptyErrorThroughWrappers) {
  decl::Provider p;
  auto r = decodeStrict("# a provider, some day\n\n   \n", p);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(is(r.error(), ErrEmptyFile));
  // file_error adds the path without adding text, so the path appears once in the message, from
  // the wrapf prefix.
  const Error wrapped = wrapf(file_error("llm/x.yaml", r.error()), "config: parse {}", "llm/x.yaml");
  EXPECT_TRUE(is(wrapped, ErrEmptyFile));
  EXPECT_EQ(wrapped.message(), "config: parse llm/x.yaml: the file is empty (or contains only comments)");
}

TEST(DecodeStrict, UnknownKeyNamesItsLine) {
  decl::Agent a;
  auto r = decodeStrict("model: p/m\n\ndescripton: typo\n", a);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().find("line 3: unknown key \"descripton\"") != std::string::npos)
      << r.error().message();
  ASSERT_NE(as<yaml::TypeError>(r.error()), nullptr);
}

TEST(DecodeStrict, AbsentKeysKeepPrefilledValuesAndLaterDocumentsAreIgnored) {
  decl::KB kb;
  kb.Index = "default";
  kb.BatchSize = 10;
  std::vector<yaml::Note> tolerated;
  // The text after the second --- is an unclosed list. The call succeeds because only the first
  // document is decoded.
  auto r = decodeStrict("top_k: 3\n---\nnot: [a, valid, document\n", kb, &tolerated);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(kb.Index, "default");
  EXPECT_EQ(kb.BatchSize, 10);
  EXPECT_EQ(kb.TopK, 3);
  EXPECT_TRUE(tolerated.empty());
}

TEST(DecodeStrict, ToleratedValuesReachTheCaller) {
  decl::Server s;
  s.LeaseTTL.v = std::chrono::minutes(10);
  // The list already holds a note, and decodeStrict must append to it, not replace it. The bare 5
  // becomes the second note, and the prefilled ten minutes stay.
  std::vector<yaml::Note> tolerated{{"earlier", 1, "kept"}};
  ASSERT_TRUE(decodeStrict("lease_ttl: 5\n", s, &tolerated).has_value());
  ASSERT_EQ(tolerated.size(), 2u);
  EXPECT_EQ(tolerated[1].key, "lease_ttl");
  EXPECT_EQ(s.LeaseTTL.value(), std::chrono::minutes(10));
}

TEST(FileError, TextIsTheCauseAlone) {
  const Error cause("missing type");
  const Error e = file_error("llm/deepseek.yaml", cause);
  EXPECT_EQ(e.message(), "missing type");
  ASSERT_NE(as<FileError>(e), nullptr);
  EXPECT_EQ(as<FileError>(e)->Path, "llm/deepseek.yaml");
  // is() searches the chain, while same() below checks that the direct cause is this very error.
  EXPECT_TRUE(is(e, cause));
  EXPECT_TRUE(e.cause()->same(cause));
  // Of two files in one chain, the outermost is found.
  const Error outer = file_error("agents/main.md", wrap("validate", e));
  EXPECT_EQ(as<FileError>(outer)->Path, "agents/main.md");
}

TEST(ParseShift, CarriesTheLinesInFrontOfTheFrontMatter) {
  const Error cause("yaml: line 4: unknown key \"x\"");
  const Error e = wrapf(parse_shift_error(2, cause), "config: parse {}", "agents/a.md");
  ASSERT_NE(as<parseShift>(e), nullptr);
  EXPECT_EQ(as<parseShift>(e)->lines, 2);
  EXPECT_EQ(parse_shift_error(2, cause).message(), cause.message());
  EXPECT_TRUE(is(e, cause));
}

}  // namespace
}  // namespace tessarune::spec
