// The workspace file routes over real HTTP on 127.0.0.1: multipart uploads with real pictures,
// the listing, one file with previews, and deletion.
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "base/fs.h"
#include "base/path.h"
#include "imaging/codec.h"
#include "support/pictures/pictures.h"
#include "workspace_server.h"

namespace tessarune::api {
namespace {

using imaging::Format;
using imaging::Size;
using namespace imaging::testing;  // NOLINT: the picture helpers
using testing::escaped;
using testing::Part;
using testing::WorkspaceServer;

// Bytes that do not sniff as PNG are measured as JPEG. When no size can be read the expectation
// fails but the test goes on with a default Size, so value_or keeps the helper from reading an
// empty optional.
Size size_of(std::string_view bytes) {
  auto s = imaging::sniff(bytes) == Format::png ? imaging::pngSize(bytes) : imaging::jpegSize(bytes);
  EXPECT_TRUE(s.has_value());
  return s.value_or(Size{});
}

// The first value of the first quantisation table: 5 for the luminance DC at quality 85.
int first_quantiser(std::string_view jpeg) {
  // Offset 5 steps over the two marker bytes, the two length bytes and the byte that holds the
  // precision and table id. The search takes the first marker found, and a picture without one
  // gives -1, which matches no real quantiser.
  const size_t dqt = jpeg.find("\xff\xdb");
  return dqt == std::string_view::npos ? -1 : static_cast<uint8_t>(jpeg[dqt + 5]);
}

TEST(Upload, APhotoIsStoredSmallerUnderItsHashedName) {
  WorkspaceServer w;
  // The longer side is brought down to 1600 and the other follows in proportion: 5000x4000 times
  // 0.32 is the 1600x1280 expected below.
  const std::string photo = jpeg_of(quadrants(5000, 4000), 95);
  const auto a = w.upload({{"files", "Holiday Photo.jpg", photo, "image/jpeg"}});
  ASSERT_EQ(a.status, 201) << a.body;
  const auto body = WorkspaceServer::body(a);
  EXPECT_EQ(body["workspacePath"], w.ws());
  ASSERT_EQ(body["files"].size(), 1u);
  const auto& f = body["files"][0];
  EXPECT_EQ(f["name"], "Holiday Photo.jpg");
  const std::string rel = f["path"];
  EXPECT_TRUE(std::regex_match(rel, std::regex("Holiday Photo-[0-9a-f]{8}\\.jpg"))) << rel;
  EXPECT_EQ(f["mime"], "image/jpeg");

  const std::string stored = fs::read_file(w.ws() + "/" + rel).value();
  // The reported size is that of the scaled and re-encoded picture on disk, not the length of what
  // was sent. The listing and the operation row further down must give the same number.
  EXPECT_EQ(f["size"], stored.size());
  EXPECT_EQ(size_of(stored), (Size{1600, 1280}));
  // With the usual JPEG quality scaling of a base step of 16, quality 85 scales by 30 percent and
  // gives (16 * 30 + 50) / 100 = 5, while 95 scales by 10 percent and gives (16 * 10 + 50) / 100 =
  // 2. The two values together show that the picture was encoded anew.
  EXPECT_EQ(first_quantiser(stored), 5);  // quality 85
  EXPECT_EQ(first_quantiser(photo), 2);   // the original's 95

  // The listing shows the display name and the stored size.
  const auto list = WorkspaceServer::body(w.get(w.files_path()));
  ASSERT_EQ(list["files"].size(), 1u);
  EXPECT_EQ(list["files"][0]["name"], "Holiday Photo.jpg");
  EXPECT_EQ(list["files"][0]["path"], rel);
  EXPECT_EQ(list["files"][0]["size"], stored.size());

  const auto ops = w.operations();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].Kind, "file.uploaded");
  EXPECT_EQ(ops[0].Actor, "user");
  EXPECT_EQ(ops[0].Path, rel);
  EXPECT_EQ(ops[0].Name, "Holiday Photo.jpg");
  EXPECT_EQ(ops[0].Size, static_cast<int64_t>(stored.size()));
}

TEST(Upload, ASidewaysPhotoIsTurnedUpright) {
  WorkspaceServer w;
  // Orientation 6 means the pixels must be turned a quarter clockwise to stand upright. The
  // 2000x1000 picture is scaled to 1600x800 and turned, so it ends as 800x1600; with the tag
  // ignored the sides would come out the other way round.
  const auto a = w.upload({{"files", "side.jpg", with_orientation(jpeg_of(quadrants(2000, 1000)), 6)}});
  ASSERT_EQ(a.status, 201) << a.body;
  const std::string rel = WorkspaceServer::body(a)["files"][0]["path"];
  const auto img = imaging::decodeJpeg(fs::read_file(w.ws() + "/" + rel).value()).value();
  ASSERT_EQ(img.width, 800);
  ASSERT_EQ(img.height, 1600);
  // The size alone cannot tell a clockwise turn from a counter-clockwise one; the colours in the
  // four corners can.
  expect_corners(img, kTurnedClockwise, 3, 12);
}

TEST(Upload, OtherFilesAreStoredAsTheyCame) {
  WorkspaceServer w;
  const std::string pdf = "%PDF-1.4\n" + std::string(300000, 'p') + "\n%%EOF\n";
  // The singular field works too; plain fields beside it are passed over.
  const auto a = w.upload({{"note", "", "hello"}, {"file", "Report 2024.pdf", pdf, "application/pdf"}});
  ASSERT_EQ(a.status, 201) << a.body;
  const auto f = WorkspaceServer::body(a)["files"][0];
  const std::string rel = f["path"];
  EXPECT_TRUE(std::regex_match(rel, std::regex("Report 2024-[0-9a-f]{8}\\.pdf"))) << rel;
  EXPECT_EQ(f["mime"], "application/pdf");
  EXPECT_EQ(f["size"], pdf.size());
  // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 300,000 bytes each.
  EXPECT_TRUE(fs::read_file(w.ws() + "/" + rel).value() == pdf);
}

TEST(Upload, RefusalsAndTheFilesStoredBeforeThem) {
  WorkspaceServer w;
  // 33 MiB, one more than the limit a single file may reach.
  const std::string too_big(size_t{33} << 20, 'x');
  struct Case {
    std::vector<Part> parts;
    int status;
    std::string code, message;
  };
  const std::vector<Case> cases = {
      {{{"files", "big.bin", too_big}}, 413, "file_too_large", "file exceeds the 32 MiB limit"},
      {{{"note", "", "no file here"}}, 400, "file_required", "file is required"},
      {{{"other", "x.txt", "wrong field"}}, 400, "file_required", "file is required"},
      {{}, 400, "file_required", "file is required"},
  };
  // The cases share one server, so nothing one of them leaves behind is cleared before the next.
  // That is what gives the empty operations check after the loop its force: it covers each refusal
  // above it.
  for (const Case& c : cases) {
    const auto a = w.upload(c.parts);
    EXPECT_EQ(a.status, c.status) << c.message;
    const auto body = WorkspaceServer::body(a);
    EXPECT_EQ(body["code"], c.code);
    EXPECT_EQ(body["error"], c.message);
  }
  // Not a multipart body at all.
  const auto plain =
      w.server.raw("POST", w.files_path(), w.server.host(), "Content-Type: application/json\r\n", "{}");
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(WorkspaceServer::body(plain)["code"], "file_required");
  EXPECT_TRUE(w.operations().empty());

  // A second file that fails leaves the first one stored, with its row.
  const auto two = w.upload({{"files", "first.txt", "one"}, {"files", "second.bin", too_big}});
  // Parts are handled in order and nothing is rolled back, so the request as a whole answers 413
  // although first.txt is already in the workspace. A client that sees the failure has to read the
  // listing to learn what was kept.
  EXPECT_EQ(two.status, 413);
  const auto list = WorkspaceServer::body(w.get(w.files_path()));
  ASSERT_EQ(list["files"].size(), 1u);
  EXPECT_EQ(list["files"][0]["name"], "first.txt");
  const auto ops = w.operations();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].Name, "first.txt");

  // An unknown session.
  const auto none =
      w.server.raw("POST", "/v2/sessions/00000000-0000-4000-8000-000000000000/files", w.server.host(),
                   "Content-Type: multipart/form-data; boundary=x\r\n", "--x--\r\n");
  // The body is a form without a single part, which for a known session is a 400 as in the table
  // above. The 404 therefore shows that the missing session takes precedence over the missing
  // file.
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(WorkspaceServer::body(none)["code"], "thread_not_found");
}

TEST(Upload, NamesThatLeaveNothingStillStore) {
  WorkspaceServer w;
  // Only the last element of a name is kept, and a backslash separates elements just as a slash
  // does, so the second file becomes notes.txt. The name \"..\" leaves an empty display name, and
  // the stored name is then just the dash and eight hex digits.
  const auto a = w.upload({{"files", "..", "dots"}, {"files", "C:\\Users\\me\\notes.txt", "windows"}});
  ASSERT_EQ(a.status, 201) << a.body;
  const auto files = WorkspaceServer::body(a)["files"];
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0]["name"], "");
  EXPECT_TRUE(std::regex_match(std::string(files[0]["path"]), std::regex("-[0-9a-f]{8}")));
  EXPECT_EQ(files[1]["name"], "notes.txt");
  EXPECT_TRUE(std::regex_match(std::string(files[1]["path"]), std::regex("notes-[0-9a-f]{8}\\.txt")));
}

// The times uploads.json was replaced while fn ran, as the kernel saw it.
int index_writes(const WorkspaceServer& w, const std::function<void()>& fn) {
  // Non-blocking, so that the read loop ends with an error once the queue is drained; a blocking
  // descriptor would wait there forever. The watch has to be in place before fn runs, since
  // inotify reports only what happens after it is added.
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  EXPECT_GE(fd, 0);
  // The index lies beside the workspace folder, not in it, so the parent is watched. IN_MOVED_TO
  // catches a finished file renamed into place and IN_CLOSE_WRITE one written directly; a
  // temporary file under another name is passed over by the name check below.
  EXPECT_GE(::inotify_add_watch(fd, path::dir(w.ws()).c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);
  fn();
  int writes = 0;
  // Records are read in place through a cast, so the buffer must have the alignment of
  // inotify_event. One read may return many records of different lengths.
  alignas(struct inotify_event) char buf[64 * 1024];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    for (char* at = buf; at < buf + n;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(at);
      // An event with len 0 carries no name. Otherwise the name is padded with NULs up to len, so
      // the view is built from the C string and stops at the first of them.
      if (ev->len > 0 && std::string_view(ev->name) == "uploads.json") ++writes;
      // The next record starts after the fixed header and the padded name; stepping by the header
      // alone would land inside the name.
      at += sizeof(struct inotify_event) + ev->len;
    }
  }
  ::close(fd);
  return writes;
}

TEST(Upload, AtMost64FilesARequestAndTheirNamesWrittenOnce) {
  WorkspaceServer w;
  std::vector<Part> parts;
  for (int i = 0; i < 64; ++i) parts.push_back({"files", "note " + std::to_string(i) + ".txt", "n"});
  int writes = index_writes(w, [&] { EXPECT_EQ(w.upload(parts).status, 201); });
  // The index is written once for the request, not once for each file, so 64 uploads replace it a
  // single time.
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(w.session->OriginalNames().size(), 64u);

  // One more is refused; the 64 before it are stored and named, as for any failure in a request.
  WorkspaceServer more;
  // The list now holds 65 parts and goes to a fresh server, so the counts below owe nothing to the
  // first upload.
  parts.push_back({"files", "one too many.txt", "x"});
  writes = index_writes(more, [&] {
    const auto a = more.upload(parts);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(WorkspaceServer::body(a)["code"], "invalid_body");
    EXPECT_EQ(WorkspaceServer::body(a)["error"], "an upload may carry at most 64 files");
  });
  // A refused request must still write the index, and once only: without that write the 64 stored
  // files would lose their display names.
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(more.session->OriginalNames().size(), 64u);
  EXPECT_EQ(WorkspaceServer::body(more.get(more.files_path()))["files"].size(), 64u);
}

TEST(Upload, ANameOfAnyLengthIsStoredUnderOneThatFits) {
  WorkspaceServer w;
  std::string smileys;
  // Each smiley takes four bytes in UTF-8, so the stem is 240 bytes and with .markdown 249, which
  // would fit by itself. The dash and eight hex digits bring it to 258, past the 255 bytes a file
  // name may have, so the stem has to be shortened. In the other file the extension of 300 is too
  // long by itself.
  for (int i = 0; i < 60; ++i) smileys += "\U0001F600";
  const auto a = w.upload({{"files", "a." + std::string(300, 'x'), "long extension"},
                           {"files", smileys + ".markdown", "long stem"}});
  ASSERT_EQ(a.status, 201) << a.body;
  const auto files = WorkspaceServer::body(a)["files"];
  ASSERT_EQ(files.size(), 2u);
  for (const auto& f : files) {
    const std::string rel = f["path"];
    EXPECT_LE(rel.size(), 255u);
    EXPECT_TRUE(fs::exists(w.ws() + "/" + rel)) << rel;
  }
  // Only the stored name is shortened; the display name comes back whole.
  EXPECT_EQ(files[1]["name"], smileys + ".markdown");
}

TEST(Listing, FilesDepthFirstWithTheirNamesAndTimes) {
  WorkspaceServer w;
  ASSERT_EQ(w.upload({{"files", "b.txt", "bee"}}).status, 201);
  ::tessarune::testing::TempDir outside;
  outside.write("secret/x.txt", "outside");
  // The temporary folder's write takes a path relative to that folder, while ws() is absolute and
  // lies below it. Cutting the folder's length plus one for the slash turns /tmp/t/s/w under
  // /tmp/t into s/w.
  w.dir.write(w.ws().substr(w.dir.path().size() + 1) + "/a/z.md", "zed");
  w.dir.write(w.ws().substr(w.dir.path().size() + 1) + "/a/b/deep.csv", "1,2");
  ASSERT_EQ(::symlink(outside.path().c_str(), (w.ws() + "/linked").c_str()), 0);
  // The first entry is the access time and the second the modification time. The quarter second
  // shows that fractions survive: 1700000000 s and 250000000 ns are listed as 22:13:20.25Z,
  // without trailing zeros.
  const struct timespec times[2] = {{1700000000, 250000000}, {1700000000, 250000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (w.ws() + "/a/z.md").c_str(), times, 0), 0);

  const auto a = w.get(w.files_path());
  ASSERT_EQ(a.status, 200);
  const auto body = WorkspaceServer::body(a);
  EXPECT_EQ(body["workspacePath"], w.ws());
  std::vector<std::string> paths;
  // The order is part of what is checked. Entries are sorted by name and a folder's files stand
  // where the folder would, so b/deep.csv comes before z.md within a, and all of a comes before
  // the uploaded b- file.
  for (const auto& f : body["files"]) paths.push_back(f["path"]);
  // The linked folder is listed as the link it is, never walked.
  ASSERT_THAT(paths, ::testing::ElementsAre("a/b/deep.csv", "a/z.md", ::testing::StartsWith("b-"), "linked"));
  EXPECT_EQ(body["files"][0]["mime"], "text/csv");
  // A file that did not come through an upload has no recorded name and shows its own base name;
  // the uploaded one further down shows b.txt although its path carries the hash.
  EXPECT_EQ(body["files"][1]["name"], "z.md");
  EXPECT_EQ(body["files"][1]["size"], 3);
  EXPECT_EQ(body["files"][1]["modifiedAt"], "2023-11-14T22:13:20.25Z");
  EXPECT_EQ(body["files"][2]["name"], "b.txt");
}

// Removes the folder name below the open folder parent and all it holds, by descriptors, so that
// depth does not matter.
void remove_tree_at(int parent, const char* name) {
  // The name is resolved against the open parent, so no path grows with depth. O_NOFOLLOW makes a
  // symbolic link fail here instead of leading the removal out of the tree.
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  // The stream takes over fd, and closedir closes it, so there is no separate close. One
  // descriptor stays open for each level while the recursion is below it.
  DIR* d = ::fdopendir(fd);
  for (const dirent* e; (e = ::readdir(d)) != nullptr;) {
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    if (e->d_type == DT_DIR) {
      // A folder can be removed only when empty, so its contents go first and the call for the
      // folder itself comes last, through the parent.
      remove_tree_at(::dirfd(d), e->d_name);
    } else {
      ::unlinkat(::dirfd(d), e->d_name, 0);
    }
  }
  ::closedir(d);
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

TEST(Listing, AFolderThatCannotBeReadIsLeftOutAndSaidSo) {
  WorkspaceServer w;
  w.dir.write(w.ws().substr(w.dir.path().size() + 1) + "/a.txt", "a");
  w.dir.write(w.ws().substr(w.dir.path().size() + 1) + "/z.txt", "z");
  // Folders nested past the longest path the system opens (this runs as any user, root too).
  const int ws = ::open(w.ws().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(ws, 0);
  // A name of 250 bytes is allowed by itself, but 20 of them with their slashes make 20 * 251 =
  // 5020 bytes, more than the 4096 of PATH_MAX on Linux. Only steps relative to an open folder can
  // build or remove such a tree.
  const std::string name(250, 'd');
  // The loop closes each folder as it moves down, so it starts from a duplicate; ws itself must
  // stay open for the removal at the end.
  int at = ::dup(ws);
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(::mkdirat(at, name.c_str(), 0755), 0);
    const int next = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(at);
    at = next;
  }
  ::close(::openat(at, "lost.txt", O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  ::close(at);

  const auto a = w.get(w.files_path());
  EXPECT_EQ(a.status, 200) << a.body;
  const auto listed = WorkspaceServer::body(a);
  std::vector<std::string> paths;
  for (const auto& f : listed["files"]) paths.push_back(f["path"]);
  // Both readable files are there, on either side of the nested folders in the order, so the walk
  // went on after the failure. Neither the folders nor lost.txt at the bottom appear, and the
  // status is still 200.
  EXPECT_THAT(paths, ::testing::ElementsAre("a.txt", "z.txt"));
  const auto said =
      w.server.logs->with_message("[api] a workspace folder cannot be read; the listing leaves it out");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_THAT(::tessarune::testing::attr_text(said[0], "err"), ::testing::HasSubstr("name too long"));

  // Removal by full path would run into the same length limit, so the tree is taken down through
  // ws before that descriptor is closed.
  remove_tree_at(ws, name.c_str());
  ::close(ws);
}

TEST(RawFile, TypesPreviewsAndRefusals) {
  WorkspaceServer w;
  const std::string png = png_of(quadrants(400, 300));
  // Only pic.png is a real picture. The others hold just a few bytes each, enough to see how each
  // name is typed and sent.
  for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
           {"pic.png", png},
           {"page.html", "<script>alert(1)</script>"},
           {"data.json", "{}"},
           {"doc.pdf", "%PDF-1.4"},
           {"a.zip", "PK\x03\x04"},
           {"anim.gif", "GIF89a"},
       }) {
    w.dir.write(w.ws().substr(w.dir.path().size() + 1) + "/" + name, content);
  }
  const auto raw = [&](std::string_view query) { return w.get(w.files_path("/raw?") + std::string(query)); };

  const auto preview = raw("path=pic.png&max=200");
  ASSERT_EQ(preview.status, 200);
  EXPECT_EQ(preview.header("Content-Type"), "image/png");
  EXPECT_EQ(size_of(preview.body), (Size{200, 150}));
  // A max that is absent, zero, negative or not a number is no error, and one equal to the longer
  // side asks for no scaling: 400 for a 400x300 picture. Each time the file's own bytes are sent,
  // not a re-encoded copy.
  for (std::string_view q : {"path=pic.png", "path=pic.png&max=0", "path=pic.png&max=x",
                             "path=pic.png&max=-5", "path=pic.png&max=400"}) {
    const auto same = raw(q);
    EXPECT_EQ(same.status, 200) << q;
    EXPECT_TRUE(same.body == png) << q;
  }
  EXPECT_EQ(raw("path=anim.gif&max=10").body, "GIF89a");

  struct Case {
    std::string query, type, disposition;
  };
  // HTML and JSON go out as plain text, so a browser shows the script in page.html instead of
  // running it. The archive is the only one of these offered as a download.
  for (const Case& c : std::vector<Case>{
           {"path=page.html", "text/plain; charset=utf-8", ""},
           {"path=data.json", "text/plain; charset=utf-8", ""},
           {"path=doc.pdf", "application/pdf", ""},
           {"path=a.zip", "application/octet-stream", "attachment; filename*=UTF-8''a.zip"},
       }) {
    const auto a = raw(c.query);
    EXPECT_EQ(a.status, 200) << c.query;
    EXPECT_EQ(a.header("Content-Type"), c.type) << c.query;
    EXPECT_EQ(a.header("Content-Disposition"), c.disposition) << c.query;
  }

  struct Refusal {
    std::string query;
    int status;
    std::string message;
  };
  // The missing file shares its code with the malformed names, so only the status and message tell
  // them apart. The path a/../../x starts inside the workspace but ends above it, and is refused
  // like one that climbs at once.
  for (const Refusal& r : std::vector<Refusal>{
           {"path=%20%20", 400, "path is required; it is the file's name relative to the session workspace"},
           {"", 400, "path is required; it is the file's name relative to the session workspace"},
           {"path=missing.txt", 404, "no such file in the session workspace"},
           {"path=../../state.json", 400, "invalid workspace file name \"../../state.json\""},
           {"path=a/../../x", 400, "invalid workspace file name \"a/../../x\""},
           {"path=/etc/passwd", 400, "invalid workspace file name \"/etc/passwd\""},
       }) {
    const auto a = raw(r.query);
    EXPECT_EQ(a.status, r.status) << r.query;
    const auto body = WorkspaceServer::body(a);
    EXPECT_EQ(body["code"], "invalid_file_name") << r.query;
    EXPECT_EQ(body["error"], r.message) << r.query;
  }
}

TEST(RawFile, OnlyARegularFileNamedInFullIsSent) {
  WorkspaceServer w;
  w.dir.write(w.ws().substr(w.dir.path().size() + 1) + "/inside.txt", "plain text");
  w.dir.write(w.ws().substr(w.dir.path().size() + 1) + "/folder/x.txt", "x");
  // Opening a pipe for reading normally blocks until something writes to it, so a route that
  // opened it like any file would hang here instead of answering.
  ASSERT_EQ(::mkfifo((w.ws() + "/pipe.txt").c_str(), 0600), 0);
  struct Case {
    std::string path, message;
  };
  // The explicit length 15 counts ten bytes of inside.txt, the NUL and four of .png. Built from
  // the literal alone, the string would end at the NUL and name a file that exists.
  for (const Case& c : std::vector<Case>{
           // The system would read the name only up to the NUL, and serve a text file as a picture.
           {std::string("inside.txt\0.png", 15), "invalid workspace file name \"inside.txt\\x00.png\""},
           {"pipe.txt", "workspace file \"pipe.txt\" is not a regular file"},
           {"folder", "workspace file \"folder\" is not a regular file"},
       }) {
    const auto a = w.get(w.files_path("/raw?path=") + escaped(c.path));
    EXPECT_EQ(a.status, 400) << c.message;
    EXPECT_EQ(WorkspaceServer::body(a)["code"], "invalid_file_name") << c.message;
    EXPECT_EQ(WorkspaceServer::body(a)["error"], c.message);
  }
  // Nor is one removed by the part of its name before a NUL.
  EXPECT_EQ(w.del(w.files_path("?path=") + escaped(std::string("inside.txt\0.png", 15))).status, 400);
  EXPECT_TRUE(fs::exists(w.ws() + "/inside.txt"));
}

TEST(RawFile, APreviewIsKeptForTheFileAsItStands) {
  WorkspaceServer w;
  const std::string rel = w.ws().substr(w.dir.path().size() + 1) + "/pic.png";
  const std::string original = png_of(quadrants(400, 300));
  const std::string file = w.dir.write(rel, original);
  const auto preview = [&] { return w.get(w.files_path("/raw?max=100&path=pic.png")).body; };
  const std::string first = preview();
  ASSERT_EQ(size_of(first), (Size{100, 75}));
  // Each write gives the file a new modification time. Setting it back to a whole second lets two
  // different contents have the same time, or differ by exactly one second.
  const auto pin = [&](time_t seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  };
  pin(1700000000);
  const std::string pinned = preview();
  ASSERT_EQ(size_of(pinned), (Size{100, 75}));

  // Other bytes of the same size and time are not looked at again: the preview is the one kept.
  const std::string other = png_of(quadrants(150, 200));
  // The replacement must be the shorter one, since it is filled up with zero bytes to the exact
  // size of the original. The zeros follow the end of the PNG, so the picture still decodes.
  ASSERT_LT(other.size(), original.size());
  w.dir.write(rel, other + std::string(original.size() - other.size(), '\0'));
  pin(1700000000);
  EXPECT_TRUE(preview() == pinned);
  // A new time is a new file.
  pin(1700000001);
  // The replacement is 150x200, so its preview is 75x100 where the kept one was 100x75. The
  // swapped sides prove that the new bytes were read.
  EXPECT_EQ(size_of(preview()), (Size{75, 100}));
}

TEST(RawFile, APictureOver32MiBIsSentUnchanged) {
  WorkspaceServer w;
  const std::string png = png_of(quadrants(2000, 2000));
  // The same picture, followed by padding that takes the file past 32 MiB: a decoder would read
  // it happily, so only the size keeps it from being scaled.
  w.dir.write(w.ws().substr(w.dir.path().size() + 1) + "/small.png", png);
  // One byte over the limit: 33,554,432 + 1 in all.
  const std::string padded = png + std::string((size_t{32} << 20) + 1 - png.size(), '\0');
  w.dir.write(w.ws().substr(w.dir.path().size() + 1) + "/padded.png", padded);

  // The unpadded picture is scaled from 2000x2000 to 100x100, which rules out that something in
  // the picture itself keeps the padded one from being scaled.
  EXPECT_EQ(size_of(w.get(w.files_path("/raw?path=small.png&max=100")).body), (Size{100, 100}));
  const auto a = w.get(w.files_path("/raw?path=padded.png&max=100"));
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Content-Type"), "image/png");
  EXPECT_EQ(a.header("Content-Length"), std::to_string(padded.size()));
  EXPECT_TRUE(a.body == padded);
}

TEST(RawFile, ContentDispositionEscapesTheName) {
  WorkspaceServer w;
  // The name mixes characters that must be escaped, such as the umlaut, spaces, brackets and
  // comma, with some that stay as they are, such as & + = @ $. The folder is part of the path
  // asked for but not of the name offered.
  const std::string name = "Grüße & more (v2),final+a=b@c$.tar.bz2";
  w.dir.write(w.ws().substr(w.dir.path().size() + 1) + "/dir/" + name, "x");
  const auto a = w.get(w.files_path("/raw?path=") + escaped("dir/" + name));
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Content-Disposition"),
            "attachment; filename*=UTF-8''Gr%C3%BC%C3%9Fe%20&%20more%20%28v2%29%2Cfinal+a=b@c$.tar.bz2");
}

TEST(Delete, RemovesForgetsAndRecords) {
  WorkspaceServer w;
  const auto up = w.upload({{"files", "gone.txt", "bye"}});
  const std::string rel = WorkspaceServer::body(up)["files"][0]["path"];
  const auto a = w.del(w.files_path("?path=") + escaped(rel));
  ASSERT_EQ(a.status, 200);
  const auto body = WorkspaceServer::body(a);
  EXPECT_EQ(body["deleted"], true);
  EXPECT_EQ(body["path"], rel);
  EXPECT_FALSE(fs::exists(w.ws() + "/" + rel));
  EXPECT_TRUE(w.session->OriginalNames().empty());

  // A missing file counts as deleted, and is recorded as well.
  EXPECT_EQ(w.del(w.files_path("?path=never.txt")).status, 200);
  const auto ops = w.operations();
  // The three rows are the upload, its deletion and the deletion of the file that was never there,
  // in that order.
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[1].Kind, "file.deleted");
  EXPECT_EQ(ops[1].Path, rel);
  EXPECT_EQ(ops[2].Path, "never.txt");

  // A folder that is not empty, a blank path and a name that climbs out are refused, unrecorded.
  w.dir.write(w.ws().substr(w.dir.path().size() + 1) + "/full/x.txt", "x");
  for (const std::string q : {"?path=full", "?path=%20", "?path=../x"}) {
    const auto r = w.del(w.files_path(q));
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_EQ(WorkspaceServer::body(r)["code"], "invalid_file_name") << q;
  }
  EXPECT_EQ(w.operations().size(), 3u);
}

}  // namespace
}  // namespace tessarune::api
