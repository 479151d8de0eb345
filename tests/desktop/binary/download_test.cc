/*
 * Tests download, which fetches a URL into a file under a size limit and follows redirects on the
 * way. Ordinary answers come from a ScriptedHttp feed reached through direct(); where an answer
 * must misbehave or come over https, a Transport defined here replaces the network. The tests
 * check the result or the error text, then whether dest() exists, because a failed download has to
 * leave no file. A file left by an earlier success is therefore removed before a failure is
 * checked.
 */
#include "desktop/binary/download.h"

#include <sys/stat.h>

#include <atomic>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "desktop/binary/binary.h"
#include "support/scripted_http.h"
#include "support/temp_dir.h"

namespace tessarune::desktop::binary {
namespace {

using tessarune::testing::ScriptedHttp;
using tessarune::testing::TempDir;

// Proxying is switched off so that requests go straight to the loopback feed.
httpclient::HttpClient direct() {
  return {.transport = httpclient::curl_transport(httpclient::Proxy{.mode = httpclient::Proxy::Mode::none}),
          .timeout = std::chrono::seconds(60)};
}

// Stands in for a TLS server at https://feed.test: it answers each of its paths with a redirect
// to the location set for it; any other URL goes to the real loopback server.
class HttpsStandIn : public httpclient::Transport {
 public:
  std::map<std::string, std::string> redirects;  // path -> Location
  std::shared_ptr<const httpclient::Transport> real = direct().transport;

  Result<httpclient::Response> round_trip(httpclient::Request req) const override {
    constexpr std::string_view kBase = "https://feed.test";
    if (!req.url.starts_with(kBase)) return real->round_trip(std::move(req));
    // Cutting off kBase leaves the path, so the URL for /tls is looked up as /tls; a path with no
    // entry answers 200 with "over tls".
    const auto it = redirects.find(req.url.substr(kBase.size()));
    if (it == redirects.end()) {
      return httpclient::Response{.status = 200, .body = httpclient::memory_body("over tls")};
    }
    return httpclient::Response{
        .status = 302, .headers = {{"Location", it->second}}, .body = httpclient::memory_body("")};
  }
};

class Download : public ::testing::Test {
 protected:
  std::string dest() const { return dir / "file"; }
  ScriptedHttp feed;
  TempDir dir;
};

// The chain has one hop for each of 301, 302, 303, 307 and 308 and mixes absolute, root-relative
// and plain relative locations.
TEST_F(Download, FollowsRedirectsToTheFile) {
  feed.redirect("/a", 301, feed.url("/b"));
  feed.redirect("/b", 302, "/c");  // relative to the hop it came from
  // With no leading slash, d replaces the last segment of /c and gives /d.
  feed.redirect("/c", 303, "d");
  feed.redirect("/d", 307, feed.url("/e"));
  feed.redirect("/e", 308, feed.url("/file"));
  feed.answer("/file", {.body = std::string(200000, 'z'), .content_type = "application/octet-stream"});
  auto r = download(Context(), direct(), feed.url("/a"), dest(), kMaxArchive);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(dir.read("file"), std::string(200000, 'z'));
  struct stat st {};
  ASSERT_EQ(::stat(dest().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(feed.paths(), (std::vector<std::string>{"/a", "/b", "/c", "/d", "/e", "/file"}));
  for (const auto& seen : feed.seen()) EXPECT_EQ(seen.user_agent, "tessarune-desktop");
}

TEST_F(Download, FollowsAtMostTenRedirects) {
  // Hops run from /0 to /11: starting at /1 takes ten redirects, the most allowed, and starting at
  // /0 takes eleven.
  for (int i = 0; i < 11; ++i)
    feed.redirect("/" + std::to_string(i), 302, feed.url("/" + std::to_string(i + 1)));
  feed.answer("/11", {.body = "far"});
  auto ten = download(Context(), direct(), feed.url("/1"), dest(), kMaxArchive);
  ASSERT_TRUE(ten) << ten.error().message();
  EXPECT_EQ(dir.read("file"), "far");
  // Removed so that the last check speaks for the second download alone.
  ASSERT_TRUE(fs::remove(dest()));
  auto eleven = download(Context(), direct(), feed.url("/0"), dest(), kMaxArchive);
  ASSERT_FALSE(eleven);
  // The error names the URL asked for first, not the hop where it stopped.
  EXPECT_EQ(eleven.error().message(), "binary: download " + feed.url("/0") + ": stopped after 10 redirects");
  EXPECT_FALSE(fs::exists(dest()));
}

TEST_F(Download, NeverFollowsARedirectFromHttpsToHttp) {
  auto standin = std::make_shared<HttpsStandIn>();
  standin->redirects["/plain"] = feed.url("/file");
  standin->redirects["/tls"] = "https://feed.test/file";
  feed.answer("/file", {.body = "swapped"});
  const httpclient::HttpClient client{.transport = standin};

  auto refused = download(Context(), client, "https://feed.test/plain", dest(), kMaxArchive);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "binary: download https://feed.test/plain: refused the redirect from https to \"" +
                feed.url("/file") + "\"");
  EXPECT_FALSE(fs::exists(dest()));
  // The plain address was never requested, so the refusal comes before the next hop is made.
  EXPECT_TRUE(feed.seen().empty());

  auto kept = download(Context(), client, "https://feed.test/tls", dest(), kMaxArchive);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(dir.read("file"), "over tls");
}

TEST_F(Download, AnswersOtherThanOKAreFailures) {
  feed.redirect("/moved", 302, feed.url("/missing"));
  feed.answer("/teapot", {.status = 418, .body = "short and stout"});
  struct Case {
    std::string path, text;
  };
  // Nothing is scripted for /missing, which the feed answers with 404. After a redirect the error
  // names the final URL, so /moved reports /missing.
  const Case cases[] = {
      {"/missing", "binary: " + feed.url("/missing") + " answered 404 Not Found"},
      {"/moved", "binary: " + feed.url("/moved") + " answered 404 Not Found"},
      {"/teapot", "binary: " + feed.url("/teapot") + " answered 418 I'm a teapot"},
  };
  for (const Case& c : cases) {
    auto r = download(Context(), direct(), feed.url(c.path), dest(), kMaxArchive);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.text);
    EXPECT_FALSE(fs::exists(dest()));
  }
}

// A body that breaks off after its first piece.
class BrokenBody : public httpclient::Body {
 public:
  Result<std::string> read() override {
    if (sent_) return failf("connection reset");
    sent_ = true;
    return std::string(1000, 'p');
  }

 private:
  bool sent_ = false;
};

class BreaksOff : public httpclient::Transport {
 public:
  Result<httpclient::Response> round_trip(httpclient::Request) const override {
    return httpclient::Response{.status = 200, .body = std::make_unique<BrokenBody>()};
  }
};

// The transport answers by itself, so nothing connects to the address in the URL. The first read
// delivers 1000 bytes and the second fails, by which time the file may already hold data.
TEST_F(Download, APartialFileIsRemoved) {
  auto r = download(Context(), {.transport = std::make_shared<BreaksOff>()}, "http://127.0.0.1:1/x", dest(),
                    kMaxArchive);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "binary: write " + dest() + ": connection reset");
  EXPECT_FALSE(fs::exists(dest()));
}

// A body that never ends, counting what was read of it.
class EndlessBody : public httpclient::Body {
 public:
  // The counter is shared because the response owns the body, which may be gone when the test
  // looks at the count.
  explicit EndlessBody(std::shared_ptr<std::atomic<uint64_t>> read) : read_(std::move(read)) {}
  Result<std::string> read() override {
    *read_ += 4096;
    return std::string(4096, 'e');
  }

 private:
  std::shared_ptr<std::atomic<uint64_t>> read_;
};

class Endless : public httpclient::Transport {
 public:
  std::shared_ptr<std::atomic<uint64_t>> read = std::make_shared<std::atomic<uint64_t>>(0);
  Result<httpclient::Response> round_trip(httpclient::Request) const override {
    return httpclient::Response{.status = 200, .body = std::make_unique<EndlessBody>(read)};
  }
};

// At most max bytes land: an answer declaring more is refused before a byte is written, one that
// sends more without saying so is cut off at the bound; either way no file stays.
TEST_F(Download, AtMostTheBoundIsWritten) {
  constexpr uint64_t kMax = 10000;
  feed.answer("/fits", {.body = std::string(kMax, 'f'), .content_type = "application/octet-stream"});
  feed.answer("/over", {.body = std::string(kMax + 1, 'o'), .content_type = "application/octet-stream"});
  auto fits = download(Context(), direct(), feed.url("/fits"), dest(), kMax);
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(dir.read("file").size(), kMax);
  ASSERT_TRUE(fs::remove(dest()));

  auto over = download(Context(), direct(), feed.url("/over"), dest(), kMax);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "binary: " + feed.url("/over") + " is larger than 10000 bytes");
  EXPECT_FALSE(fs::exists(dest()));

  auto endless = std::make_shared<Endless>();
  // 64 << 10 is 65536 bytes, which the error gives as 64 KiB, while 10000 stays in bytes.
  auto cut = download(Context(), {.transport = endless}, "http://127.0.0.1:1/endless", dest(), 64 << 10);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "binary: http://127.0.0.1:1/endless is larger than 64 KiB");
  EXPECT_FALSE(fs::exists(dest()));
  // Sixteen pieces of 4096 fill the bound exactly, and it takes a seventeenth to learn that there
  // is more.
  EXPECT_LE(endless->read->load(), (64u << 10) + 4096) << "reading stopped at the bound";
}

TEST_F(Download, FailuresToAsk) {
  auto bad = download(Context(), direct(), "not a url", dest(), kMaxArchive);
  ASSERT_FALSE(bad);
  // Only the prefix is compared; the rest depends on the cause beneath.
  EXPECT_TRUE(bad.error().message().starts_with("binary: build the request: ")) << bad.error().message();
  feed.answer("/file", {.body = "x"});
  // Parent folders are not created for the caller.
  auto unwritable = download(Context(), direct(), feed.url("/file"), dir / "no/such/dir/file", kMaxArchive);
  ASSERT_FALSE(unwritable);
  EXPECT_TRUE(unwritable.error().message().starts_with("binary: write " + (dir / "no/such/dir/file") + ": "))
      << unwritable.error().message();
}

}  // namespace
}  // namespace tessarune::desktop::binary
