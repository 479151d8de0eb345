// The engine under the API's own routes: a body over the limit gets one answer and the
// connection ends; Range is honoured where a file is served and nowhere else.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "workspace_server.h"

namespace tessarune::api {
namespace {

using ::tessarune::testing::parse_raw_answer;
using ::tessarune::testing::RawConnection;
using testing::ApiServer;
using testing::WorkspaceServer;

TEST(BodyLimit, A17MiBBodyGetsOne413AndTheConnectionCloses) {
  ApiServer s;
  RawConnection conn(s.port());
  const std::string body(size_t{17} << 20, 'x');
  const std::string head =
      "POST /v2/sessions HTTP/1.1\r\nHost: " + s.host() +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  // The client sends all of it, as a plain client does, while it reads the answer.
  std::thread sender([&] { (void)conn.send(head + body); });
  conn.read_to_end(std::chrono::seconds(60));
  sender.join();
  const auto a = parse_raw_answer(conn.received());
  EXPECT_EQ(a.status, 413);
  EXPECT_EQ(a.header("Connection"), "close");
  EXPECT_TRUE(conn.peer_closed());
  // Exactly the one answer: its JSON body and nothing after it.
  ASSERT_EQ(a.body.size(), std::stoul(a.header("Content-Length"))) << conn.received().substr(0, 400);
  const auto err = json::parse(a.body).value();
  EXPECT_EQ(err["code"], "invalid_body");
  EXPECT_EQ(conn.received().find("HTTP/1.1", 1), std::string::npos);
}

TEST(Range, AnswersOfRoutesIgnoreIt) {
  ApiServer s;
  const std::string plain = s.raw("GET", "/v2/health", s.host()).body;
  ASSERT_FALSE(plain.empty());
  std::string many = "bytes=";
  for (int i = 0; i < 2600; ++i)
    many += (i ? "," : "") + std::to_string(i % 7) + "-" + std::to_string(i % 7 + 9);
  for (const std::string& range : std::vector<std::string>{"bytes=0-3", "bytes=-2", many}) {
    SCOPED_TRACE(range.substr(0, 40));
    const auto a = s.raw("GET", "/v2/health", s.host(), "Range: " + range + "\r\n");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(a.header("Content-Range"), "");
    // The health answer carries its uptime, which may have moved on by a second.
    EXPECT_EQ(a.body.size(), plain.size());
  }
}

TEST(Range, AWorkspaceFileAnswersOneRange) {
  WorkspaceServer w;
  std::string content;
  for (int i = 0; i < 1000; ++i) content += static_cast<char>('a' + i % 26);
  std::istringstream data(content);
  ASSERT_TRUE(w.session->PutFile("notes.txt", data).has_value());
  const std::string target = w.files_path("/raw?path=notes.txt");
  struct Case {
    std::string range;
    int status;
    std::string body;
    std::string content_range;
  };
  const std::vector<Case> cases = {
      {"bytes=0-3", 206, content.substr(0, 4), "bytes 0-3/1000"},
      {"bytes=990-", 206, content.substr(990), "bytes 990-999/1000"},
      {"bytes=-5", 206, content.substr(995), "bytes 995-999/1000"},
      {"bytes=998-5000", 206, content.substr(998), "bytes 998-999/1000"},
      {"bytes=1000-", 416, "", "bytes */1000"},
      {"bytes=0-1,5-9", 200, content, ""},
      {"bytes=9-2", 200, content, ""},
      {"items=0-3", 200, content, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.range);
    const auto a = w.server.raw("GET", target, w.server.host(), "Range: " + tc.range + "\r\n");
    EXPECT_EQ(a.status, tc.status);
    EXPECT_EQ(a.body, tc.body);
    EXPECT_EQ(a.header("Content-Range"), tc.content_range);
    if (tc.status != 416) {
      EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

}  // namespace
}  // namespace tessarune::api
