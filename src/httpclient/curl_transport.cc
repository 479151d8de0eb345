// The curl transport. Each request is one easy handle on its own multi handle, driven by the thread
// that waits: round_trip drives it until the headers are in, and each read of the body drives it until
// more bytes arrive, so nothing is read that no one asked for and no thread is left behind. The
// progress callback aborts a transfer whose Context ended; a wake-up on the multi handle makes the
// end take effect at once instead of at curl's next idle tick.
#include <curl/curl.h>

#include <array>
#include <chrono>
#include <mutex>
#include <optional>

#include "base/text.h"
#include "httpclient/curl_dial.h"
#include "httpclient/http.h"
#include "httpclient/url.h"

namespace tessarune::httpclient {
namespace {

constexpr int kPollMillis = 200;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// curl wants its set-up done before the program starts other threads. Done by whichever thread
// made the first request, OpenSSL's state for that thread stayed behind when the thread still ran
// at exit (the sanitizer builds' leak checker saw it).
[[maybe_unused]] const bool kSetUp = (global_init(), true);

// A connection cache: connections and TLS sessions (and, for the process-wide one of
// Connections::shared, name look-ups) outlive the multi handle of the request that made them.
class Share {
 public:
  // A pool of one transport's own. Its look-ups are not kept: each request resolves afresh, so a
  // dialer's answers never outlive the request they were given for.
  Share() : Share(false) {}
  ~Share() { curl_share_cleanup(sh_); }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  CURLSH* handle() const { return sh_; }
  static CURLSH* process() {
    static Share* share = new Share(true);  // never destroyed: transfers may run during exit
    return share->sh_;
  }

 private:
  explicit Share(bool names) {
    global_init();
    sh_ = curl_share_init();
    curl_share_setopt(sh_, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(sh_, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(sh_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    if (names) curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->mu_.at(static_cast<size_t>(data) % kLocks).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Share*>(self)->mu_.at(static_cast<size_t>(data) % kLocks).unlock();
  }

  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* sh_ = nullptr;
  std::array<std::mutex, kLocks> mu_;
};

// Lets a Context's end wake the multi handle without outliving it.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;

  void wake() {
    std::lock_guard lock(mu);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
  void clear() {
    std::lock_guard lock(mu);
    multi = nullptr;
  }
};

// The method and the URL without user information or query, for error texts that may be logged.
std::string safe_target(const Request& req) {
  auto u = parse_url(req.url);
  if (!u) return req.method;
  return fmt::format("{} {}://{}{}", req.method, u->scheme, u->host, u->path);
}

class Transfer {
 public:
  explicit Transfer(Request req) : req_(std::move(req)) {}
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // pool: the transport's own cache for Connections::pooled, else none.
  Result<void> start(const TransportOptions& options, std::shared_ptr<Share> pool);
  // Drives the transfer until the response's headers are in.
  Result<void> await_headers() {
    return drive([this] { return head_done_; });
  }
  // The next bytes of the body; "" at its end.
  Result<std::string> next() {
    TRY(drive([this] { return !pending_.empty(); }));
    return std::exchange(pending_, std::string());
  }

  int status() const { return status_; }
  const std::string& reason() const { return reason_; }
  Headers take_headers() { return std::move(headers_); }

 private:
  template <class Pred>
  Result<void> drive(Pred ready);
  Error failure() const;

  static size_t on_header(char* data, size_t size, size_t n, void* self);
  static size_t on_write(char* data, size_t size, size_t n, void* self);
  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  Request req_;
  std::shared_ptr<Share> pool_;  // outlives the easy handle that uses it
  detail::DialGuard dial_;
  std::string upload_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();
  DoneRegistration on_done_;
  char errbuf_[CURL_ERROR_SIZE] = {};

  int status_ = 0;
  std::string reason_;
  Headers headers_;
  bool head_done_ = false;
  std::string pending_;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
};

Transfer::~Transfer() {
  on_done_.reset();
  waker_->clear();
  if (multi_ != nullptr && easy_ != nullptr) curl_multi_remove_handle(multi_, easy_);
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  curl_slist_free_all(header_list_);
}

Result<void> Transfer::start(const TransportOptions& options, std::shared_ptr<Share> pool) {
  global_init();
  pool_ = std::move(pool);
  const Proxy& proxy = options.proxy;
  const Connections connections = options.connections;
  if (req_.body) upload_ = TRY(read_all(*req_.body));
  multi_ = curl_multi_init();
  easy_ = curl_easy_init();
  if (multi_ == nullptr || easy_ == nullptr) return failf("{}: cannot create a transfer", safe_target(req_));

  curl_easy_setopt(easy_, CURLOPT_URL, req_.url.c_str());
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (connections == Connections::shared) {
    curl_easy_setopt(easy_, CURLOPT_SHARE, Share::process());
    // A kept connection sits idle between requests: probes tell when its peer is gone.
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
  }
  if (pool_) {
    curl_easy_setopt(easy_, CURLOPT_SHARE, pool_->handle());
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
    if (options.pool.max_idle > 0) {
      curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(options.pool.max_idle));
    }
    if (const auto idle = std::chrono::duration_cast<std::chrono::seconds>(options.pool.idle_timeout);
        idle.count() > 0) {
      curl_easy_setopt(easy_, CURLOPT_MAXAGE_CONN, static_cast<long>(idle.count()));
    }
  }
  if (req_.method == "GET") {
    curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
  } else if (req_.method == "HEAD") {
    curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
  } else if (req_.method == "POST" || req_.body) {
    if (req_.method != "POST") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, req_.method.c_str());
    curl_easy_setopt(easy_, CURLOPT_POST, 1L);
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, upload_.data());
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(upload_.size()));
  } else {
    // DELETE and the like without a body send none, and no Content-Type either.
    curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, req_.method.c_str());
  }
  bool direct = false;
  switch (proxy.mode) {
    case Proxy::Mode::environment:
      // curl reads http_proxy, https_proxy, all_proxy and no_proxy, but would send a request to
      // this machine through a proxy whenever no_proxy does not spell its host out.
      if (auto u = parse_url(req_.url); u && is_loopback_host(split_host_port(u->host).host)) {
        curl_easy_setopt(easy_, CURLOPT_PROXY, "");
        direct = true;
      }
      break;
    case Proxy::Mode::none:
      curl_easy_setopt(easy_, CURLOPT_PROXY, "");
      direct = true;
      break;
    case Proxy::Mode::url:
      curl_easy_setopt(easy_, CURLOPT_PROXY, proxy.url.c_str());
      // Every host: curl would otherwise still honour a no_proxy variable.
      curl_easy_setopt(easy_, CURLOPT_NOPROXY, "");
      break;
    case Proxy::Mode::per_request: {
      std::optional<std::string> chosen;
      if (proxy.proxy_for) chosen = TRY(proxy.proxy_for(req_.url));
      curl_easy_setopt(easy_, CURLOPT_PROXY, chosen ? chosen->c_str() : "");
      // The choice already weighed the exclusions: curl must not weigh no_proxy again.
      curl_easy_setopt(easy_, CURLOPT_NOPROXY, "");
      direct = !chosen;
      break;
    }
  }
  TRY(dial_.setup(easy_, req_, options.dialer, direct));
  if (options.expect_continue_timeout > Duration::zero()) {
    curl_easy_setopt(
        easy_, CURLOPT_EXPECT_100_TIMEOUT_MS,
        static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(options.expect_continue_timeout).count()));
  }
  // No "Expect: 100-continue" round unless the caller asks for one: endpoints answer large bodies
  // directly.
  if (!header_value(req_.headers, "Expect")) header_list_ = curl_slist_append(header_list_, "Expect:");
  for (const auto& [k, v] : req_.headers) {
    // A header line may not be split by the caller's text.
    if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) {
      return failf("{}: invalid header {}", safe_target(req_), text::quote(k));
    }
    const std::string line = v.empty() ? k + ";" : k + ": " + v;
    header_list_ = curl_slist_append(header_list_, line.c_str());
  }
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, header_list_);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
  curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, this);
  curl_multi_add_handle(multi_, easy_);

  waker_->multi = multi_;
  on_done_ = req_.ctx.on_done([w = waker_] { w->wake(); });
  return ok();
}

template <class Pred>
Result<void> Transfer::drive(Pred ready) {
  while (!ready() && !finished_) {
    if (req_.ctx.done()) return fail(context_error(req_.ctx));
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi_, &running); mc != CURLM_OK) {
      return failf("{}: {}", safe_target(req_), curl_multi_strerror(mc));
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        finished_ = true;
        result_ = msg->data.result;
      }
    }
    if (ready() || finished_) break;
    curl_multi_poll(multi_, nullptr, 0, kPollMillis, nullptr);
  }
  if (ready()) return ok();
  if (result_ != CURLE_OK) return fail(failure());
  if (!head_done_) return failf("{}: the connection ended before a response", safe_target(req_));
  return ok();
}

Error Transfer::failure() const {
  if (result_ == CURLE_ABORTED_BY_CALLBACK && req_.ctx.done()) return context_error(req_.ctx);
  if (auto refused = dial_.refusal(result_)) {
    return Error::typed(TransportError{static_cast<int>(result_)},
                        fmt::format("{}: {}", safe_target(req_), refused->message()));
  }
  const std::string detail = errbuf_[0] != '\0' ? std::string(errbuf_) : curl_easy_strerror(result_);
  return Error::typed(TransportError{static_cast<int>(result_)},
                      fmt::format("{}: {}", safe_target(req_), detail));
}

size_t Transfer::on_header(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const std::string_view line = text::trim_space(std::string_view(data, size * n));
  if (line.starts_with("HTTP/")) {
    // A new status line: an informational answer came first, or this is the real one.
    t->headers_.clear();
    long code = 0;
    curl_easy_getinfo(t->easy_, CURLINFO_RESPONSE_CODE, &code);
    t->status_ = static_cast<int>(code);
    // "HTTP/1.1 404 Not Found": the reason phrase follows the code.
    const size_t code_at = line.find(' ');
    const size_t reason_at = code_at == std::string_view::npos ? code_at : line.find(' ', code_at + 1);
    t->reason_ =
        reason_at == std::string_view::npos ? std::string() : std::string(line.substr(reason_at + 1));
  } else if (line.empty()) {
    if (t->status_ >= 200) t->head_done_ = true;
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    t->headers_.emplace_back(std::string(line.substr(0, colon)),
                             std::string(text::trim_space(line.substr(colon + 1))));
  }
  return size * n;
}

size_t Transfer::on_write(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  t->head_done_ = true;
  t->pending_.append(data, size * n);
  return size * n;
}

int Transfer::on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(self)->req_.ctx.done() ? 1 : 0;
}

class CurlBody final : public Body {
 public:
  explicit CurlBody(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
  Result<std::string> read() override {
    if (!t_) return std::string();
    auto piece = t_->next();
    // The transfer ends with its body: its connection is released as soon as the end is seen.
    if (!piece || piece->empty()) t_.reset();
    return piece;
  }

 private:
  std::unique_ptr<Transfer> t_;
};

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(TransportOptions options)
      : options_(std::move(options)),
        pool_(options_.connections == Connections::pooled ? std::make_shared<Share>() : nullptr) {}

  Result<Response> round_trip(Request req) const override {
    auto t = std::make_unique<Transfer>(std::move(req));
    TRY(t->start(options_, pool_));
    TRY(t->await_headers());
    Response resp;
    resp.status = t->status();
    resp.reason = t->reason();
    resp.headers = t->take_headers();
    resp.body = std::make_unique<CurlBody>(std::move(t));
    return resp;
  }

 private:
  TransportOptions options_;
  std::shared_ptr<Share> pool_;
};

}  // namespace

std::shared_ptr<const Transport> curl_transport(TransportOptions options) {
  return std::make_shared<CurlTransport>(std::move(options));
}

std::shared_ptr<const Transport> curl_transport(Proxy proxy, Connections connections) {
  return curl_transport(TransportOptions{.proxy = std::move(proxy), .connections = connections});
}

std::shared_ptr<const Transport> default_transport() {
  static const std::shared_ptr<const Transport> t = curl_transport({}, Connections::shared);
  return t;
}

}  // namespace tessarune::httpclient
