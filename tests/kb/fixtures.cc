/*
 * Shared support for the knowledge-base tests: readable failure output, a log recorder, repeatable
 * vectors and a child process to talk to. The vectors depend only on the text and dimension, so
 * expected values can be computed anywhere. Helper starts a program with its standard input and
 * output on pipes; a test sends text, reads lines, then closes the input and waits, and the
 * destructor cleans up whatever is left.
 */
#include "fixtures.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "base/ids.h"
#include "base/text.h"

namespace tessarune::kb {

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to sit in the namespace of the
// type it prints.
void PrintTo(const Section& s, std::ostream* os) {
  *os << text::quote(s.String());
}

void PrintTo(const Entry& e, std::ostream* os) {
  *os << "{Path " << text::quote(e.Path) << ", Title " << text::quote(e.Title) << ", Summary "
      << text::quote(e.Summary) << ", Sections [";
  for (const Section& s : e.Sections) *os << text::quote(s.String()) << " ";
  *os << "], SectionsTruncated " << e.SectionsTruncated << ", Links [" << text::join(e.Links, " ")
      << "], MTime " << e.MTime << ", Size " << e.Size << ", Stale " << e.Stale << "}";
}

}  // namespace tessarune::kb

namespace tessarune::kb::testing {

// Returns the first match as text. A missing key gives "", the same as an empty value.
std::string Logged::attr(std::string_view key) const {
  for (const logging::Attr& a : attrs) {
    if (a.key != key) continue;
    switch (a.value.kind()) {
      case logging::Value::Kind::int64:
        return std::to_string(a.value.int64());
      case logging::Value::Kind::uint64:
        return std::to_string(a.value.uint64());
      default:
        return a.value.str();
    }
  }
  return "";
}

Result<void> Recorder::handle(const Context&, const logging::Record& r) {
  std::lock_guard lock(mu_);
  records_.push_back({r.level, r.message, r.attrs});
  return ok();
}

std::vector<Logged> Recorder::records() {
  std::lock_guard lock(mu_);
  return records_;
}

Vector vector_for(std::string_view text, size_t dim) {
  const std::string digest = sha256_hex(text);
  std::vector<float> v(dim);
  for (size_t i = 0; i < dim; ++i) {
    // Reads one digest byte from two hex digits and adds the index: a digest starting "0a10" gives
    // 10, then 17. The bytes repeat after 32 elements, and the added index keeps the repeats
    // apart.
    v[i] = static_cast<float>(std::stoul(digest.substr(2 * (i % 32), 2), nullptr, 16) + i);
  }
  return v;
}

EmbedFunc embed_missing(const std::shared_ptr<Store>& store, size_t dim) {
  // A weak pointer, so a store that holds this function does not keep itself alive through it.
  std::weak_ptr<Store> weak = store;
  return [weak, dim](const Context&,
                     const std::vector<Entry>& entries) -> Result<std::map<std::string, ComputedVector>> {
    auto s = weak.lock();
    std::map<std::string, ComputedVector> out;
    for (const Entry& e : entries) {
      const std::string text = e.EmbedText();
      auto d = s->derOf(e.Path);
      // Skips entries whose stored vector was made from the same text; the result holds only what
      // had to be computed.
      if (d && d->EmbedText == text && !d->Vector.empty()) continue;
      out[e.Path] = {vector_for(text, dim), text};
    }
    return out;
  };
}

Entry fresh_entry(std::string path, std::string title, std::string summary, int64_t mtime, int64_t size) {
  return Entry{.Path = std::move(path),
               .Title = std::move(title),
               .Summary = std::move(summary),
               .MTime = mtime,
               .Size = size};
}

Helper::Helper(const std::vector<std::string>& args) {
  int to_child[2], from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    // The child must drop its copy of the write end of its own input, or it would not see end of
    // file after close_input().
    close(to_child[0]);
    close(to_child[1]);
    close(from_child[0]);
    close(from_child[1]);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(KB_TEST_HELPER));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(KB_TEST_HELPER, argv.data());
    // Reached only if execv fails. _exit skips the exit handlers and stream buffers copied from
    // the parent.
    _exit(127);
  }
  // While the parent held this write end open, read_line() could not see end of file.
  close(to_child[0]);
  close(from_child[1]);
  in_ = to_child[1];
  out_ = from_child[0];
}

Helper::~Helper() {
  close_input();
  if (out_ >= 0) close(out_);
  // Still positive only if wait() has not reaped the child. Killing it first keeps waitpid from
  // blocking on a child that would not exit.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

// Returns a line without its line feed and keeps the rest: after reading "a\nb" it returns "a" and
// holds "b". At end of file or on a read error it returns what is left, so "" can also mean the
// end.
std::string Helper::read_line() {
  while (true) {
    if (const size_t nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    char buf[256];
    const ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return std::exchange(buffered_, "");
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

void Helper::send(std::string_view text) {
  if (write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    throw std::runtime_error("write to helper failed");
  }
}

void Helper::close_input() {
  if (in_ >= 0) close(in_);
  // Makes a second call do nothing, as when the destructor follows an explicit close.
  in_ = -1;
}

int Helper::wait() {
  int status = 0;
  if (waitpid(pid_, &status, 0) != pid_) return -1;
  // The system may reuse a reaped process id, so it is forgotten here and the destructor will not
  // signal it.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tessarune::kb::testing
