// Request bodies: read before the handler within the route's limit, refused beyond it before they
// are read (Content-Length) or as they grow (chunked), and multipart forms.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zlib.h>

#include <atomic>
#include <string>

#include "support/http_serving.h"
#include "support/raw_http.h"

namespace tessarune::httpserver {
namespace {

using ::tessarune::testing::parse_raw_answer;
using ::tessarune::testing::raw_request;
using ::tessarune::testing::RawConnection;
using testing::Serving;

constexpr size_t kMiB = size_t{1} << 20;

// A server with a default limit of 16 MiB and one upload route of 256 MiB, counting handler runs.
struct Limited {
  // The two refusal handlers answer with different texts, so a test can tell which limit was
  // applied. The normal handlers answer with the number of body bytes they received.
  Limited() {
    s.server->set_body_limit(16 * kMiB, [](Context& c) { c.data(413, "text/plain", "default limit"); });
    s.server->handle("POST", "/json", [this](Context& c) {
      ++handled;
      c.data(200, "text/plain", std::to_string(c.body().size()));
    });
    s.server->handle(
        "POST", "/upload",
        [this](Context& c) {
          ++handled;
          c.data(200, "text/plain", std::to_string(c.body().size()));
        },
        RouteOptions{256 * kMiB, [](Context& c) { c.data(413, "text/plain", "upload limit"); }});
    // Counts as a handler run too, so a zero count also proves that a request for an unknown path
    // was refused before it got here.
    s.server->set_fallback([this](Context& c) {
      ++handled;
      c.data(404, "text/plain", "fallback");
    });
    s.start();
  }
  Serving s;
  // Atomic because handlers run while the test thread is waiting on its socket. Refusals do not
  // add to it.
  std::atomic<int> handled{0};
};

TEST(Bodies, ContentLengthOverTheLimitIsRefusedBeforeTheBodyIsSent) {
  Limited l;
  struct Case {
    std::string target;
    size_t length;
    std::string body;
  };
  // One case each for the server's default limit, a route's own larger limit, and a path without a
  // route, which falls under the default.
  for (const Case& tc :
       {Case{"/json", 17 * kMiB, "default limit"}, Case{"/upload", 300 * kMiB, "upload limit"},
        Case{"/v2/nope", 17 * kMiB, "default limit"}}) {
    SCOPED_TRACE(tc.target);
    // Only the head is sent: the answer must come without the body.
    RawConnection conn(l.s.port());
    ASSERT_TRUE(conn.send(raw_request(
        "POST", tc.target, "127.0.0.1",
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(tc.length) + "\r\n")));
    const auto a = parse_raw_answer(conn.read_until("\r\n\r\n"));
    EXPECT_EQ(a.status, 413);
    // The announced body may still be on its way, so this connection cannot be used for another
    // request.
    EXPECT_EQ(a.header("Connection"), "close");
    // The head can arrive ahead of the body, hence a second read for the text.
    conn.read_until(tc.body);
    EXPECT_THAT(conn.received(), ::testing::HasSubstr(tc.body));
  }
  EXPECT_EQ(l.handled.load(), 0);
}

TEST(Bodies, AClientThatAsksFirstIsToldNotToSendABodyOverTheLimit) {
  Limited l;
  for (const std::string target : {"/json", "/v2/nope"}) {
    RawConnection conn(l.s.port());
    ASSERT_TRUE(conn.send(
        raw_request("POST", target, "127.0.0.1",
                    "Expect: 100-continue\r\nContent-Length: " + std::to_string(17 * kMiB) + "\r\n")));
    conn.read_until("default limit");
    // The very first bytes must be the 413; a "100 Continue" ahead of it would have invited the
    // body.
    EXPECT_EQ(conn.received().compare(0, 12, "HTTP/1.1 413"), 0) << target << ": " << conn.received();
  }
  // Within the limit it is asked to go on, and its body is read.
  RawConnection conn(l.s.port());
  // The body is held back until the interim answer arrives, so the handler can finish only if the
  // server really sent one.
  ASSERT_TRUE(conn.send(
      raw_request("POST", "/upload", "127.0.0.1", "Expect: 100-continue\r\nContent-Length: 3\r\n")));
  conn.read_until("100 Continue\r\n\r\n");
  ASSERT_TRUE(conn.send("abc"));
  // The blank line followed by "3" is the end of the final head and the body size reported by the
  // handler.
  conn.read_until("\r\n\r\n3");
  EXPECT_THAT(conn.received(), ::testing::StartsWith("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200"));
  EXPECT_EQ(l.handled.load(), 1);
}

TEST(Bodies, AChunkedBodyIsCutOffOnceItPassesTheLimit) {
  Limited l;
  RawConnection conn(l.s.port());
  // With no Content-Length the excess can show only while the body is being read.
  ASSERT_TRUE(conn.send(raw_request("POST", "/json", "127.0.0.1", "Transfer-Encoding: chunked\r\n")));
  const std::string chunk(kMiB, 'x');
  char size[32];
  // Chunk sizes are written in hex, so 1 MiB becomes "100000".
  std::snprintf(size, sizeof(size), "%zx\r\n", chunk.size());
  bool answered = false;
  // Offers at most 40 MiB against a limit of 16 MiB. After each chunk it looks for an answer for 1
  // ms, so that sending stops soon after the refusal.
  for (int i = 0; i < 40 && !answered; ++i) {
    if (!conn.send(std::string(size) + chunk + "\r\n")) break;  // the server may close first
    answered =
        conn.read_until([](const std::string& got) { return !got.empty(); }, std::chrono::milliseconds(1))
            .size() > 0;
  }
  const auto a = parse_raw_answer(conn.read_until("default limit"));
  EXPECT_EQ(a.status, 413);
  EXPECT_EQ(l.handled.load(), 0);
}

TEST(Bodies, BodiesWithinTheLimitReachTheHandler) {
  Limited l;
  // Exactly 16 MiB still passes, so the limit itself is allowed. The 20 MiB upload below exceeds
  // the default and passes on the route's own limit.
  EXPECT_EQ(l.s.send("POST", "/json", std::string(16 * kMiB, 'a')).body, std::to_string(16 * kMiB));
  EXPECT_EQ(l.s.send("POST", "/upload", std::string(20 * kMiB, 'a')).body, std::to_string(20 * kMiB));
  EXPECT_EQ(l.s.send("POST", "/json", "").body, "0");

  // Chunked, and a POST with no body at all.
  RawConnection conn(l.s.port());
  ASSERT_TRUE(conn.send(raw_request("POST", "/json", "127.0.0.1", "Transfer-Encoding: chunked\r\n") +
                        "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  conn.read_until("\r\n\r\n5");
  // Sent on the same connection, which shows that the end of the chunked body was found and the
  // connection kept.
  ASSERT_TRUE(conn.send(raw_request("POST", "/json", "127.0.0.1")));
  conn.read_until("\r\n\r\n0");
  // The next status line follows directly on the "5", so the first answer's body is that one
  // character.
  EXPECT_THAT(conn.received(), ::testing::HasSubstr("\r\n\r\n5HTTP/1.1 200"));
  EXPECT_THAT(conn.received(), ::testing::EndsWith("\r\n\r\n0"));
  // Three requests through Serving and two over the raw connection.
  EXPECT_EQ(l.handled.load(), 5);
}

// data in a gzip wrapper (gzip) or a zlib one (deflate, as HTTP sends it).
std::string compressed(std::string_view data, bool gzip) {
  z_stream z{};
  // The window bits choose the wrapper: MAX_WBITS alone, 15, writes a zlib header, and 16 more,
  // 31, writes a gzip one.
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, gzip ? 16 + MAX_WBITS : MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  // deflateBound gives an upper bound for the whole output, so a single deflate call with Z_FINISH
  // is enough; the string is cut to the real length afterwards. It needs the initialised stream,
  // as the bound depends on its settings.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(Bodies, CodedBodiesAreDecodedAndTheLimitCountsWhatTheyDecodeTo) {
  Limited l;
  const std::string text = "hello, decoded world";
  // One MiB over the default limit once decoded, but a run of zeros compresses to a small fraction
  // of that.
  const std::string bomb(17 * kMiB, '\0');
  struct Case {
    std::string name, encoding, body;
    int status;
    std::string answer;
  };
  // Bad data gives 400, too much decoded data 413 and an unknown coding 415. The body that is cut
  // short keeps 12 bytes, little more than the 10-byte gzip header.
  const std::vector<Case> cases = {
      {"gzip", "gzip", compressed(text, true), 200, std::to_string(text.size())},
      {"deflate", "deflate", compressed(text, false), 200, std::to_string(text.size())},
      {"identity", "identity", text, 200, std::to_string(text.size())},
      {"17 MiB in a small gzip body", "gzip", compressed(bomb, true), 413, "default limit"},
      {"not gzip at all", "gzip", "plain bytes", 400, "could not be read"},
      {"cut short", "gzip", compressed(text, true).substr(0, 12), 400, "could not be read"},
      {"an encoding it cannot decode", "br", text, 415, "unsupported Content-Encoding"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Keeps every body far below the limit as sent, so a 413 can come only from the decoded size.
    EXPECT_LT(tc.body.size(), kMiB);
    RawConnection conn(l.s.port());
    ASSERT_TRUE(
        conn.send(raw_request("POST", "/json", "127.0.0.1",
                              "Connection: close\r\nContent-Encoding: " + tc.encoding + "\r\n", tc.body)));
    const auto a = parse_raw_answer(conn.read_to_end());
    EXPECT_EQ(a.status, tc.status);
    EXPECT_THAT(a.body, ::testing::HasSubstr(tc.answer));
  }
  // Only the gzip, deflate and identity cases that decode within the limit reach the handler.
  EXPECT_EQ(l.handled.load(), 3);
}

TEST(Bodies, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
  Limited l;
  RawConnection conn(l.s.port());
  // All three requests are written at once, before any answer is read. Their bodies have different
  // lengths, 3, 5 and 7, so the echoed sizes reveal the order of the answers.
  ASSERT_TRUE(conn.send(raw_request("POST", "/json", "127.0.0.1", "", "one") +
                        raw_request("POST", "/json", "127.0.0.1", "", "three") +
                        raw_request("POST", "/json", "127.0.0.1", "Connection: close\r\n", "seven77")));
  const std::string& got = conn.read_to_end();
  std::vector<std::string> bodies;
  // Each blank line ends a response head, and the character after it is the one-digit body. The
  // step of 4 moves past the separator just found.
  for (size_t at = 0; (at = got.find("\r\n\r\n", at)) != std::string::npos; at += 4)
    bodies.push_back(got.substr(at + 4, 1));
  EXPECT_THAT(bodies, ::testing::ElementsAre("3", "5", "7"));
  EXPECT_TRUE(conn.peer_closed());
  EXPECT_EQ(l.handled.load(), 3);
}

// Builds one plain field and two files under the same name. The second file has a CR LF inside its
// content, so a parser that ends a part at any line break, not at the delimiter, would be caught.
std::string multipart_body(const std::string& boundary) {
  return "--" + boundary +
         "\r\n"
         "Content-Disposition: form-data; name=\"note\"\r\n\r\n"
         "hello\r\n"
         "--" +
         boundary +
         "\r\n"
         "Content-Disposition: form-data; name=\"files\"; filename=\"a.txt\"\r\n"
         "Content-Type: text/plain\r\n\r\n"
         "first file\r\n"
         "--" +
         boundary +
         "\r\n"
         "Content-Disposition: form-data; name=\"files\"; filename=\"b.bin\"\r\n"
         "Content-Type: application/octet-stream\r\n\r\n"
         "\x01\x02\r\n\x03\r\n"
         "--" +
         boundary + "--\r\n";
}

TEST(Bodies, MultipartFormsArriveAsParts) {
  Serving s;
  s.server->handle("POST", "/form", [](Context& c) {
    auto form = c.form();
    if (!form) return c.data(400, "text/plain", form.error().message());
    std::string out;
    // Looks up by field name and gets both files; the plain "note" field shows up only in the
    // total, hence parts=3.
    for (const FormPart* f : (*form)->files("files")) out += f->filename + "=" + f->content + ";";
    out += "parts=" + std::to_string((*form)->parts.size());
    c.data(200, "text/plain", out);
  });
  s.start();

  const auto a =
      s.send("POST", "/form", multipart_body("XyZ"), {{"Content-Type", "multipart/form-data; boundary=XyZ"}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, std::string("a.txt=first file;b.bin=\x01\x02\r\n\x03;parts=3"));

  // The two failures differ in their message: a wrong content type is named as such, whereas
  // multipart without a boundary is reported as a parse failure.
  const auto plain = s.send("POST", "/form", "{}", {{"Content-Type", "application/json"}});
  EXPECT_EQ(plain.status, 400);
  EXPECT_THAT(plain.body, ::testing::HasSubstr("isn't multipart/form-data"));

  const auto broken = s.send("POST", "/form", "no boundary here", {{"Content-Type", "multipart/form-data"}});
  EXPECT_EQ(broken.status, 400);
  EXPECT_THAT(broken.body, ::testing::HasSubstr("does not parse"));
}

TEST(Bodies, FormsAreReadWithinTheirOwnBounds) {
  Serving s;
  s.server->handle("POST", "/form", [](Context& c) {
    auto form = c.form();
    if (!form) return c.data(400, "text/plain", form.error().message());
    std::string out;
    // Lists every part, so text wrongly taken from a preamble or epilogue would show in the
    // answer.
    for (const FormPart& p : (*form)->parts) out += p.name + "=" + p.content + ";";
    c.data(200, "text/plain", out);
  });
  s.start();
  // Ends without the closing "--b--", so a case can add it or leave it out.
  const std::string part = "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\none\r\n";
  struct Case {
    std::string name, body;
    int status;
    std::string answer;
  };
  // Text before the first delimiter and after the closing one is skipped. An oversized part head,
  // a missing name or a missing closing delimiter fails the whole form, not just that part.
  const std::vector<Case> cases = {
      {"a preamble and an epilogue", "ignored\r\n" + part + "--b--\r\ntrailing words", 200, "a=one;"},
      {"a part head of 20 KiB",
       "--b\r\nContent-Disposition: form-data; name=\"a\"\r\nX-Pad: " + std::string(20 << 10, 'p') +
           "\r\n\r\none\r\n--b--\r\n",
       400, "does not parse"},
      {"a part without a name", "--b\r\nContent-Disposition: form-data\r\n\r\none\r\n--b--\r\n", 400,
       "does not parse"},
      {"no closing delimiter", part, 400, "does not parse"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto a = s.send("POST", "/form", tc.body, {{"Content-Type", "multipart/form-data; boundary=b"}});
    EXPECT_EQ(a.status, tc.status);
    EXPECT_THAT(a.body, ::testing::HasSubstr(tc.answer));
  }
}

}  // namespace
}  // namespace tessarune::httpserver
