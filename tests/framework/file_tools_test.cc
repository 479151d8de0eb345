// The file tools: over the local backend as agents use it, and the text they make of the backend's
// records (numbering, sorting, notices, errors).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/file_tools.h"
#include "framework/middleware.h"
#include "fsx/fsx.h"
#include "support/temp_dir.h"

namespace tessarune::framework {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Calls the file tools by name with JSON arguments, through the same call chain a tool call takes,
// and compares the text they return. The constructor indexes the tools by the name each one
// reports, and call() throws on a name that is not among them. One test works on real files in a
// temporary directory; the other uses Canned, whose fixed records make numbering, sorting and the
// placing of notices checkable to the character.
class Tools {
 public:
  explicit Tools(std::shared_ptr<const FsBackend> fs) {
    for (auto& t : new_file_tools(std::move(fs))) by_name_[t->info(Context())->name] = t;
  }
  Result<std::string> call(const std::string& name, json::Json args, const Context& ctx = Context()) {
    return ToolCallChain().call(ctx, *by_name_.at(name), {name, "c1"}, json::encode(args));
  }

 private:
  std::map<std::string, std::shared_ptr<const Tool>> by_name_;
};

TEST(FileTools, WriteReadEditAndSearchOverTheLocalBackend) {
  testing::TempDir dir;
  auto local = fsx::New(dir.path(), {}, {}, "", nullptr, nullptr);
  ASSERT_TRUE(local) << local.error().message();
  Tools tools(*local);
  // Nothing creates notes/ beforehand, so the write must also make the missing parent directory.
  const std::string file = dir / "notes/plan.md";

  auto wrote = tools.call("write_file", {{"file_path", file}, {"content", "one\ntwo\nthree\nfour\n"}});
  ASSERT_TRUE(wrote) << wrote.error().message();
  EXPECT_EQ(*wrote, "Wrote " + file);
  EXPECT_EQ(dir.read("notes/plan.md"), "one\ntwo\nthree\nfour\n");

  auto part = tools.call("read_file", {{"file_path", file}, {"offset", 2}, {"limit", 2}});
  ASSERT_TRUE(part);
  EXPECT_EQ(*part, "     2\ttwo\n     3\tthree");
  auto whole = tools.call("read_file", {{"file_path", file}});
  ASSERT_TRUE(whole);
  // The newline at the end of the file does not produce an empty fifth line.
  EXPECT_EQ(*whole, "     1\tone\n     2\ttwo\n     3\tthree\n     4\tfour");

  auto edited = tools.call("edit_file", {{"file_path", file}, {"old_string", "two"}, {"new_string", "TWO"}});
  ASSERT_TRUE(edited) << edited.error().message();
  EXPECT_EQ(dir.read("notes/plan.md"), "one\nTWO\nthree\nfour\n");
  // After the edit above, "o" still occurs twice, in "one" and in "four", so the edit is ambiguous
  // and is refused unless replace_all is given.
  auto twice = tools.call("edit_file", {{"file_path", file}, {"old_string", "o"}, {"new_string", "0"}});
  ASSERT_FALSE(twice);  // the backend's error is the tool's
  EXPECT_THAT(twice.error().message(), HasSubstr("replace_all"));

  dir.write("notes/other.md", "three again\n");
  auto listed = tools.call("ls", {{"path", dir / "notes"}});
  ASSERT_TRUE(listed);
  // Entries are names relative to the listed directory, in sorted order; grep below gives full
  // paths instead.
  EXPECT_EQ(*listed, "other.md\nplan.md");
  auto found = tools.call("glob", {{"pattern", "**/*.md"}, {"path", dir.path()}});
  ASSERT_TRUE(found);
  EXPECT_THAT(*found, HasSubstr("plan.md"));
  auto grep = tools.call("grep", {{"pattern", "three"}, {"path", dir.path()}});
  ASSERT_TRUE(grep) << grep.error().message();
  // The slash binds tighter than the plus, so each half is the directory put in front of
  // "name:line:text". The matches come ordered by path, although plan.md was written first.
  EXPECT_THAT(*grep, StartsWith(dir / "notes/other.md:1:three again\n" + dir / "notes/plan.md:3:three"));

  auto missing = tools.call("read_file", {{"file_path", dir / "nope"}});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("file not found"));
}

// Answers with fixed records.
class Canned : public FsBackend {
 public:
  std::vector<FileInfo> entries;
  std::string content;
  std::vector<GrepMatch> matches;
  // Mutable because read() is const in the interface, yet must note the request for the test to
  // examine.
  mutable ReadRequest last_read;

  Result<std::vector<FileInfo>> ls_info(const Context&, const LsInfoRequest&) const override {
    return entries;
  }
  Result<ReadResult> read(const Context&, const ReadRequest& r) const override {
    last_read = r;
    return ReadResult{content};
  }
  Result<void> write(const Context&, const WriteRequest&) const override { return ok(); }
  Result<void> edit(const Context&, const EditRequest&) const override { return ok(); }
  Result<std::vector<FileInfo>> glob_info(const Context&, const GlobInfoRequest&) const override {
    return entries;
  }
  Result<std::vector<GrepMatch>> grep_raw(const Context&, const GrepRequest&) const override {
    return matches;
  }
  Result<StreamReader<ExecOutput>> execute_streaming(const Context&, const ExecuteRequest&) const override {
    return failf("not here");
  }
};

TEST(FileTools, NoticesStayLastAndMatchesAreSortedByPathThenLine) {
  auto fs = std::make_shared<Canned>();
  fs->entries = {{.path = "a.md"},
                 {.path = "b/", .is_dir = true},
                 {.path = "\u2026 3 more entries; list a narrower path"}};
  fs->content = "alpha\nbeta\n\u2026 the read stopped at its cap";
  fs->matches = {{"z", "/b.md", 2}, {"y", "/a.md", 9}, {"x", "/b.md", 1}};
  fs->matches.back().content += "\n\u2026 200 matches is the cap";
  Tools tools(fs);

  EXPECT_EQ(tools.call("ls", json::Json::object()).value(),
            "a.md\nb/\n\u2026 3 more entries; list a narrower path");
  // The canned content ignores the offset, so the numbers 7 and 8 come from the tool itself,
  // counting from the requested line. The notice gets no number, as it is not part of the file.
  EXPECT_EQ(tools.call("read_file", {{"file_path", "f"}, {"offset", 7}}).value(),
            "     7\talpha\n     8\tbeta\n\u2026 the read stopped at its cap");
  // The offset also reaches the backend as the first line to read; the tool does not cut the text
  // itself.
  EXPECT_EQ(fs->last_read.first_line, 7);
  EXPECT_EQ(tools.call("grep", {{"pattern", "."}}).value(),
            "/a.md:9:y\n/b.md:1:x\n/b.md:2:z\n\u2026 200 matches is the cap");

  // A value of the wrong type is refused with the tool's name in front, so the caller can tell
  // which call to correct.
  auto bad = tools.call("read_file", {{"offset", "seven"}});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), StartsWith("tool \"read_file\": invalid arguments: "));
}

}  // namespace
}  // namespace tessarune::framework
