// The shared flusher of files.h: a set of noted files, flushed in rounds by one pooled thread that
// ends when a round noted nothing new.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "base/fs.h"
#include "base/workers.h"
#include "storage/filestore/files.h"

namespace tessarune::filestore {
namespace {

// A round starts this long after the note that woke it: the rows a turn writes within a few
// milliseconds share one flush of their file.
constexpr std::chrono::milliseconds kGather{2};

class Flusher {
 public:
  void note(const std::string& path) {
    {
      std::lock_guard lock(mu_);
      pending_.insert(path);
      ++noted_;
      if (running_) return;
      running_ = true;
    }
    try {
      workers::Thread([this] { rounds(); }).detach();
    } catch (const std::system_error&) {
      rounds();  // no thread to be had: this writer flushes, slower but never lost
    }
  }

  std::optional<Error> take_failure(const std::string& path) {
    std::lock_guard lock(mu_);
    auto it = failed_.find(path);
    if (it == failed_.end()) return std::nullopt;
    Error err = std::move(it->second);
    failed_.erase(it);
    return err;
  }

  void wait() {
    std::unique_lock lock(mu_);
    const uint64_t target = noted_;
    done_.wait(lock, [&] { return flushed_ >= target; });
  }

 private:
  void rounds() {
    std::this_thread::sleep_for(kGather);
    std::unique_lock lock(mu_);
    while (!pending_.empty()) {
      const std::set<std::string> batch = std::exchange(pending_, {});
      const uint64_t upto = noted_;
      lock.unlock();
      std::map<std::string, Error> failed;
      for (const std::string& path : batch) {
        if (std::optional<Error> err = flush(path)) failed.insert_or_assign(path, std::move(*err));
      }
      lock.lock();
      for (auto& [path, err] : failed) failed_.insert_or_assign(path, std::move(err));
      flushed_ = upto;
      done_.notify_all();
    }
    running_ = false;
  }

  static std::optional<Error> flush(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return std::nullopt;
      return fs::sys_error("sync", path, errno);
    }
    auto synced = sync_fd(fd, path);
    ::close(fd);
    if (!synced) return synced.error();
    return std::nullopt;
  }

  std::mutex mu_;
  std::condition_variable done_;
  std::set<std::string> pending_;
  std::map<std::string, Error> failed_;
  uint64_t noted_ = 0;    // notes so far
  uint64_t flushed_ = 0;  // notes whose round has run
  bool running_ = false;
};

// Never destroyed: a round may still run while the process exits.
Flusher& flusher() {
  static Flusher* f = new Flusher;
  return *f;
}

}  // namespace

void flush_soon(const std::string& path) {
  flusher().note(path);
}

std::optional<Error> take_flush_failure(const std::string& path) {
  return flusher().take_failure(path);
}

void flush_noted() {
  flusher().wait();
}

}  // namespace tessarune::filestore
