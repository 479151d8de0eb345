// A stand-in for the tessarune server program, for the launcher's tests.
//
//   --help                      the server's usage text, naming its root flags
//   version                     "v0.3.1"
//   init --config-root <root>   writes <root>/agents/main.md
//   anything else               serves GET /v2/health and a page at every other path on
//                               TESSARUNE_LISTEN_ADDR, announces
//                               "[main] the server serves on url=http://<addr>" on stderr, and
//                               ends on SIGTERM or SIGINT ("[main] shutting down", exit 0);
//                               it is bound before it announces, so a probe after the line
//                               connects
//
// FAKE_TESSARUNE_RECORD=<dir> records, each line appended to a file there:
//   calls.jsonl   one {"argv": [...], "env": [...], "pid": n} per run
//   requests      "GET /v2/health", "GET /", one line per request
//   signals       "SIGTERM", "SIGINT" or "SIGHUP", one line per signal received
// FAKE_TESSARUNE=<switches, comma-separated>:
//   ignore-term         records SIGTERM and goes on serving
//   exit-early          fails before it listens ("tessarune failed", exit 1)
//   no-config-version   health answers a JSON object without "configVersion"
//   other-url           announces http://127.0.0.2:<port> instead of its address
//   split-url           the serving line in two writes cut inside "url=", the first half on stderr
//                       and the second on stdout, so no pipe can join them again; later lines
//                       (exposure) follow the second half on stdout
//   exposure            adds the warning that it listens beyond the loopback
//   old-help            --help names --config-root but not --tessarune-root
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/plain_http/plain_http.h"

extern char** environ;

namespace {

std::set<std::string> switches() {
  std::set<std::string> out;
  const char* v = std::getenv("FAKE_TESSARUNE");
  std::stringstream list(v != nullptr ? v : "");
  for (std::string s; std::getline(list, s, ',');) out.insert(s);
  return out;
}

const std::set<std::string> kSwitches = switches();

bool on(const std::string& name) {
  return kSwitches.contains(name);
}

void record(const std::string& file, const std::string& line) {
  const char* dir = std::getenv("FAKE_TESSARUNE_RECORD");
  if (dir == nullptr) return;
  std::ofstream(std::string(dir) + "/" + file, std::ios::app) << line << "\n" << std::flush;
}

void record_call(int argc, char** argv) {
  nlohmann::json call = {{"argv", std::vector<std::string>(argv, argv + argc)},
                         {"env", nlohmann::json::array()},
                         {"pid", getpid()}};
  for (char** e = environ; *e != nullptr; ++e) call["env"].push_back(*e);
  record("calls.jsonl", call.dump());
}

// One line in the server's log format.
void log_line(FILE* to, const std::string& level, const std::string& message) {
  std::fprintf(to, "2026-01-02 03:04:05.000006 fake_tessarune [%s] %s\n", level.c_str(), message.c_str());
  std::fflush(to);
}

int help() {
  std::puts("usage: tessarune [flags] [dir]\n");
  if (!on("old-help"))
    std::puts("  --tessarune-root       the user-level base directory (default: ~/.tessarune)");
  std::puts("  --config-root         the config root (llm/ agents/ mcps/ server/ tools/)");
  std::puts("  --default-project-root the project root for sessions that belong to no project");
  return 0;
}

int init(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--config-root") {
      const std::filesystem::path agents = std::filesystem::path(argv[i + 1]) / "agents";
      std::filesystem::create_directories(agents);
      std::ofstream(agents / "main.md") << "---\nname: main\n---\nThe fake's agent.\n";
      std::printf("initialized %s\n", argv[i + 1]);
      return 0;
    }
  }
  std::fputs("init: --config-root is required\n", stderr);
  return 1;
}

void announce(const std::string& host, int port) {
  const std::string url =
      "http://" + std::string(on("other-url") ? "127.0.0.2" : host) + ":" + std::to_string(port);
  FILE* rest = stderr;
  if (on("split-url")) {
    std::fputs("2026-01-02 03:04:05.000006 fake_tessarune [Info] [main] the server serves on ur", stderr);
    std::fflush(stderr);
    std::fprintf(stdout, "l=%s\n", url.c_str());
    std::fflush(stdout);
    rest = stdout;  // what follows comes after the second half on its stream
  } else {
    log_line(stderr, "Info", "[main] the server serves on url=" + url);
  }
  if (on("exposure")) {
    log_line(
        rest, "Warn",
        "[main] the server listens beyond the loopback; anyone who can reach this port can drive the agent "
        "addr=0.0.0.0:" +
            std::to_string(port));
  }
}

// Records every signal of the set; SIGTERM (unless ignored) and SIGINT end the process.
[[noreturn]] void handle_signals(const sigset_t& set) {
  while (true) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    record("signals", sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "SIGHUP");
    if (sig == SIGINT || (sig == SIGTERM && !on("ignore-term"))) {
      log_line(stderr, "Info", "[main] shutting down");
      std::_Exit(0);
    }
  }
}

int serve() {
  // Its log lines go to a pipe whose reader may be gone (a desktop that was killed): a write there
  // must fail, not end the process before it records the signal that stops it.
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (on("exit-early")) {
    log_line(stderr, "Error", "tessarune failed err=\"the fake was told to fail\"");
    return 1;
  }
  const char* listen = std::getenv("TESSARUNE_LISTEN_ADDR");
  const std::string addr = listen != nullptr ? listen : "127.0.0.1:8080";
  const std::string host = addr.substr(0, addr.rfind(':'));
  const int port = std::atoi(addr.substr(addr.rfind(':') + 1).c_str());

  using tessarune::testing::PlainReply;
  using tessarune::testing::PlainRequest;
  tessarune::testing::PlainHttpServer server(host, port, [](const PlainRequest& req, PlainReply& out) {
    if (req.method != "GET") return (void)out.send(404, {}, "");
    record("requests", req.method + " " + req.path);
    if (req.path == "/v2/health") {
      nlohmann::json body = {{"status", "ok"}, {"startedAt", "2026-01-02T03:04:05Z"}, {"uptimeSecs", 0}};
      if (!on("no-config-version")) {
        body["configVersion"] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
        body["deferred"] = nlohmann::json::array();
      }
      return (void)out.send(200, {{"Content-Type", "application/json"}}, body.dump());
    }
    // The front end, as far as a window that loads it can tell.
    out.send(200, {{"Content-Type", "text/html"}}, "<html><body>tessarune</body></html>");
  });
  if (server.port() == 0) {
    log_line(stderr, "Error",
             "tessarune failed err=\"listen tcp " + addr + ": bind: address already in use\"");
    return 1;
  }
  std::thread signals([&set] { handle_signals(set); });
  signals.detach();
  announce(host, port);
  // Serves until a signal ends the process.
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  record_call(argc, argv);
  const std::string first = argc > 1 ? argv[1] : "";
  if (first == "--help" || first == "-h") return help();
  if (first == "version") {
    std::puts("v0.3.1");
    return 0;
  }
  if (first == "init") return init(argc, argv);
  return serve();
}
