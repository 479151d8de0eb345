// The folder chooser route: who counts as local, the answers for each way a chooser run ends, and
// a real chooser program killed at its limit. No traffic goes anywhere but the loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "config_tree.h"
#include "dirpick/dirpick.h"
#include "httpclient/http.h"
#include "process/process.h"
#include "support/fake_choosers.h"

namespace tessarune::api {
namespace {

using namespace std::chrono_literals;
using testing::ApiServer;
using testing::call;
using testing::failure;

// Each row is one address string, and a failure prints that address. The rows mix bare and
// bracketed forms, with and without a port, IPv4 mapped into IPv6, and more of the 127 block than
// 127.0.0.1. Names are not resolved in a caller's favour: "localhost" is refused, and so are the
// short form "127.1" and the empty string.
TEST(LocalCaller, LoopbackAndUnspecifiedAddressesOnly) {
  struct Case {
    std::string addr;
    bool local;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", true},
      {"127.0.0.1:51234", true},
      {"127.9.8.7", true},
      {"::1", true},
      {"[::1]:8080", true},
      {"[::1]", true},
      {"0.0.0.0", true},
      {"::", true},
      {"[::]:1", true},
      {"::ffff:127.0.0.1", true},
      {"[::ffff:127.0.0.1]:5", true},
      {"::ffff:0.0.0.0", true},
      {"192.0.2.10", false},
      {"192.0.2.10:80", false},
      {"10.0.0.1", false},
      {"::ffff:192.0.2.10", false},
      {"2001:db8::1", false},
      {"fe80::1%lo", false},
      {"localhost", false},
      {"localhost:80", false},
      {"127.1", false},
      {"", false},
  };
  for (const Case& tc : cases) EXPECT_EQ(localCaller(tc.addr), tc.local) << tc.addr;
}

// The chooser a server uses, replaced: it records what it was asked and answers as told.
struct FakePick {
  // One entry per call, in call order, so an empty vector shows that the chooser was not started.
  std::vector<std::string> starts;
  // Read afresh at each call, so a test can change the outcome between requests without installing
  // a new function.
  Result<std::string> answer = std::string("/home/me/project");
  // The returned function holds a pointer to this object, so the fake must outlive the server that
  // uses it. The tests declare the fake before the server for that reason.
  PickDirFn fn() {
    return [this](const Context&, std::string_view start) {
      starts.emplace_back(start);
      return answer;
    };
  }
};

TEST(PickDirectory, AnswersForEveryWayAChooserEnds) {
  FakePick fake;
  ApiServer s([&](Server& api, httpserver::Server&) { api.SetPickDirFn(fake.fn()); });
  struct Case {
    std::string name;
    Result<std::string> answer;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"picked", std::string("/home/me/project"), 200, R"({"path":"/home/me/project","picked":true})"},
      {"cancelled", fail(dirpick::ErrNoDirectory), 200, R"({"path":"","picked":false})"},
      {"none installed", fail(dirpick::ErrNoChooser), 503,
       R"({"error":"this machine has no folder chooser — type the path instead","code":"directory_picker_unavailable","retryable":false})"},
      {"failed", failf("the folder chooser failed: exit status -1"), 500,
       R"({"error":"the folder chooser failed: exit status -1","code":"directory_picker_failed","retryable":false})"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake.answer = tc.answer;
    // Inside the raw string, \n is a JSON escape, so the decoded start ends in a real newline. The
    // chooser must still get "/srv/work", with the blanks at both ends trimmed.
    const auto a = call(s, "POST", "/v2/fs/pick-directory", R"({"start": "  /srv/work \n"})");
    EXPECT_EQ(a.status, tc.status);
    EXPECT_EQ(a.text, tc.body);
  }
  // Four cases give four equal starts: the chooser was asked once per request, also where the
  // answer was an error.
  EXPECT_EQ(fake.starts, std::vector<std::string>(cases.size(), "/srv/work"));

  // A missing or undecodable body opens the chooser with no start.
  fake.answer = std::string("/x");
  fake.starts.clear();
  for (const std::string body : {"", "not json", R"({"start": 5})", "[]"}) {
    // The number 5 has the wrong type and "[]" is valid JSON but no object. Both count as no start
    // rather than as a bad request.
    EXPECT_EQ(call(s, "POST", "/v2/fs/pick-directory", body).status, 200) << body;
  }
  EXPECT_EQ(fake.starts, std::vector<std::string>(4, ""));
}

TEST(PickDirectory, ARemoteCallerStartsNothing) {
  FakePick fake;
  auto api =
      Server::New(nullptr, nullptr, std::make_shared<httpserver::Server>("127.0.0.1:0"), logging::Logger());
  api->SetPickDirFn(fake.fn());
  // The handler is called directly on a hand-built context, because a request sent over the
  // loopback could not arrive from 192.0.2.10.
  httpserver::Context c({.method = "POST",
                         .path = "/v2/fs/pick-directory",
                         .remote_addr = "192.0.2.10",
                         .body = R"({"start": "/"})"},
                        Context());
  api->v2PickDirectory(c);
  EXPECT_EQ(c.status(), 403);
  EXPECT_EQ(
      c.answer_body(),
      R"({"error":"the folder chooser opens on the machine that runs the server, so only a local client may use it","code":"directory_picker_remote","retryable":false})");
  // The 403 alone would not show that no window opened on the server's machine; the empty record
  // does.
  EXPECT_TRUE(fake.starts.empty());
}

TEST(PickDirectory, ARequestOverIPv6LoopbackIsLocal) {
  FakePick fake;
  // Port 0 lets the system choose a free port, which is read back from the engine once the server
  // runs.
  auto engine = std::make_shared<httpserver::Server>("[::1]:0");
  auto api = Server::New(nullptr, nullptr, engine, logging::Logger());
  api->SetPickDirFn(fake.fn());
  Result<void> served;
  // Spin blocks while the server runs, so it gets its own thread. That thread writes `served`,
  // which may be read only after the join.
  std::thread spin([&] { served = api->Spin(); });
  // Waits up to about ten seconds, 10000 steps of 1 ms, since the new thread needs time to start
  // listening.
  for (int i = 0; i < 10000 && !api->Running(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(api->Running());

  const std::string url = "http://[::1]:" + std::to_string(engine->port()) + "/v2/fs/pick-directory";
  httpclient::HttpClient client{httpclient::curl_transport(httpclient::Proxy{httpclient::Proxy::Mode::none}),
                                30s};
  auto res = client.send(httpclient::make_request(Context(), "POST", url, R"({"start":"/tmp"})"));
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(httpclient::read_all(*res->body).value_or(""), R"({"path":"/home/me/project","picked":true})");
  EXPECT_EQ(fake.starts, std::vector<std::string>{"/tmp"});

  // The stop must come before the join: Spin is still serving, and the join would wait for it.
  engine->stop();
  spin.join();
  EXPECT_TRUE(served.has_value());
}

// The real chooser run, with a fake zenity on the test PATH that never closes: at the limit its
// whole process group is killed and the answer says it ended by a signal.
TEST(PickDirectory, AChooserStillOpenAtTheLimitIsKilled) {
  ::tessarune::testing::FakeChoosers f;
  const std::string leader = f.dir / "leader";
  // The shell writes its own pid, then waits on a background sleep in the same process group.
  // Killing just the shell would leave the sleep alive, which the group check below would notice.
  f.add("zenity", "echo $$ > '" + leader + "'; /bin/sleep 300 & wait");
  ApiServer s([&](Server& api, httpserver::Server&) {
    api.SetPickDirFn([](const Context& ctx, std::string_view start) {
      // The real runner and the real PATH lookup are used; the one second is the limit this test
      // waits for.
      return dirpick::pick(ctx, start, dirpick::execRunner, process::look_path, 1s);
    });
  });
  const auto a = call(s, "POST", "/v2/fs/pick-directory", "{}");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(failure(a), "directory_picker_failed: the folder chooser failed: exit status -1");
  // The recorded pid serves as the group id, which holds because the chooser is started as the
  // leader of its own group.
  const int pgid = std::stoi(f.dir.read("leader"));
  // Killed processes can linger briefly until they are reaped, so the check polls for up to about
  // 30 seconds. The fake sleeps for 300, so it cannot pass by ending on its own.
  for (int i = 0; i < 3000 && ::tessarune::testing::groupAlive(pgid); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(::tessarune::testing::groupAlive(pgid));
}

}  // namespace
}  // namespace tessarune::api
