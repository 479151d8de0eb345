#include "support/fake_programs.h"

#include <sys/stat.h>

#include <stdexcept>

#include "base/fs.h"
#include "base/text.h"
#include "support/eventually.h"

namespace tessarune::testing {
namespace {

// A call is the program's name and its arguments, each ended by a unit separator, and then a
// record separator.
constexpr char kUnit = '\037';
constexpr char kRecord = '\036';

void make_executable(const std::string& path) {
  if (::chmod(path.c_str(), 0755) != 0) throw std::runtime_error("chmod " + path);
}

}  // namespace

FakePrograms::FakePrograms() : bin_(dir_ / "bin"), log_(dir_ / "calls") {
  dir_.write("bin/.keep", "");
  dir_.write("calls", "");
}

void FakePrograms::add(const std::string& name, int exit_code, std::string_view script) {
  const std::string text = "#!/bin/sh\n{ printf '%s\\037' '" + name + "' \"$@\"; printf '\\036'; } >> '" +
                           log_ + "'\n" + std::string(script) + "\nexit " + std::to_string(exit_code) + "\n";
  make_executable(dir_.write("bin/" + name, text));
}

void FakePrograms::add_broken(const std::string& name) {
  make_executable(dir_.write("bin/" + name, "#!/nonexistent/interpreter\n"));
}

std::vector<FakePrograms::Call> FakePrograms::calls() const {
  std::vector<Call> out;
  const std::string log = fs::read_file(log_).value_or("");
  std::vector<std::string> records = text::split(log, std::string(1, kRecord));
  records.pop_back();  // what follows the last complete call: nothing, or a call being written
  for (const std::string& record : records) {
    std::vector<std::string> fields = text::split(record, std::string(1, kUnit));
    fields.pop_back();  // the empty piece after the last separator
    if (fields.empty()) continue;
    out.push_back(Call{fields.front(), std::vector<std::string>(fields.begin() + 1, fields.end())});
  }
  return out;
}

std::vector<FakePrograms::Call> FakePrograms::wait_calls(size_t n, std::chrono::seconds timeout) const {
  std::vector<Call> got;
  (void)eventually([&] { return (got = calls()).size() >= n; }, timeout);
  return got;
}

}  // namespace tessarune::testing
