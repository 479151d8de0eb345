// The workspace name rule, symbolic links that lead out, uploads and uploads.json.
#include <unistd.h>

#include <sstream>

#include "base/json.h"
#include "base/text.h"
#include "helpers.h"
#include "storage/filestore/filestore.h"
#include "storage/filestore/session.h"

namespace tessarune::filestore {
namespace {

using testing::attr;
using testing::read;
using testing::TempDir;
using testing::write;

// Adds to the session fixture a second temporary folder, outside, which lies beyond the workspace.
// Links point there, so a test can see whether an operation got out.
class Workspace : public testing::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    ws = session->Workspace();
    uploads = session_file("uploads.json");
  }

  // PutFile reads from a stream, so the text is wrapped in one that lives for the call. On success
  // the result is the resolved path of the file, which tests compare with the name they gave.
  Result<std::string> put(std::string_view name, const std::string& content) {
    std::istringstream in(content);
    return session->PutFile(name, in);
  }

  TempDir outside;
  std::string ws;
  std::string uploads;
};

TEST_F(Workspace, NamesResolveInsideTheWorkspace) {
  EXPECT_EQ(ws, dir / ("sessions/" + session->ID() + "/workspace"));
  // None of these files exist, so resolving needs only the name. Dot steps and doubled slashes are
  // folded away: "a/../b.txt" becomes b.txt although there is no folder a.
  EXPECT_EQ(session->ResolveWorkspaceFile("notes/a.txt").value(), ws + "/notes/a.txt");
  EXPECT_EQ(session->ResolveWorkspaceFile("a/../b.txt").value(), ws + "/b.txt");
  EXPECT_EQ(session->ResolveWorkspaceFile("./c//d.txt").value(), ws + "/c/d.txt");
}

TEST_F(Workspace, RefusedNames) {
  // The system reads a name up to a NUL: "a.txt\0.png" would stand for a.txt.
  const std::string invalid[] = {
      "",   ".",    "a/..",          "/etc/passwd", "\\windows",
      "..", "../x", "a/../../b.txt", "..notes",     std::string("a.txt\0.png", 11)};
  // This file is what a name cut at the NUL would hit. If such a name got through, the put or the
  // delete below would change it.
  ASSERT_TRUE(put("a.txt", "kept"));
  // The three calls share one name rule. "a/.." is refused because it folds to the workspace
  // itself, "a/../../b.txt" because it climbs out after folding, and "..notes" although it is no
  // parent step, since it begins with two dots.
  for (const std::string& name : invalid) {
    auto r = session->ResolveWorkspaceFile(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), "invalid workspace file name " + text::quote(name));
    EXPECT_FALSE(put(name, "x")) << name;
    EXPECT_FALSE(session->DeleteWorkspaceFile(name)) << name;
  }
  EXPECT_EQ(read(ws + "/a.txt"), "kept");
}

// Links in the workspace that lead out are refused, for reads, writes and deletes alike.
TEST_F(Workspace, SymlinksLeadingOutAreRefused) {
  const std::string secret = outside.write("secret.txt", "keep me");
  ASSERT_EQ(::symlink(outside.path().c_str(), (ws + "/out").c_str()), 0);
  ASSERT_EQ(::symlink(secret.c_str(), (ws + "/secret.txt").c_str()), 0);
  ASSERT_EQ(::symlink("/tmp", (ws + "/tmp").c_str()), 0);
  // The workspace lies three levels down, in sessions, the session's folder and workspace, so this
  // link leads to dir itself.
  ASSERT_EQ(::symlink("../../..", (ws + "/up").c_str()), 0);
  // A missing element and a ".." in front of a link that leads out.
  ASSERT_EQ(::symlink("missing/../out", (ws + "/d").c_str()), 0);
  // With "missing/.." folded away, what is left is the name of another link. Resolving has to go
  // on through that second link to find out that the path ends outside.
  ASSERT_EQ(::symlink("missing/../secret.txt", (ws + "/a").c_str()), 0);
  const struct {
    const char* name;
    bool deletable;  // a link itself may go; a name beyond it may not
  } cases[] = {
      {"out/secret.txt", false},
      {"out/new.txt", false},
      {"secret.txt", true},
      {"tmp/x", false},
      {"up/state.json", false},
      {"d/secret.txt", false},
      {"d/new.txt", false},
      {"d", true},
      {"a", true},
      {"missing/../d/new.txt", false},
  };
  // Resolving and writing are refused for every row, because both would follow the link. Deleting
  // is refused only where the name goes on past a link or otherwise reaches through it.
  for (const auto& c : cases) {
    const std::string want = "workspace file name " + text::quote(c.name) + " escapes the workspace";
    auto r = session->ResolveWorkspaceFile(c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), want);
    auto w = put(c.name, "overwritten");
    ASSERT_FALSE(w) << c.name;
    EXPECT_EQ(w.error().message(), want);
    // Rows that may be deleted are left alone here, so the link secret.txt is still in place for
    // the delete after the loop.
    if (!c.deletable) {
      auto d = session->DeleteWorkspaceFile(c.name);
      ASSERT_FALSE(d) << c.name;
      EXPECT_EQ(d.error().message(), want);
    }
  }
  EXPECT_EQ(outside.read("secret.txt"), "keep me");
  EXPECT_FALSE(fs::exists(outside / "new.txt"));

  ASSERT_TRUE(session->DeleteWorkspaceFile("secret.txt"));
  EXPECT_FALSE(fs::exists(ws + "/secret.txt"));
  EXPECT_EQ(outside.read("secret.txt"), "keep me") << "the link went, not its target";
}

TEST_F(Workspace, LinksInsideTheWorkspaceResolveThere) {
  ASSERT_TRUE(put("docs/real.txt", "text"));
  ASSERT_EQ(::symlink("docs", (ws + "/alias").c_str()), 0);
  // The answer is the real place of the file, under docs, not the name through the link. A
  // relative link target counts from the folder that holds the link.
  EXPECT_EQ(session->ResolveWorkspaceFile("alias/real.txt").value(), ws + "/docs/real.txt");
  EXPECT_EQ(put("alias/new.txt", "n").value(), ws + "/docs/new.txt");
}

TEST_F(Workspace, PutFileMakesFoldersAndReplaces) {
  // The workspace folder is removed too, so PutFile has to make it along with a and b.
  ASSERT_TRUE(fs::remove_all(ws));
  EXPECT_EQ(put("a/b/c.txt", "first").value(), ws + "/a/b/c.txt");
  // The second text is shorter on purpose: writing over the old bytes without cutting the file
  // would leave "2ndst".
  EXPECT_EQ(put("a/b/c.txt", "2nd").value(), ws + "/a/b/c.txt");
  EXPECT_EQ(read(ws + "/a/b/c.txt"), "2nd");
}

TEST_F(Workspace, UploadNamesAreRememberedAndForgotten) {
  // The later name sorts first, so the text below shows that the index is ordered by stored name
  // and not by time of recording.
  ASSERT_TRUE(session->RecordUpload("u2.png", "Holiday photo.png"));
  ASSERT_TRUE(session->RecordUpload("u1.pdf", "Ticket.pdf"));
  EXPECT_EQ(read(uploads),
            "{\n  \"version\": 1,\n  \"files\": {\n    \"u1.pdf\": \"Ticket.pdf\",\n"
            "    \"u2.png\": \"Holiday photo.png\"\n  }\n}\n");
  // An entry with either name empty is accepted but not kept, so the count stays at two.
  ASSERT_TRUE(session->RecordUpload("u3.txt", ""));
  ASSERT_TRUE(session->RecordUpload("", "x.txt"));
  EXPECT_EQ(session->OriginalNames().size(), 2u);

  ASSERT_TRUE(put("u1.pdf", "%PDF"));
  // Deleting a workspace file also drops its entry in the index. That holds even for u2.png, which
  // was recorded but never written to the workspace.
  ASSERT_TRUE(session->DeleteWorkspaceFile("u1.pdf"));
  EXPECT_FALSE(fs::exists(ws + "/u1.pdf"));
  ASSERT_TRUE(session->DeleteWorkspaceFile("u2.png")) << "a file never written is no error";
  EXPECT_TRUE(session->OriginalNames().empty());
}

TEST_F(Workspace, ManyUploadNamesAreRecordedInOneWrite) {
  ASSERT_TRUE(session->RecordUpload("old.txt", "Old.txt"));
  // Two of the four pairs have both names and are kept. They are merged with what the index held,
  // so old.txt stays.
  ASSERT_TRUE(session->record_uploads({{"a.png", "A.png"}, {"b.pdf", "B.pdf"}, {"nameless", ""}, {"", "x"}}));
  EXPECT_EQ(session->OriginalNames(), (std::map<std::string, std::string>{
                                          {"a.png", "A.png"}, {"b.pdf", "B.pdf"}, {"old.txt", "Old.txt"}}));
  // Nothing to record writes nothing, not even an empty index.
  ASSERT_TRUE(fs::remove_all(uploads));
  ASSERT_TRUE(session->record_uploads({}));
  // The only pair is dropped for its empty name, which leaves the same nothing to record as an
  // empty list.
  ASSERT_TRUE(session->record_uploads({{"nameless", ""}}));
  EXPECT_FALSE(fs::exists(uploads));
}

TEST_F(Workspace, DamagedUploadNamesAreSetAside) {
  write(uploads, "{\"version\":1,\"files\":{\"old.txt\":");
  // A damaged index reads as empty and is no error. Moving it aside is left to the next write,
  // which would otherwise overwrite it.
  EXPECT_TRUE(session->OriginalNames().empty());
  EXPECT_EQ(read(uploads), "{\"version\":1,\"files\":{\"old.txt\":") << "reading never changes the file";

  ASSERT_TRUE(session->RecordUpload("new.txt", "New.txt"));
  EXPECT_EQ(read(uploads + ".corrupt"), "{\"version\":1,\"files\":{\"old.txt\":");
  EXPECT_EQ(session->OriginalNames(), (std::map<std::string, std::string>{{"new.txt", "New.txt"}}));
  const auto warnings = log.records->with_message("[session] set aside a damaged uploads.json");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(attr(warnings[0], "path"), uploads + ".corrupt");

  // This is valid JSON but no object with files, so it counts as damaged too. The name ending in
  // .corrupt is taken by now, so this copy gets the number 2.
  write(uploads, "[]");
  ASSERT_TRUE(session->RecordUpload("third.txt", "Third.txt"));
  EXPECT_EQ(read(uploads + ".corrupt"), "{\"version\":1,\"files\":{\"old.txt\":") << "an earlier copy stays";
  EXPECT_EQ(read(uploads + ".corrupt.2"), "[]");
}

}  // namespace
}  // namespace tessarune::filestore
