/*
 * Runs one HTTP request to its end on the calling thread, with an easy and a multi handle made for
 * that request alone. http_exchange sets the request up and then loops; within that loop libcurl
 * calls back into Exchange, which collects the response head and passes body pieces to the
 * caller's callback. When the context ends, Wakeup interrupts the poll, so the loop notices
 * without waiting for the poll to time out.
 */
#include "mcp/curl.h"

#include <curl/curl.h>

#include <array>
#include <mutex>

#include "base/text.h"

namespace tessarune::mcp::detail {
namespace {

// Connections, name lookups and TLS sessions are shared by every exchange, so calls to one server
// reuse its connection.
class Share {
 public:
  static CURLSH* get() {
    static Share* share = new Share();  // never destroyed: exchanges may run during exit
    return share->sh_;
  }

 private:
  Share() {
    // The function-local static in get() runs this constructor once, even when several threads
    // come first together. http_exchange calls get() before it makes any handle, so the global
    // setup precedes them.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    sh_ = curl_share_init();
    curl_share_setopt(sh_, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(sh_, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(sh_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    // Each kind of shared data has its own mutex, so a name lookup need not wait for the
    // connection cache. The access mode is ignored: readers exclude each other too.
    static_cast<Share*>(self)->mu_.at(static_cast<size_t>(data) % kLocks).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Share*>(self)->mu_.at(static_cast<size_t>(data) % kLocks).unlock();
  }

  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* sh_ = nullptr;
  std::array<std::mutex, kLocks> mu_;
};

struct Exchange {
  const BodyFn* on_body;
  HttpHead head;
  bool in_headers = true;
  bool stopped = false;  // on_body asked to end

  static size_t on_header(char* data, size_t size, size_t n, void* self) {
    auto* x = static_cast<Exchange*>(self);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new status line: an interim (1xx) response before it is forgotten.
      x->head = HttpHead{};
      // In "HTTP/1.1 200 OK" the first space is at 8, so strtol gets "200 OK" and stops after 200.
      // Without a space the status stays 0.
      const size_t sp = line.find(' ');
      if (sp != std::string_view::npos)
        x->head.status = std::strtol(std::string(line.substr(sp + 1)).c_str(), nullptr, 10);
      return size * n;
    }
    // The blank line that ends the head has no colon and adds nothing. Only the first colon
    // splits, so a value may hold more of them.
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      x->head.headers.emplace_back(std::string(text::trim_space(line.substr(0, colon))),
                                   std::string(text::trim_space(line.substr(colon + 1))));
    }
    return size * n;
  }

  static size_t on_write(char* data, size_t size, size_t n, void* self) {
    auto* x = static_cast<Exchange*>(self);
    if (!(*x->on_body)(x->head, std::string_view(data, size * n))) {
      // Returning 0 makes libcurl report CURLE_WRITE_ERROR; this flag lets http_exchange tell a
      // wanted end from a real failure.
      x->stopped = true;
      return 0;  // ends the transfer
    }
    return size * n;
  }
};

// Lets a context's end wake the poll; the cancelling thread may run it after we returned, so it
// holds the multi handle only until we let go of it.
struct Wakeup {
  std::mutex mu;
  CURLM* multi = nullptr;
  void wake() {
    // The wakeup runs under the lock, so release() waits for one in progress and the multi handle
    // cannot be cleaned up beneath it.
    std::lock_guard lock(mu);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
  void release() {
    std::lock_guard lock(mu);
    multi = nullptr;
  }
};

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::string HttpHead::header(std::string_view name) const {
  const std::string want = text::to_lower(name);
  for (const auto& [k, v] : headers) {
    if (text::to_lower(k) == want) return v;
  }
  return {};
}

Result<HttpHead> http_exchange(const Context& ctx, const HttpRequest& req, const BodyFn& on_body) {
  CURLSH* share = Share::get();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return failf("http: cannot make a transfer");

  curl_slist* raw_headers = nullptr;
  for (const auto& [k, v] : req.headers) {
    // An empty value needs the "name;" form, or curl drops the header.
    const std::string line = v.empty() ? k + ";" : k + ": " + v;
    raw_headers = curl_slist_append(raw_headers, line.c_str());
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw_headers);

  Exchange x{.on_body = &on_body};
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_SHARE, share);
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
  if (req.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // libcurl keeps this pointer and makes no copy, so req.body must stay unchanged until the
    // transfer ends. The explicit size lets the body hold zero bytes.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else if (req.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl_multi_add_handle(multi.get(), e);

  CURLM* m = multi.get();
  auto wakeup = std::make_shared<Wakeup>();
  wakeup->multi = m;
  DoneRegistration wake = ctx.on_done([wakeup] { wakeup->wake(); });
  // Declared after multi and so destroyed before it: every return from here on clears Wakeup's
  // pointer before curl_multi_cleanup runs.
  struct Release {
    std::shared_ptr<Wakeup> w;
    ~Release() { w->release(); }
  } release{wakeup};
  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!finished) {
    if (ctx.done()) {
      curl_multi_remove_handle(m, e);
      return fail(context_error(ctx));
    }
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(m, &running); mc != CURLM_OK) {
      curl_multi_remove_handle(m, e);
      return failf("http: {}", curl_multi_strerror(mc));
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        // Copied here because msg does not outlive the removal of the handle.
        result = msg->data.result;
        finished = true;
      }
    }
    // A wakeup sent between the ctx check and this call is not lost: it makes the next poll return
    // at once. Otherwise a wait lasts at most 1000 ms.
    if (!finished) curl_multi_poll(m, nullptr, 0, 1000, nullptr);
  }
  curl_multi_remove_handle(m, e);
  // Tested before result, so a context that has ended wins over a transfer error and over a
  // complete response.
  if (ctx.done()) return fail(context_error(ctx));
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && x.stopped)) {
    return failf("http: {} {}: {}", req.method, req.url, curl_easy_strerror(result));
  }
  return x.head;
}

}  // namespace tessarune::mcp::detail
