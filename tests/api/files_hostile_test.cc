// The workspace routes against what an outside client or a planted link may try: pictures that
// declare billions of pixels, links that lead out of the workspace, files far larger than memory.
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/fs.h"
#include "base/text.h"
#include "httpclient/http.h"
#include "process/process.h"
#include "support/pictures/pictures.h"
#include "support/proc_status.h"
#include "support/program_run.h"
#include "workspace_server.h"

namespace tessarune::api {
namespace {

using testing::escaped;
using testing::WorkspaceServer;

// The process's peak resident size in bytes, from the moment it was last reset.
int64_t peak_rss() {
  return ::tessarune::testing::status_bytes("VmHWM:");
}

bool reset_peak_rss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  return static_cast<bool>(clear.flush());
}

TEST(Hostile, APictureDeclaringTenBillionPixelsIsNeverDecoded) {
  WorkspaceServer w;
  const std::string bomb = imaging::testing::png_declaring(100000, 100000);
  ASSERT_LT(bomb.size(), size_t(200));

  const auto up = w.upload({{"files", "bomb.png", bomb, "image/png"}});
  ASSERT_EQ(up.status, 201) << up.body;
  const std::string rel = WorkspaceServer::body(up)["files"][0]["path"];
  EXPECT_TRUE(fs::read_file(w.ws() + "/" + rel).value() == bomb);

  const auto preview = w.get(w.files_path("/raw?max=200&path=") + escaped(rel));
  EXPECT_EQ(preview.status, 200);
  EXPECT_TRUE(preview.body == bomb);

  // Both were told once, and the server still answers.
  const auto warned = w.server.logs->with_message(
      "[api] a picture declares more pixels than are ever decoded; it is kept as it is");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(::tessarune::testing::attr_text(warned[0], "name"), "bomb.png");
  EXPECT_EQ(::tessarune::testing::attr_text(warned[1], "name"), rel);
  EXPECT_EQ(w.get("/v2/health").status, 200);
}

// What uploading and previewing copies of a picture bomb at once costs, measured in a process of
// its own so that nothing of this one counts.
struct BombReport {
  std::vector<int> statuses;
  int64_t slowest_ms = -1;
  int64_t base_bytes = -1;  // before the first upload, the server up
  int64_t peak_bytes = -1;
};

// A sanitizer keeps hundreds of megabytes of its own (shadow memory, freed blocks held back): there
// only what the uploads added is the picture's.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

BombReport bombs(const std::string& kind, int copies) {
  const auto ended = ::tessarune::testing::RunProgram(
      {TESSARUNE_BINARY_DIR "/tests/api/bomb_child/api_bomb_child", kind, std::to_string(copies)},
      process::environ_map(), std::chrono::minutes(5));
  EXPECT_EQ(ended.code, 0) << ended.err;
  BombReport r;
  const size_t at = ended.err.rfind("statuses=");
  if (at == std::string::npos) return r;
  std::istringstream line(ended.err.substr(at));
  for (std::string field; line >> field;) {
    const size_t eq = field.find('=');
    const std::string key = field.substr(0, eq), value = field.substr(eq + 1);
    if (key == "statuses") {
      for (const std::string& s : text::split(value, ",")) r.statuses.push_back(std::stoi(s));
    } else if (key == "slowest_ms") {
      r.slowest_ms = std::stoll(value);
    } else if (key == "base_bytes") {
      r.base_bytes = std::stoll(value);
    } else if (key == "peak_bytes") {
      r.peak_bytes = std::stoll(value);
    }
  }
  return r;
}

TEST(Hostile, PictureBombsCostBoundedMemoryAndTime) {
  // A JPEG of a few hundred bytes declaring 7000 x 7000 with no scan data, and a progressive one
  // of 20,000 empty scans: both stored as they came, answered at once, never decoded in full.
  struct Case {
    std::string kind;
    int copies;
    int64_t max_peak;
  };
  for (const Case& c : std::vector<Case>{{"no-scans", 1, 150'000'000},
                                         {"no-scans", 8, 300'000'000},
                                         {"empty-scans", 1, 150'000'000},
                                         {"empty-scans", 8, 300'000'000}}) {
    SCOPED_TRACE(c.kind + " x" + std::to_string(c.copies));
    const BombReport r = bombs(c.kind, c.copies);
    // An upload (201) and a preview (200) of each.
    EXPECT_EQ(std::count(r.statuses.begin(), r.statuses.end(), 201), c.copies);
    EXPECT_EQ(std::count(r.statuses.begin(), r.statuses.end(), 200), c.copies);
    ASSERT_GT(r.base_bytes, 0);
    ASSERT_GE(r.peak_bytes, r.base_bytes);
    EXPECT_LT(kSanitized ? r.peak_bytes - r.base_bytes : r.peak_bytes, c.max_peak)
        << "from " << r.base_bytes << " bytes before the uploads";
    EXPECT_GE(r.slowest_ms, 0);
    EXPECT_LT(r.slowest_ms, 2000);
  }
}

TEST(Hostile, LinksOutOfTheWorkspaceAreRefusedAndDeletedAsLinks) {
  WorkspaceServer w;
  ::tessarune::testing::TempDir outside;
  const std::string target = outside.write("keep/secret.txt", "do not serve");
  ASSERT_EQ(::symlink("/etc/passwd", (w.ws() + "/passwd").c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), (w.ws() + "/secret-link").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), (w.ws() + "/out").c_str()), 0);
  // A link that stays inside is followed.
  w.dir.write(w.ws().substr(w.dir.path().size() + 1) + "/real.txt", "inside");
  ASSERT_EQ(::symlink("real.txt", (w.ws() + "/alias.txt").c_str()), 0);

  for (const std::string p : {"passwd", "secret-link", "out/keep/secret.txt", "out/../out/keep/secret.txt"}) {
    const auto a = w.get(w.files_path("/raw?path=") + escaped(p));
    EXPECT_EQ(a.status, 400) << p;
    EXPECT_EQ(WorkspaceServer::body(a)["code"], "invalid_file_name") << p;
    EXPECT_THAT(a.body, ::testing::Not(::testing::HasSubstr("root:"))) << p;
  }
  EXPECT_EQ(w.get(w.files_path("/raw?path=alias.txt")).body, "inside");

  // Deleting through the linked folder is refused; the file out there stays.
  const auto through = w.del(w.files_path("?path=out/keep/secret.txt"));
  EXPECT_EQ(through.status, 400);
  EXPECT_THAT(std::string(WorkspaceServer::body(through)["error"]),
              ::testing::HasSubstr("escapes the workspace"));
  EXPECT_TRUE(fs::exists(target));

  // Deleting a link removes the link, never what it points at.
  for (const std::string p : {"secret-link", "out", "passwd"}) {
    EXPECT_EQ(w.del(w.files_path("?path=") + p).status, 200) << p;
    struct stat st {};
    EXPECT_NE(::lstat((w.ws() + "/" + p).c_str(), &st), 0) << p;
  }
  EXPECT_TRUE(fs::exists(target));
  EXPECT_TRUE(fs::exists("/etc/passwd"));
}

TEST(Hostile, AFileFarLargerThanMemoryIsStreamedFromDisk) {
  WorkspaceServer w;
  constexpr int64_t kSize = int64_t{3} << 30;
  const std::string file = w.ws() + "/huge.bin";
  {
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kSize), 0);  // sparse: no disk is used
    ASSERT_EQ(::pwrite(fd, "end", 3, kSize - 3), 3);
    ::close(fd);
  }
  ASSERT_TRUE(reset_peak_rss());
  const int64_t before = peak_rss();

  auto req = httpclient::make_request(Context(), "GET",
                                      "http://" + w.server.host() + w.files_path("/raw?path=huge.bin"), "");
  httpclient::HttpClient client{httpclient::curl_transport(httpclient::Proxy{httpclient::Proxy::Mode::none})};
  auto res = client.send(std::move(req));
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(httpclient::header_value(res->headers, "Content-Length").value_or(""), std::to_string(kSize));
  int64_t received = 0;
  std::string tail;
  for (;;) {
    auto piece = res->body->read();
    ASSERT_TRUE(piece.has_value()) << piece.error().message();
    if (piece->empty()) break;
    received += static_cast<int64_t>(piece->size());
    tail += piece->substr(piece->size() > 3 ? piece->size() - 3 : 0);
    tail.erase(0, tail.size() > 3 ? tail.size() - 3 : 0);
  }
  EXPECT_EQ(received, kSize);
  EXPECT_EQ(tail, "end");
  // Server and client share this process: neither held the file.
  EXPECT_LT(peak_rss() - before, int64_t{1} << 30) << "peak grew by " << (peak_rss() - before) << " bytes";
}

}  // namespace
}  // namespace tessarune::api
