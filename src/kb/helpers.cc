// Small pieces the catalog, the store and the commit share.
#include <sys/stat.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "base/fs.h"
#include "base/ids.h"
#include "kb/internal.h"

namespace tessarune::kb {

// random_bytes throws only when the kernel's random source fails.
std::optional<std::string> system_random(size_t n) {
  try {
    return random_bytes(n);
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

std::optional<fileStamp> statStamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return fileStamp{.mtime = fs::mtime_nanos(st), .size = static_cast<int64_t>(st.st_size), .valid = true};
}

Result<std::string> readFileRetry(const std::string& path) {
  Result<std::string> r = fs::read_file(path);
  for (int attempt = 1; attempt < 20 && !r && !fs::is_not_exist(r.error()); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    r = fs::read_file(path);
  }
  return r;
}

std::string newTmpSuffix() {
  if (auto bytes = system_random(4)) return ".tmp." + hex(*bytes);
  auto n = static_cast<uint64_t>(Time::now().unix_nanos());
  std::string digits;
  do {
    digits.insert(digits.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[n % 36]);
    n /= 36;
  } while (n > 0);
  return ".tmp." + digits;
}

}  // namespace tessarune::kb
