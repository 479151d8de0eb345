// GET /v2/sessions/:id/messages of a stored conversation of 2,000 messages (500 turns of a question,
// a tool call, its result and an answer), each request on a connection of its own, as the front end
// loads a conversation. The session was read before timing starts, as it is once a user opened it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "api/server.h"
#include "base/ids.h"
#include "message/message.h"
#include "run/runtime.h"
#include "storage/filestore/filestore.h"
#include "support/temp_dir.h"

namespace tessarune::api {
namespace {

namespace fw = framework;

// turn() returns four messages, so a change here also makes the 2,000 in the benchmark's name
// untrue.
constexpr int kTurns = 500;

// Returns a connected blocking socket that the caller must close; any failure aborts, so callers
// check nothing.
int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) std::abort();
  return fd;
}

// Reads until recv gives 0 or an error, so the end of the answer is the server closing the
// connection. The request must therefore carry "Connection: close"; on a connection kept alive
// this would wait for more bytes.
std::string fetch(int port, const std::string& request) {
  const int fd = connect_to(port);
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    std::abort();
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof(buf), 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// The CPU time of the whole process so far.
double processCPUms() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  // Seconds and microseconds joined as milliseconds: 1 s and 500,000 us give 1500.
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  // User plus system time over all threads, which takes in the server since it runs on a thread of
  // this process.
  return ms(u.ru_utime) + ms(u.ru_stime);
}

fw::MessagePtr stamped(fw::MessagePtr m) {
  message::StampNow(m);
  message::StampAgent(m, "main");
  message::StampMessageID(m, new_uuid());
  return m;
}

// One turn as the runtime archives it.
std::vector<fw::MessagePtr> turn(int i) {
  const std::string n = std::to_string(i);
  auto question = stamped(message::NewUser("Question " + n + ": what does the build script in tools/ do?"));
  // The asking message and the tool result both take their ID from this call, "call_7" in turn 7,
  // which ties the two together.
  const message::ToolCall call{
      .ID = "call_" + n, .Name = "read_file", .Args = R"({"path":"tools/build.sh","limit":200})"};
  auto asks = stamped(message::NewAssistant("", std::span(&call, 1)));
  // The total stays the sum of the other two counts: turn 10 has 1210 + 40 = 1250 here and 1910 +
  // 180 = 2090 in the answer below.
  asks->response_meta = fw::ResponseMeta{
      .finish_reason = "tool_calls",
      .usage = fw::TokenUsage{.prompt_tokens = 1200 + i, .completion_tokens = 40, .total_tokens = 1240 + i}};
  auto result = stamped(message::NewToolResult(call.ID, call.Name, std::string(600, 'x')));
  auto answer = stamped(message::NewAssistant(
      "The script configures the build, compiles every package and runs the tests. " + std::string(400, 'y'),
      {}));
  answer->response_meta = fw::ResponseMeta{
      .finish_reason = "stop",
      .usage = fw::TokenUsage{.prompt_tokens = 1900 + i, .completion_tokens = 180, .total_tokens = 2080 + i}};
  return {question, asks, result, answer};
}

// Holds a server in this process over one stored session. The session is filled before the serving
// thread starts, so no request can meet half a conversation.
class Bench {
 public:
  // Port 0 lets the kernel pick a free port, which is why request() and port() ask the engine for
  // the real one.
  Bench() : engine_(std::make_shared<httpserver::Server>("127.0.0.1:0")) {
    files_ = filestore::NewFileManager(dir_ / "sessions").value();
    rt_ = run::New({.SessionManager = files_});
    auto s = files_->Create(Context(), "main").value();
    id_ = s->ID();
    for (int i = 0; i < kTurns; ++i) {
      for (const fw::MessagePtr& m : turn(i)) {
        if (!s->Append(m)) std::abort();
      }
    }
    api_ = Server::New(rt_, files_, engine_, logging::Logger());
    api_->SetGuard(Guard(true));
    serving_ = std::thread([this] { (void)api_->Spin(); });
    while (!api_->Running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The order matters: stopping the engine lets Spin() return, the join then waits for that, and
  // only afterwards is the runtime shut down, when the serving thread can no longer use it.
  ~Bench() {
    engine_->stop();
    serving_.join();
    rt_->Shutdown(Context());
  }

  std::string request() const {
    return "GET /v2/sessions/" + id_ +
           "/messages HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(engine_->port()) +
           "\r\nConnection: close\r\n\r\n";
  }
  int port() const { return engine_->port(); }

 private:
  // Declared first and so destroyed last: the folder outlives the file manager and the runtime
  // that work on it.
  testing::TempDir dir_;
  std::shared_ptr<filestore::FileManager> files_;
  std::shared_ptr<run::Runtime> rt_;
  std::string id_;
  std::shared_ptr<httpserver::Server> engine_;
  std::unique_ptr<Server> api_;
  std::thread serving_;
};

void BM_MessagesOf2000(benchmark::State& state) {
  // Static, so the 2,000 messages are stored once even if the library calls this function again.
  static Bench bench;
  const std::string request = bench.request();
  // This untimed request also serves as the first read of the session.
  if (fetch(bench.port(), request).compare(0, 12, "HTTP/1.1 200") != 0) {
    return state.SkipWithError("messages did not answer 200");
  }
  std::vector<double> ms;
  size_t bytes = 0;
  // Taken after the setup and the first request, so neither counts towards the CPU time per
  // request.
  const double cpu_before = processCPUms();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const std::string answer = fetch(bench.port(), request);
    // Covers connecting, sending and reading up to the close.
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    bytes = answer.size();
  }
  // The server's and the client's work together: less noisy than the wall clock on a busy machine.
  state.counters["cpu_ms_per_request"] = (processCPUms() - cpu_before) / static_cast<double>(ms.size());
  std::sort(ms.begin(), ms.end());
  // Needs sorted, non-empty samples. With 200 of them, 0.50 picks index 100 and 0.99 index 198;
  // the min keeps a q of 1 on the last one.
  const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
  state.counters["answer_kib"] = static_cast<double>(bytes) / 1024.0;
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
}
BENCHMARK(BM_MessagesOf2000)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessarune::api
