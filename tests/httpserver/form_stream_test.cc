// Multipart bodies streamed to the handler while they arrive, and file answers sent from disk.
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/sync.h"
#include "support/http_serving.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"

namespace tessarune::httpserver {
namespace {

using ::tessarune::testing::parse_raw_answer;
using ::tessarune::testing::raw_request;
using ::tessarune::testing::RawConnection;
using testing::Serving;

// Reads multipart requests part by part through form_stream(), next() and read(), and checks
// answers that file() sends from an open descriptor. Bodies are put together by hand from
// part_head(), the content, a line break and kEnd, so their exact bytes and lengths are known.
// Where the timing or framing of those bytes matters, a test writes them over a RawConnection;
// elsewhere Serving's send() carries the whole request. Every test registers its routes before
// start().
constexpr size_t kMiB = size_t{1} << 20;
// The boundary must match the one spelled out in part_head() and kEnd. In the body each delimiter
// has two more dashes in front, and the closing one two behind as well.
const std::string kType = "multipart/form-data; boundary=B0und";

// An empty filename leaves the parameter out, which makes a plain field. The head ends with the
// blank line, so content follows at once; the caller adds "\r\n" after the content, and that break
// belongs to the next delimiter, not to the part.
std::string part_head(std::string_view field, std::string_view filename) {
  return "--B0und\r\nContent-Disposition: form-data; name=\"" + std::string(field) + "\"" +
         (filename.empty() ? "" : "; filename=\"" + std::string(filename) + "\"") + "\r\n\r\n";
}
const std::string kEnd = "--B0und--\r\n";

// Each part as "field/filename=size;", read 1000 bytes at a time.
void summarise(Context& c) {
  auto form = c.form_stream();
  if (!form) return c.data(400, "text/plain", form.error().message());
  std::string out;
  for (;;) {
    // Two levels to check: the outer result is an error in the body, the inner one is empty once
    // the form has no more parts.
    auto part = (*form)->next();
    if (!part) return c.data(400, "text/plain", part.error().message());
    if (!*part) break;
    std::string content;
    for (;;) {
      // read() appends to content and returns how many bytes it added; 0 marks the end of this
      // part, not of the form.
      auto n = (*form)->read(content, 1000);
      if (!n) return c.data(400, "text/plain", n.error().message());
      if (*n == 0) break;
    }
    // Content under 16 bytes is shown as it is, longer content by its length: "note/=hello;" but
    // "files/big.bin=5242887;" for 5 MiB + 7.
    out += (*part)->name + "/" + (*part)->filename + "=" +
           (content.size() < 16 ? content : std::to_string(content.size())) + ";";
  }
  c.data(200, "text/plain", out);
}

RouteOptions streamed(size_t limit) {
  // By position: the body limit in bytes, the handler that answers when a body passes it, and the
  // flag set for the routes here that call form_stream().
  return RouteOptions{limit, [](Context& c) { c.data(413, "text/plain", "route limit"); }, true};
}

TEST(FormStream, PartsArriveInOrderWithTheirContent) {
  Serving s;
  s.server->handle("POST", "/up", summarise, streamed(64 * kMiB));
  // Content the handler never reads is skipped by next().
  s.server->handle(
      "POST", "/names",
      [](Context& c) {
        auto form = c.form_stream().value();
        std::string out;
        while (auto part = form->next().value()) out += part->name + ";";
        c.data(200, "text/plain", out);
      },
      streamed(64 * kMiB));
  s.start();
  // At 1000 bytes a read, this part takes at least 5243 calls.
  const std::string big(5 * kMiB + 7, 'z');
  const std::string body = part_head("note", "") + "hello\r\n" + part_head("files", "a.txt") + "first\r\n" +
                           part_head("files", "big.bin") + big + "\r\n" + kEnd;
  const auto a = s.send("POST", "/up", body, {{"Content-Type", kType}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "note/=hello;files/a.txt=first;files/big.bin=" + std::to_string(big.size()) + ";");
  EXPECT_EQ(s.send("POST", "/names", body, {{"Content-Type", kType}}).body, "note;files;files;");
}

TEST(FormStream, TheHandlerReadsTheFirstPartBeforeTheRestIsSent) {
  Serving s;
  Signal first_seen;
  s.server->handle(
      "POST", "/up",
      [&](Context& c) {
        auto form = c.form_stream().value();
        auto part = form->next().value();
        std::string content;
        // The engine's parser holds back a boundary's length, in case one begins there.
        while (content.size() < 1000 && form->read(content, 1000).value() > 0) {
        }
        // Lets the client go on. The rest of the body is sent only after this, so a server that
        // collected the whole body before calling the handler would never get here.
        first_seen.close();
        // Copied before next() is called again, so the answer doesn't depend on what that call
        // does to the earlier part.
        const std::string name = part->filename;
        // Goes on appending to the same string, so its final size is the whole first part, 4000
        // bytes.
        while (form->read(content, 1000).value() > 0) {
        }
        auto second = form->next().value();
        c.data(200, "text/plain",
               name + "," + (second ? second->filename : "none") + "," + std::to_string(content.size()));
      },
      streamed(64 * kMiB));
  s.start();

  RawConnection conn(s.port());
  const std::string first = part_head("files", "one.txt") + std::string(4000, 'f');
  const std::string rest = "\r\n" + part_head("files", "two.txt") + "second\r\n" + kEnd;
  // Content-Length covers both pieces although only the first goes out now, so the server has to
  // expect more.
  ASSERT_TRUE(conn.send(raw_request("POST", "/up", "127.0.0.1",
                                    "Content-Type: " + kType + "\r\nContent-Length: " +
                                        std::to_string(first.size() + rest.size()) + "\r\n") +
                        first));
  // The handler sees the first part while the client holds the rest back.
  ASSERT_TRUE(first_seen.wait_for(std::chrono::seconds(60)));
  ASSERT_TRUE(conn.send(rest));
  // The connection stays open, so the end of the expected body serves as the sign that the answer
  // is complete.
  conn.read_until(",4000");
  const auto a = parse_raw_answer(conn.received());
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "one.txt,two.txt,4000");
}

TEST(FormStream, AnAnswerGivenEarlyReachesAClientStillSending) {
  Serving s;
  std::atomic<int> handled{0};
  s.server->handle(
      "POST", "/up",
      [&](Context& c) {
        ++handled;
        auto form = c.form_stream().value();
        form->next().value();
        std::string content;
        // Stops once content is larger than 1 MiB, which leaves about 39 MiB of the part unread
        // when the answer is given.
        while (content.size() <= kMiB && form->read(content, 64 * 1024).value() > 0) {
        }
        // The body is well under the route's 256 MiB, so this 413 is the handler's own; its text
        // tells it from the "route limit" answer.
        c.data(413, "text/plain", "too big for me");
      },
      streamed(256 * kMiB));
  s.start();
  const std::string body = part_head("files", "big.bin") + std::string(40 * kMiB, 'x') + "\r\n" + kEnd;
  for (int i = 0; i < 2; ++i) {  // the connection stays usable: the rest of the body was read
    const auto a = s.send("POST", "/up", body, {{"Content-Type", kType}});
    EXPECT_EQ(a.status, 413);
    EXPECT_EQ(a.body, "too big for me");
  }
  EXPECT_EQ(handled.load(), 2);
}

TEST(FormStream, ABodyPastTheLimitGetsTheRoutesAnswer) {
  Serving s;
  std::string seen;
  s.server->handle(
      "POST", "/up",
      [&](Context& c) {
        summarise(c);
        // Keeps what the handler itself answered, which the client doesn't get to see. It stays
        // empty if the handler never runs.
        seen = c.answer_body();
      },
      streamed(2 * kMiB));
  s.start();

  // Declared above the limit: refused before the handler runs.
  const std::string body = part_head("files", "big.bin") + std::string(3 * kMiB, 'x') + "\r\n" + kEnd;
  auto a = s.send("POST", "/up", body, {{"Content-Type", kType}});
  EXPECT_EQ(a.status, 413);
  EXPECT_EQ(a.body, "route limit");
  EXPECT_EQ(seen, "");

  // Chunked, it passes the limit while the handler reads: the handler sees an error, the
  // client the route's answer.
  RawConnection conn(s.port());
  ASSERT_TRUE(conn.send(raw_request("POST", "/up", "127.0.0.1",
                                    "Content-Type: " + kType + "\r\nTransfer-Encoding: chunked\r\n")));
  // Two of these chunks already pass 2 MiB. From the second on, the repeated head follows an x and
  // not a line break, so it counts as content of the one open part.
  const std::string chunk = part_head("files", "big.bin") + std::string(kMiB, 'x');
  char size[32];
  // Chunk sizes are written in hexadecimal: exactly 1 MiB would be 100000.
  std::snprintf(size, sizeof(size), "%zx\r\n", chunk.size());
  for (int i = 0; i < 4; ++i) {
    if (!conn.send(std::string(size) + chunk + "\r\n")) break;  // the server may close first
  }
  const auto r = parse_raw_answer(conn.read_until("route limit"));
  EXPECT_EQ(r.status, 413);
  EXPECT_THAT(seen, ::testing::HasSubstr("passes the limit"));
}

TEST(FormStream, ABrokenBodyIsAnErrorAfterThePartsBeforeIt) {
  Serving s;
  s.server->handle("POST", "/up", summarise, streamed(64 * kMiB));
  s.start();
  // Content-Length will match these bytes, so the request is complete as HTTP; only the form lacks
  // its closing delimiter.
  const std::string partial = part_head("files", "a.txt") + "cut off here";
  RawConnection conn(s.port());
  ASSERT_TRUE(conn.send(raw_request("POST", "/up", "127.0.0.1",
                                    "Content-Type: " + kType +
                                        "\r\nContent-Length: " + std::to_string(partial.size()) + "\r\n") +
                        partial));
  const auto a = parse_raw_answer(conn.read_until("parse"));
  EXPECT_EQ(a.status, 400);
  EXPECT_THAT(a.body, ::testing::HasSubstr("does not parse"));

  // A body that is no multipart form is read whole, and the stream is refused.
  const auto plain = s.send("POST", "/up", "{}", {{"Content-Type", "application/json"}});
  EXPECT_EQ(plain.status, 400);
  EXPECT_THAT(plain.body, ::testing::HasSubstr("isn't multipart/form-data"));
}

TEST(FileAnswer, TheFileIsSentFromDisk) {
  ::tessarune::testing::TempDir dir;
  std::string content(3 * kMiB + 11, '\0');
  // The pattern runs through all 256 byte values, zero included, before it repeats, because 7 is
  // odd: index 1 gives 7, index 37 gives 259, which wraps to 3.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  const std::string path = dir.write("f.bin", content);
  Serving s;
  s.server->handle("GET", "/f", [&](Context& c) {
    c.set_header("X-Kept", "yes");
    // The handler hands the descriptor to file() and doesn't close it itself.
    c.file(200, "application/octet-stream", ::open(path.c_str(), O_RDONLY | O_CLOEXEC), content.size());
  });
  // A file that shrinks after it was opened cannot keep its length: the answer breaks off.
  s.server->handle("GET", "/shrinks", [&](Context& c) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    // The length claims 1 MiB more than the file holds, which looks to the server like a file cut
    // short after it was measured.
    c.file(200, "application/octet-stream", fd, content.size() + kMiB);
  });
  s.start();
  const auto a = s.send("GET", "/f");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Content-Length"), std::to_string(content.size()));
  EXPECT_EQ(a.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(a.header("X-Kept"), "yes");
  // Compared as a bool, so a mismatch doesn't print 3 MiB of bytes.
  EXPECT_TRUE(a.body == content);

  RawConnection conn(s.port());
  ASSERT_TRUE(conn.send(raw_request("GET", "/shrinks", "127.0.0.1", "Connection: close\r\n")));
  const auto cut = parse_raw_answer(conn.read_to_end());
  // The status and length go out before the shortage shows, so the client still sees 200 and can
  // tell the failure only by the early close.
  EXPECT_EQ(cut.status, 200);
  EXPECT_TRUE(conn.peer_closed());
  EXPECT_EQ(cut.body.size(), content.size());
}

}  // namespace
}  // namespace tessarune::httpserver
