/*
 * Stores a request's answer in its Context and carries server-sent events from the sending threads
 * to the connection. Plain answers are stored fields where the last call wins; while the context
 * holds an open stream, calls that would change them are ignored. A sent event is framed, appended
 * to pending under the StreamState mutex, and the kick then has the connection's strand write it.
 * Context, EventStream and connection share that one StreamState, and its callbacks run with the
 * mutex released, so they may use the stream again.
 */
#include "httpserver/context.h"

#include <unistd.h>

#include <utility>

#include "base/text.h"
#include "httpserver/form_feed.h"
#include "httpserver/stream_state.h"

namespace tessarune::httpserver {

namespace {

const std::string* find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (text::equal_fold(key, name)) return &value;
  }
  return nullptr;
}

// "data:" before every line of the payload, and the blank line that ends the event.
std::string frame(std::string_view payload) {
  std::string out;
  out.reserve(payload.size() + 8);
  size_t start = 0;
  for (;;) {
    // "a\nb" gives "data:a\ndata:b\n\n": the first pass cuts at 1 and goes on from 2, the second
    // finds no newline and ends. An empty payload still gives one "data:" line.
    const size_t nl = payload.find('\n', start);
    out += "data:";
    out.append(payload.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    out += '\n';
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  out += '\n';
  return out;
}

Error not_multipart() {
  return errorf("httpserver: request Content-Type isn't multipart/form-data");
}

}  // namespace

// The pointers lead into parts, so they hold only while the form lives and parts is not changed.
std::vector<const FormPart*> Form::files(std::string_view field) const {
  std::vector<const FormPart*> out;
  for (const auto& p : parts) {
    if (p.name == field && !p.filename.empty()) out.push_back(&p);
  }
  return out;
}

namespace detail {

namespace {
thread_local bool in_callback = false;
}  // namespace

// Keeping the outer value lets scopes nest: a close hook run inside another callback does not
// clear the flag for the rest of that callback.
CallbackScope::CallbackScope() : outer_(in_callback) {
  in_callback = true;
}

CallbackScope::~CallbackScope() {
  in_callback = outer_;
}

bool CallbackScope::active() {
  return in_callback;
}

void StreamState::wake() {
  std::function<void()> k;
  {
    std::lock_guard lock(mu);
    // Copied under the lock and called after it, so a kick that takes mu cannot deadlock.
    k = kick;
  }
  if (k) k();
}

// Call with lock held; it is held again on return but was released in between, so state read
// before the call may be stale. Waiters are taken out first, so each is handed on once; without a
// scheduler they are dropped.
void StreamState::release_waiters(std::unique_lock<std::mutex>& lock) {
  if (!ready_locked()) return;
  room.notify_all();
  auto waiters = std::exchange(ready_waiters, {});
  auto s = scheduler.lock();
  lock.unlock();
  for (auto& fn : waiters) {
    if (s) s->post(std::move(fn));
  }
  lock.lock();
}

void StreamState::close() {
  std::unique_lock lock(mu);
  if (closed) return;
  // Set before the waiters are released, so a sender blocked in send() wakes, sees it and returns
  // false. The early return above keeps the hooks to a single run.
  closed = true;
  pending.clear();
  auto hooks = std::exchange(close_hooks, {});
  release_waiters(lock);
  lock.unlock();
  CallbackScope scope;
  for (auto& hook : hooks) hook();
}

}  // namespace detail

EventStream::~EventStream() {
  {
    std::lock_guard lock(state_->mu);
    // The connection ends the response only after seeing this, hence the wake even when no event
    // is pending.
    state_->released = true;
  }
  state_->wake();
}

bool EventStream::send(std::string_view payload) {
  const std::string bytes = frame(payload);
  std::unique_lock lock(state_->mu);
  // Inside a callback the wait is skipped, so pending can grow past the limit there; a callback
  // that sends much should check ready() first.
  if (!detail::CallbackScope::active()) state_->room.wait(lock, [&] { return state_->ready_locked(); });
  if (state_->closed) return false;
  state_->pending += bytes;
  lock.unlock();
  state_->wake();
  // True means queued for writing, not that the client received it.
  return true;
}

bool EventStream::closed() const {
  std::lock_guard lock(state_->mu);
  return state_->closed;
}

bool EventStream::ready() const {
  std::lock_guard lock(state_->mu);
  return state_->ready_locked();
}

void EventStream::when_ready(std::function<void()> fn) {
  std::unique_lock lock(state_->mu);
  state_->ready_waiters.push_back(std::move(fn));
  // Even when the stream is ready now, fn goes through the scheduler and does not run inside this
  // call.
  state_->release_waiters(lock);
}

void EventStream::on_close(std::function<void()> fn) {
  {
    std::lock_guard lock(state_->mu);
    // Checked under the same lock that close() takes, so a hook is either stored before the close
    // or run here, never lost between.
    if (!state_->closed) {
      state_->close_hooks.push_back(std::move(fn));
      return;
    }
  }
  detail::CallbackScope scope;
  fn();
}

void EventStream::post(std::function<void()> fn) {
  if (auto s = state_->scheduler.lock()) s->post(std::move(fn));
}

void EventStream::after(Duration delay, std::function<void()> fn) {
  if (auto s = state_->scheduler.lock()) s->after(delay, std::move(fn));
}

Context::Context(Request request, tessarune::Context ctx)
    : req_(std::move(request)), ctx_(std::move(ctx)), state_(std::make_shared<detail::StreamState>()) {}

Context::~Context() = default;

std::string Context::header(std::string_view name) const {
  const std::string* v = find_header(req_.headers, name);
  return v ? *v : std::string();
}

bool Context::has_header(std::string_view name) const {
  return find_header(req_.headers, name) != nullptr;
}

std::string Context::param(std::string_view name) const {
  for (const auto& [key, value] : req_.params) {
    if (key == name) return value;
  }
  return {};
}

std::string Context::query(std::string_view name) const {
  auto it = req_.query.find(std::string(name));
  return it == req_.query.end() ? std::string() : it->second;
}

bool Context::has_query(std::string_view name) const {
  return req_.query.contains(std::string(name));
}

FileBody::~FileBody() {
  if (fd >= 0) ::close(fd);
}

Result<const Form*> Context::form() const {
  // Unset means no form was given; a set one may still hold the parse error. The pointer returned
  // leads into this context.
  if (!form_) return fail(not_multipart());
  if (!*form_) return fail(form_->error());
  return &**form_;
}

Result<FormStream*> Context::form_stream() {
  if (!form_stream_) return fail(not_multipart());
  return &*form_stream_;
}

void Context::set_form_feed(std::shared_ptr<detail::FormFeed> feed) {
  form_stream_.emplace(std::move(feed));
}

void Context::end_form_stream() {
  if (form_stream_) form_stream_->feed_->close();
}

void Context::set_header(std::string name, std::string value) {
  if (stream_) return;
  for (auto& [key, v] : headers_) {
    if (text::equal_fold(key, name)) {
      // A repeated name replaces the value but keeps the first spelling and position.
      v = std::move(value);
      return;
    }
  }
  headers_.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> Context::answer_header(std::string_view name) const {
  const std::string* v = find_header(headers_, name);
  return v ? std::optional<std::string>(*v) : std::nullopt;
}

void Context::json(int status, const json::Ordered& value) {
  data(status, "application/json; charset=utf-8", json::encode(value));
}

void Context::json(int status, const json::Json& value) {
  data(status, "application/json; charset=utf-8", json::encode(value));
}

void Context::data(int status, std::string content_type, std::string body) {
  if (stream_) return;
  status_ = status;
  content_type_ = std::move(content_type);
  body_ = std::move(body);
  file_.reset();
}

void Context::file(int status, std::string content_type, int fd, uint64_t size) {
  // Takes fd before the stream check, so an ignored call still closes it.
  auto body = std::make_shared<FileBody>(fd, size);
  if (stream_) return;
  data(status, std::move(content_type), "");
  // Must follow data(), which resets file_.
  file_ = std::move(body);
}

void Context::redirect(int status, std::string location) {
  set_header("Location", std::move(location));
  data(status, "", "");
}

std::shared_ptr<EventStream> Context::event_stream() {
  if (stream_) return stream_;
  status_ = 200;
  content_type_ = "text/event-stream";
  body_.clear();
  file_.reset();
  // Has to come before stream_ is set, since set_header does nothing after that.
  if (!answer_header("Cache-Control")) set_header("Cache-Control", "no-cache");
  stream_ = std::make_shared<EventStream>(state_);
  {
    std::lock_guard lock(state_->mu);
    // Set last, under the mutex the connection holds when it builds the head, so it sees the
    // status and headers complete. The wake then sends the head without waiting for a first event.
    state_->open = true;
  }
  state_->wake();
  return stream_;
}

}  // namespace tessarune::httpserver
