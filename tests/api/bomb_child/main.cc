// Uploads copies of a picture bomb at once to a real API server on 127.0.0.1, previews each, and
// reports on standard error, in one line: the statuses, the slowest answer, the process's resident
// size before the first upload and its peak resident size. The bombs: a JPEG declaring 7000 x 7000
// with no scan data, and a progressive one declaring 4000 x 4000 (small enough for the decoder's
// memory cap) with 20,000 empty scans.
//
//   api_bomb_child <no-scans|empty-scans> <copies>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/pictures/pictures.h"
#include "support/proc_status.h"
#include "workspace_server.h"

namespace {

using namespace tessarune;
using api::testing::WorkspaceServer;
using tessarune::testing::status_bytes;

std::string bomb(const std::string& kind) {
  if (kind == "no-scans") return imaging::testing::jpeg_without_scan_data(7000, 7000);
  return imaging::testing::progressive_empty_scans(4000, 4000, 20000);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <no-scans|empty-scans> <copies>\n", argv[0]);
    return 2;
  }
  const std::string bytes = bomb(argv[1]);
  const int copies = std::stoi(argv[2]);
  WorkspaceServer w;
  const int64_t base = status_bytes("VmRSS:");
  std::mutex mu;
  std::vector<int> statuses;
  std::chrono::steady_clock::duration slowest{0};
  const auto timed = [&](const auto& call) {
    const auto start = std::chrono::steady_clock::now();
    const auto answer = call();
    const auto took = std::chrono::steady_clock::now() - start;
    std::lock_guard lock(mu);
    statuses.push_back(answer.status);
    slowest = std::max(slowest, took);
    return answer;
  };
  std::vector<std::thread> clients;
  for (int i = 0; i < copies; ++i) {
    clients.emplace_back([&, i] {
      const auto up = timed([&] {
        return w.upload({{"files", "bomb" + std::to_string(i) + ".jpg", bytes}});
      });
      if (up.status != 201) return;
      const std::string rel = WorkspaceServer::body(up)["files"][0]["path"];
      timed([&] { return w.get(w.files_path("/raw?max=200&path=") + api::testing::escaped(rel)); });
    });
  }
  for (std::thread& t : clients) t.join();

  std::string line = "statuses=";
  for (size_t i = 0; i < statuses.size(); ++i) line += (i ? "," : "") + std::to_string(statuses[i]);
  line +=
      " slowest_ms=" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count());
  line += " base_bytes=" + std::to_string(base);
  line += " peak_bytes=" + std::to_string(status_bytes("VmHWM:"));
  std::fprintf(stderr, "%s\n", line.c_str());
  return 0;
}
