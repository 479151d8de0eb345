// The built server as a real process: a private HOME, a free port on 127.0.0.1, every proxy
// variable at a closed loopback port (the starter tree warms a remote MCP server at start, which
// must not leave the machine), no session bus (the keyring answers "not available" at once), and
// its standard error collected as it comes.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/sync.h"
#include "httpclient/http.h"
#include "process/process.h"
#include "program.h"
#include "storage/filestore/filestore.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "tree.h"

namespace tessarune::cmd::testing {

// A port on 127.0.0.1 that nothing listens on at the moment.
inline int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(fd);
  return ntohs(a.sin_port);
}

class ServerRun {
 public:
  ServerRun() : port_(freePort()) {
    std::tie(reading_, stopReading_) = with_cancel(Context());
    env_ = process::environ_map();
    for (auto it = env_.begin(); it != env_.end();) {
      const std::string& k = it->first;
      const bool ours = k.starts_with("TESSARUNE_") || k.starts_with("LLM_") || k.starts_with("MCP_");
      const bool older = k == "LISTEN_ADDR" || k == "DATA_DIR" || k == "PROJECT_ROOT" ||
                         k == "FRONTEND_MODE" || k == "STATIC_DIR" || k == "AGENTKIT_SKILLS_DIR" ||
                         k == "DBUS_SESSION_BUS_ADDRESS";
      const bool proxy = k.ends_with("_proxy") || k.ends_with("_PROXY");
      it = ours || older || proxy ? env_.erase(it) : std::next(it);
    }
    const std::string closed = "http://127.0.0.1:" + std::to_string(freePort());
    for (const char* p : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) env_[p] = closed;
    env_["NO_PROXY"] = env_["no_proxy"] = "127.0.0.1,localhost";
    env_["HOME"] = dir / "home";
    env_["TESSARUNE_LISTEN_ADDR"] = "127.0.0.1:" + std::to_string(port_);
    env_["LLM_ACME_API_KEY"] = "test";
    dir.write("home/.keep", "");
    dir.write("work/.keep", "");
  }
  ~ServerRun() {
    if (child_) child_->kill_group();
    stopReading_();
    if (reader_.joinable()) reader_.join();
  }

  ServerRun& set(const std::string& name, const std::string& value) {
    env_[name] = value;
    return *this;
  }
  ServerRun& unset(const std::string& name) {
    env_.erase(name);
    return *this;
  }

  // Starts the program in the directory work/ with these arguments; again once it ended. A
  // launcher (a shell that execs the program, say) comes before the program's path. With err
  // inherit the program writes to our standard error, and err() stays empty.
  void start(const std::vector<std::string>& args = {}, const std::vector<std::string>& launcher = {},
             process::Stdio err = process::Stdio::pipe) {
    if (reader_.joinable()) reader_.join();
    readAll_ = Signal();
    err_.clear();
    std::vector<std::string> argv = launcher;
    argv.push_back(kProgram);
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = process::Child::start(
        {.argv = argv, .env = env_, .dir = dir / "work", .out = process::Stdio::null, .err = err});
    ASSERT_TRUE(child) << child.error().message();
    child_ = std::move(*child);
    if (err != process::Stdio::pipe) return readAll_.close();
    reader_ = std::thread([this, ctx = reading_] {
      while (auto got = child_->read(process::Child::Pipe::err, ctx)) {
        if (got->empty()) break;
        std::lock_guard lock(mu_);
        err_ += *got;
      }
      readAll_.close();
    });
  }

  // Standard error so far.
  std::string err() const {
    std::lock_guard lock(mu_);
    return err_;
  }
  bool said(std::string_view text) const { return err().find(text) != std::string::npos; }
  // Waits until standard error holds text; false when the program ended first or it took too long.
  bool waitFor(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return tessarune::testing::eventually([&] { return said(text) || child_->try_wait().has_value(); },
                                          limit) &&
           said(text);
  }
  bool serving() { return waitFor("[main] the server serves on"); }

  void signal(int sig) { child_->signal_group(sig); }
  // The exit status, waiting at most limit; a program still running then is killed and fails.
  process::ExitStatus wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto [ctx, cancel] = with_timeout(Context(), limit);
    auto status = child_->wait(ctx);
    EXPECT_TRUE(status) << "the program did not end in time: " << err();
    // What it wrote last is still to be read (unless a child of its own holds the pipe open).
    readAll_.wait_for(std::chrono::seconds(5));
    return status ? *status : process::ExitStatus{};
  }
  // SIGTERM, then the exit status.
  process::ExitStatus stop() {
    signal(SIGTERM);
    return wait();
  }

  struct Answer {
    int status = 0;
    std::string body;
  };
  Answer get(std::string_view target) const { return send("GET", target, ""); }
  // A JSON body; the answer is read to its end (an event stream until the server closes it).
  Answer post(std::string_view target, std::string body) const {
    return send("POST", target, std::move(body));
  }
  Answer send(std::string method, std::string_view target, std::string body) const {
    auto req =
        httpclient::make_request(Context(), std::move(method), url() + std::string(target), std::move(body));
    httpclient::set_header(req.headers, "Content-Type", "application/json");
    httpclient::HttpClient client{
        httpclient::curl_transport(httpclient::Proxy{httpclient::Proxy::Mode::none})};
    auto res = client.send(std::move(req));
    if (!res) return {};
    return {res->status, httpclient::read_all(*res->body).value_or("")};
  }

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string home() const { return dir / "home"; }
  std::string work() const { return dir / "work"; }
  pid_t pid() const { return child_->pid(); }

  tessarune::testing::TempDir dir;

 private:
  int port_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<process::Child> child_;
  Context reading_;
  CancelFunc stopReading_;
  Signal readAll_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::string err_;
};

// A session of main stored before the start in the data directory the program is then pointed at,
// in the given authorization mode ("" keeps the default); its id ("" after a failure).
inline std::string storeSession(ServerRun& run, const std::string& mode = "") {
  auto fm = filestore::NewFileManager(run.dir / "data/sessions");
  EXPECT_TRUE(fm) << fm.error().message();
  if (!fm) return "";
  auto s = (*fm)->Create(Context(), "main");
  EXPECT_TRUE(s) << s.error().message();
  if (!s) return "";
  if (!mode.empty()) {
    EXPECT_TRUE((*s)->SetAuthorizationMode(mode));
  }
  run.set("TESSARUNE_DATA_DIR", run.dir / "data");
  return (*s)->ID();
}

}  // namespace tessarune::cmd::testing
