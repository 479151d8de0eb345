// A second process on one index, driven by the knowledge-base tests through its standard input and
// output:
//   commit <dir> <prefix> <count>   after a "go" line, commits <prefix>/<i>.md one at a time
//   commit-paused <dir> <path>      commits <path>; its embedding step waits for a line
//   hold-run <dir>                  holds the run lock until its input closes
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "kb/store.h"

using namespace tessarune;

namespace {

int failed(const Error& e) {
  std::fprintf(stderr, "kb_test_helper: %s\n", e.message().c_str());
  return 1;
}

// The first number is the byte length of the embed text, so the reading test can rebuild the
// expected vector from the text alone. The text travels with its vector because the sidecar stores
// both and the test compares both.
std::map<std::string, kb::ComputedVector> vectors_for(const std::vector<kb::Entry>& entries) {
  std::map<std::string, kb::ComputedVector> out;
  for (const kb::Entry& e : entries) {
    const std::string text = e.EmbedText();
    out[e.Path] = {std::vector<float>{static_cast<float>(text.size()), 0.5f, 0.25f}, text};
  }
  return out;
}

// Scope names the same single path as Fresh: entries committed by this process earlier, or by the
// other one, have to survive the commit.
kb::ReconcileRequest request_for(const std::string& path, kb::EmbedFunc embed) {
  kb::ReconcileRequest req{.Corpus = "docs"};
  req.Fresh = {kb::Entry{.Path = path, .Title = "Title of " + path, .MTime = 1, .Size = 1}};
  req.Scope = {path};
  req.Embed = std::move(embed);
  return req;
}

int commit(const std::string& dir, const std::string& prefix, int count) {
  auto store = kb::NewStore(dir);
  if (!store) return failed(store.error());
  std::string line;
  // The store is already open here, so two helpers released together go straight to committing.
  // Input that ends without a line gives 3, apart from the 1 of a store failure.
  if (!std::getline(std::cin, line)) return 3;
  for (int i = 0; i < count; ++i) {
    auto embed = [](const Context&, const std::vector<kb::Entry>& entries)
        -> Result<std::map<std::string, kb::ComputedVector>> { return vectors_for(entries); };
    // Prefix "a" and count 15 give a/0.md to a/14.md, one Reconcile and so one revision for every
    // path.
    auto r = (*store)->Reconcile(Context(), request_for(prefix + "/" + std::to_string(i) + ".md", embed));
    if (!r) return failed(r.error());
  }
  std::cout << "done" << std::endl;
  return 0;
}

int commit_paused(const std::string& dir, const std::string& path) {
  auto store = kb::NewStore(dir);
  if (!store) return failed(store.error());
  auto embed =
      [](const Context&,
         const std::vector<kb::Entry>& entries) -> Result<std::map<std::string, kb::ComputedVector>> {
    // Reconcile calls this after reading the index and before writing it. The flushed line tells
    // the parent that the gap is open; the parent can edit catalog.md before it sends the
    // go-ahead.
    std::cout << "embedding" << std::endl;
    std::string line;
    if (!std::getline(std::cin, line)) return fail(Error("no go-ahead"));
    return vectors_for(entries);
  };
  auto r = (*store)->Reconcile(Context(), request_for(path, embed));
  if (!r) return failed(r.error());
  // The parent checks this number to see whether a change made during the pause forced another
  // attempt.
  std::cout << "attempts " << r->Attempts << std::endl;
  return 0;
}

int hold_run(const std::string& dir) {
  auto store = kb::NewStore(dir);
  if (!store) return failed(store.error());
  auto release = (*store)->StartRun();
  if (!release) {
    std::cout << "busy " << release.error().message() << std::endl;
    return 2;
  }
  std::cout << "held" << std::endl;
  std::string line;
  // Lines that arrive are dropped; the end of input ends the loop, so the parent picks the moment
  // of release by closing the pipe.
  while (std::getline(std::cin, line)) {
  }
  (*release)();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "commit") return commit(args[1], args[2], std::stoi(args[3]));
  if (args.size() == 3 && args[0] == "commit-paused") return commit_paused(args[1], args[2]);
  if (args.size() == 2 && args[0] == "hold-run") return hold_run(args[1]);
  std::fprintf(stderr, "kb_test_helper: unknown arguments\n");
  return 64;
}
