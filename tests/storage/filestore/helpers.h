// Shared pieces of the session-store tests: a logger that keeps its records, and small file and
// message helpers.
#pragma once

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/log.h"
#include "framework/message.h"
#include "storage/filestore/files.h"
#include "storage/filestore/filestore.h"
#include "support/log_records.h"
#include "support/temp_dir.h"

namespace tessarune::filestore::testing {

using tessarune::testing::TempDir;

using Records = tessarune::testing::LogRecords;

struct Log {
  std::shared_ptr<Records> records = std::make_shared<Records>();
  logging::Logger logger{records};
};

// The value of a record's attribute as text ("" when absent), and as an integer.
inline std::string attr(const logging::Record& r, std::string_view key) {
  for (const auto& a : r.attrs) {
    if (a.key != key) continue;
    if (a.value.kind() == logging::Value::Kind::int64) return std::to_string(a.value.int64());
    if (a.value.kind() == logging::Value::Kind::uint64) return std::to_string(a.value.uint64());
    return a.value.str();
  }
  return "";
}

inline framework::MessagePtr msg(std::string role, std::string content) {
  auto m = std::make_shared<framework::Message>();
  m->role = std::move(role);
  m->content = std::move(content);
  return m;
}

inline std::string read(const std::string& path) {
  auto r = fs::read_file(path);
  return r ? *r : "<" + r.error().message() + ">";
}

inline void write(const std::string& path, std::string_view content) {
  ASSERT_TRUE(fs::make_dirs(path.substr(0, path.rfind('/'))));
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
}

// The lines of a file, without their line feeds.
inline std::vector<std::string> lines(const std::string& path) {
  std::vector<std::string> out;
  std::string content = read(path);
  size_t start = 0;
  while (start < content.size()) {
    size_t nl = content.find('\n', start);
    if (nl == std::string::npos) nl = content.size();
    out.push_back(content.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Installs a fault hook for its lifetime.
class Faults {
 public:
  explicit Faults(FaultHook hook) { set_fault_hook(std::move(hook)); }
  ~Faults() { set_fault_hook(nullptr); }
  Faults(const Faults&) = delete;
  Faults& operator=(const Faults&) = delete;
};

// One step the store took, as "<step> <path relative to root>".
inline std::string step_name(Step step) {
  switch (step) {
    case Step::open:
      return "open";
    case Step::write:
      return "write";
    case Step::sync:
      return "sync";
    case Step::mkdir:
      return "mkdir";
    case Step::rename:
      return "rename";
    case Step::remove:
      return "remove";
  }
  return "?";
}

// The steps f takes, in order.
template <class F>
std::vector<std::string> steps_of(const std::string& root, F&& f) {
  std::vector<std::string> seen;
  {
    Faults record([&](Step step, const std::string& path, size_t) {
      seen.push_back(step_name(step) + " " + (path.starts_with(root) ? path.substr(root.size()) : path));
      return Fault{};
    });
    f();
  }
  return seen;
}

// Fails the k-th step (from 1) with err; the steps before and after it run.
inline FaultHook fail_step(size_t k, int err = ENOSPC) {
  auto n = std::make_shared<size_t>(0);
  return [n, k, err](Step, const std::string&, size_t bytes) {
    return ++*n == k ? Fault{.err = err, .written = bytes / 2} : Fault{};
  };
}

// A manager over a private sessions root with one new session of the agent "main".
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager = NewFileManager(dir / "sessions", {.Logger = log.logger}).value();
    session = manager->Create(Context(), "main").value();
  }
  // A file in the session's folder.
  std::string session_file(std::string_view name) const {
    return dir / ("sessions/" + session->ID() + "/" + std::string(name));
  }

  TempDir dir;
  Log log;
  std::shared_ptr<FileManager> manager;
  std::shared_ptr<storage::Session> session;
};

}  // namespace tessarune::filestore::testing
