// Shared pieces of the session-store tests: a logger that keeps its records, and small file and
// message helpers.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/log.h"
#include "framework/message.h"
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
