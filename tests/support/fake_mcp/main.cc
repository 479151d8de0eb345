// A scripted MCP server speaking newline-delimited JSON on stdin and stdout.
//
// Flags:
//   --tools=a,b        the tools it offers (default: echo)
//   --tools-file=PATH  reads the tools from PATH (comma-separated) at every tools/list; a file
//                      that says HANG leaves the listing unanswered
//   --page=N           tools per tools/list page (default: all on one page)
//   --repeat-cursor    every page points at the same next cursor
//   --version=V        the protocol version it answers with (default: the one asked for)
//   --hang=METHOD      never answers METHOD (initialize, tools/list, tools/call)
//   --init-delay=MS    waits MS milliseconds before it answers initialize
//   --fail-list        answers tools/list with an error
//   --ping-first       pings the client and answers initialize only after the client answered
//   --stderr=N         writes N bytes to stderr before answering initialize
//   --noise            writes a line that is not JSON before every answer
//   --flood=N          writes N lines that are not JSON before every answer
//   --pidfile=PATH     writes its pid to PATH at start
//   --log=PATH         appends every line it reads to PATH
//   --concurrent       answers every tools/call on a thread of its own; sleep then also logs
//                      "sleep begins" and "sleep ends"
//   --nested-batch=N   writes a line of N arrays, each holding the next, before answering
//                      initialize
// Tools: echo (answers with its arguments as text), fail (a result flagged as an error), sleep
// ({"ms": N} before answering), exit (exits without answering), getenv ({"name": N}), deep
// ({"levels": N}: an answer whose line nests N levels deep).
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::ordered_json;

struct Flags {
  std::vector<std::string> tools{"echo"};
  std::string tools_file;
  size_t page = 0;
  bool repeat_cursor = false;
  std::string version;
  std::string hang;
  int init_delay_ms = 0;
  bool fail_list = false;
  bool ping_first = false;
  size_t stderr_bytes = 0;
  bool noise = false;
  size_t flood = 0;
  std::string log;
  bool concurrent = false;
  size_t nested_batch = 0;
};

std::mutex out_mu;  // one message at a time on stdout, one line at a time in the log

void log_line(const Flags& f, const std::string& line) {
  if (f.log.empty()) return;
  std::lock_guard lock(out_mu);
  std::ofstream(f.log, std::ios::app) << line << "\n";
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    const size_t comma = s.find(',', start);
    const std::string part = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!part.empty()) out.push_back(part);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

void send(const ordered_json& msg, const Flags& f) {
  std::lock_guard lock(out_mu);
  if (f.noise) std::cout << "this line is not JSON\n";
  for (size_t i = 0; i < f.flood; ++i) std::cout << "flooding line " << i << " is not JSON\n";
  std::cout << msg.dump() << "\n" << std::flush;
}

ordered_json result(const ordered_json& id, ordered_json r) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(r)}};
}

ordered_json text_result(std::string text, bool is_error = false) {
  ordered_json r = {{"content", ordered_json::array({{{"type", "text"}, {"text", std::move(text)}}})}};
  if (is_error) r["isError"] = true;
  return r;
}

ordered_json list_page(const Flags& f, const ordered_json& params) {
  size_t start = 0;
  if (params.is_object() && params.contains("cursor"))
    start = std::stoul(params["cursor"].get<std::string>());
  const size_t page = f.page == 0 ? f.tools.size() : f.page;
  ordered_json tools = ordered_json::array();
  for (size_t i = start; i < f.tools.size() && i < start + page; ++i) {
    tools.push_back({{"name", f.tools[i]},
                     {"description", "tool " + f.tools[i]},
                     {"inputSchema", {{"type", "object"}, {"properties", ordered_json::object()}}}});
  }
  ordered_json r = {{"tools", tools}};
  if (f.repeat_cursor) {
    r["nextCursor"] = "0";
  } else if (start + page < f.tools.size()) {
    r["nextCursor"] = std::to_string(start + page);
  }
  return r;
}

ordered_json call(const ordered_json& params, const Flags& f) {
  const std::string name = params.value("name", "");
  const ordered_json args = params.contains("arguments") ? params["arguments"] : ordered_json::object();
  if (name == "echo") return text_result(args.dump());
  if (name == "fail") return text_result("it failed", true);
  if (name == "sleep") {
    if (f.concurrent) log_line(f, "sleep begins");
    std::this_thread::sleep_for(std::chrono::milliseconds(args.value("ms", 0)));
    if (f.concurrent) log_line(f, "sleep ends");
    return text_result("slept");
  }
  if (name == "exit") std::_Exit(3);
  if (name == "getenv") {
    const char* v = std::getenv(args.value("name", "").c_str());
    return text_result(v != nullptr ? v : "<unset>");
  }
  return text_result("unknown tool " + name, true);
}

}  // namespace

int main(int argc, char** argv) {
  Flags f;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string_view key) { return a.substr(key.size()); };
    if (a.starts_with("--tools="))
      f.tools = split(value("--tools="));
    else if (a.starts_with("--tools-file="))
      f.tools_file = value("--tools-file=");
    else if (a.starts_with("--page="))
      f.page = std::stoul(value("--page="));
    else if (a == "--repeat-cursor")
      f.repeat_cursor = true;
    else if (a.starts_with("--version="))
      f.version = value("--version=");
    else if (a.starts_with("--hang="))
      f.hang = value("--hang=");
    else if (a.starts_with("--init-delay="))
      f.init_delay_ms = std::stoi(value("--init-delay="));
    else if (a == "--fail-list")
      f.fail_list = true;
    else if (a == "--ping-first")
      f.ping_first = true;
    else if (a.starts_with("--stderr="))
      f.stderr_bytes = std::stoul(value("--stderr="));
    else if (a == "--noise")
      f.noise = true;
    else if (a.starts_with("--flood="))
      f.flood = std::stoul(value("--flood="));
    else if (a.starts_with("--pidfile="))
      std::ofstream(value("--pidfile=")) << getpid() << "\n";
    else if (a.starts_with("--log="))
      f.log = value("--log=");
    else if (a == "--concurrent")
      f.concurrent = true;
    else if (a.starts_with("--nested-batch="))
      f.nested_batch = std::stoul(value("--nested-batch="));
  }

  ordered_json pending_init;  // the initialize request held back until the client answers our ping
  std::string line;
  std::vector<std::thread> calls;
  while (std::getline(std::cin, line)) {
    log_line(f, line);
    const ordered_json msg = ordered_json::parse(line, nullptr, false);
    if (!msg.is_object()) continue;
    const std::string method = msg.value("method", "");
    const ordered_json id = msg.contains("id") ? msg["id"] : ordered_json();
    if (method.empty()) {
      // The client's answer to our ping.
      if (id == "ping-1" && !pending_init.is_null()) {
        send(result(pending_init["id"], {{"protocolVersion", pending_init["params"]["protocolVersion"]},
                                         {"capabilities", {{"tools", ordered_json::object()}}},
                                         {"serverInfo", {{"name", "fake"}, {"version", "1"}}}}),
             f);
        pending_init = nullptr;
      }
      continue;
    }
    if (id.is_null() || method == f.hang) continue;
    if (method == "initialize") {
      std::this_thread::sleep_for(std::chrono::milliseconds(f.init_delay_ms));
      if (f.stderr_bytes > 0) std::cerr << std::string(f.stderr_bytes, 'e') << std::flush;
      if (f.nested_batch > 0) {
        std::lock_guard lock(out_mu);
        std::cout << std::string(f.nested_batch, '[') << std::string(f.nested_batch, ']') << "\n"
                  << std::flush;
      }
      if (f.ping_first) {
        pending_init = msg;
        send({{"jsonrpc", "2.0"}, {"id", "ping-1"}, {"method", "ping"}}, f);
        continue;
      }
      const std::string asked = msg["params"].value("protocolVersion", "");
      send(result(id, {{"protocolVersion", f.version.empty() ? asked : f.version},
                       {"capabilities", {{"tools", ordered_json::object()}}},
                       {"serverInfo", {{"name", "fake"}, {"version", "1"}}}}),
           f);
    } else if (method == "tools/list") {
      if (!f.tools_file.empty()) {
        std::ifstream in(f.tools_file);
        std::string names;
        std::getline(in, names);
        if (names == "HANG") continue;
        f.tools = split(names);
      }
      if (f.fail_list) {
        send({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32603}, {"message", "listing broke"}}}},
             f);
      } else {
        send(result(id, list_page(f, msg.contains("params") ? msg["params"] : ordered_json())), f);
      }
    } else if (method == "tools/call" && msg["params"].value("name", "") == "deep") {
      // Written by hand: the JSON library would recurse over the value to write it.
      const size_t levels = msg["params"]["arguments"].value("levels", size_t{4});
      const size_t inner = levels - 2;  // inside the message and its result
      std::lock_guard lock(out_mu);
      std::cout << R"({"jsonrpc":"2.0","id":)" << id.dump()
                << R"(,"result":{"content":[{"type":"text","text":"deep"}],"nested":)"
                << std::string(inner, '[') << std::string(inner, ']') << "}}\n"
                << std::flush;
    } else if (method == "tools/call" && f.concurrent) {
      calls.emplace_back([&f, id, params = msg["params"]] { send(result(id, call(params, f)), f); });
    } else if (method == "tools/call") {
      send(result(id, call(msg["params"], f)), f);
    } else {
      send({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32601}, {"message", "Method not found"}}}},
           f);
    }
  }
  for (std::thread& t : calls) t.join();
  return 0;
}
