// One connection's way, on its strand: requests one after the other, each read within its bounds,
// handled on the handler pool, answered; an event stream written as its events come.
#include "httpserver/connection.h"

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "httpserver/answer.h"
#include "httpserver/exchange.h"
#include "httpserver/form_feed.h"
#include "httpserver/pool.h"
#include "httpserver/request_parser.h"
#include "httpserver/stream_state.h"

namespace tessarune::httpserver::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using std::chrono::seconds;

namespace {

// The wait for the next request on an open connection, and for the first.
constexpr auto kKeepAliveIdle = seconds(5);
// The whole head of a request, from its first byte.
constexpr auto kHeadTime = seconds(10);
// A body that brings no byte, and an answer the client takes no byte of, for this long is cut.
constexpr auto kBodyIdle = seconds(60);
constexpr auto kWriteIdle = seconds(60);
// After an answer that closes the connection, what the client still sends is read and dropped
// this long, so the answer is not lost to a reset.
constexpr auto kLinger = seconds(2);
constexpr size_t kMaxRequests = 100;
constexpr size_t kReadPiece = size_t{16} << 10;
constexpr size_t kMaxBuffered = RequestParser::kMaxHead + kReadPiece;
constexpr size_t kWritePiece = size_t{64} << 10;

// Bytes read and not yet parsed. Reads land in a piece of their own and are appended, so the
// bytes may be consumed while a read is out.
class Inbox {
 public:
  std::string_view data() const { return std::string_view(buf_).substr(start_); }
  size_t size() const { return buf_.size() - start_; }
  bool full() const { return size() >= kMaxBuffered; }
  size_t room() const { return kMaxBuffered - std::min(size(), kMaxBuffered); }
  void consume(size_t n) {
    start_ += n;
    if (start_ == buf_.size()) buf_.clear(), start_ = 0;
  }
  void append(const char* bytes, size_t n) {
    if (start_ > 0) buf_.erase(0, std::exchange(start_, 0));
    buf_.append(bytes, n);
  }
  // Empty, it holds no memory: an idle connection costs little.
  void release() {
    if (size() == 0) std::string().swap(buf_), start_ = 0;
  }

 private:
  std::string buf_;
  size_t start_ = 0;
};

std::string remote_of(const tcp::socket& s) {
  error_code ec;
  const auto ep = s.remote_endpoint(ec);
  if (ec) return {};
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a.to_string();
}

std::string chunk_of(std::string_view bytes) {
  return fmt::format("{:x}\r\n", bytes.size()) + std::string(bytes) + "\r\n";
}

Written refusal(int status, std::string_view text, std::shared_ptr<Context>& keep) {
  keep = std::make_shared<Context>(Context::Request{}, tessarune::Context());
  keep->data(status, "text/plain; charset=utf-8", std::string(text));
  return written_answer(*keep, After::close);
}

class Conn final : public Connection, public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<ConnectionSite> site, asio::io_context& io, int fd, bool v6, uint64_t id)
      : site_(std::move(site)),
        strand_(asio::make_strand(io)),
        socket_(strand_),
        read_timer_(strand_),
        write_timer_(strand_),
        id_(id) {
    error_code ec;
    socket_.assign(v6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) ::close(fd);
    socket_.set_option(tcp::no_delay(true), ec);
    remote_ = remote_of(socket_);
  }

  void start() override {
    asio::post(strand_, [self = shared_from_this()] { self->next_request(); });
  }
  void stop() override {
    asio::post(strand_, [self = shared_from_this()] { self->lost(); });
  }

 private:
  enum class Phase { idle, head, admitting, body, handling, answering, streaming, lingering, closed };

  // --- Reading ---------------------------------------------------------------------------------
  void next_request() {
    parser_ = std::make_unique<RequestParser>();
    inbox_.release();
    if (!reading_) std::vector<char>().swap(piece_);
    phase_ = Phase::idle;
    arm_read(kKeepAliveIdle);
    advance();
  }

  // Reads more unless a read is out, the buffer is full or the connection is closed. An empty
  // buffer first waits for the socket to be readable, so a quiet connection holds no buffer.
  void read() {
    if (reading_ || phase_ == Phase::closed || inbox_.full()) return;
    reading_ = true;
    if (inbox_.size() == 0) {
      socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
        if (ec) return self->read_done(ec, 0);
        self->read_some();
      });
      return;
    }
    read_some();
  }

  void read_some() {
    piece_.resize(std::min(kReadPiece, inbox_.room()));
    socket_.async_read_some(asio::buffer(piece_),
                            [self = shared_from_this()](const error_code& ec, size_t n) {
                              if (!ec) self->inbox_.append(self->piece_.data(), n);
                              self->read_done(ec, n);
                            });
  }

  void read_done(const error_code& ec, size_t n) {
    reading_ = false;
    if (phase_ == Phase::closed) return;
    if (ec || (n == 0 && inbox_.size() == 0)) return peer_left();
    if (phase_ == Phase::lingering) {
      inbox_.consume(inbox_.size());
      return read();
    }
    if (phase_ == Phase::body) arm_read(kBodyIdle);
    advance();
  }

  // Goes on with what is buffered, as the phase allows.
  void advance() {
    switch (phase_) {
      case Phase::idle:
        if (inbox_.size() == 0) return read();
        if (site_->stopping_now()) return close();
        phase_ = Phase::head;
        arm_read(kHeadTime);
        [[fallthrough]];
      case Phase::head:
        return parse_head();
      case Phase::body:
        return parse_body();
      default:
        // Bytes of a next request wait; reading on shows a client that leaves.
        return read();
    }
  }

  void parse_head() {
    size_t used = 0;
    const auto status = parser_->put(inbox_.data(), used);
    inbox_.consume(used);
    switch (status) {
      case RequestParser::Status::more:
        return read();
      case RequestParser::Status::too_large:
        return refuse(431, "request header fields too large");
      case RequestParser::Status::bad:
      case RequestParser::Status::body_done:
        return refuse(400, "bad request");
      case RequestParser::Status::head:
        return admit();
    }
  }

  void admit() {
    cancel_read_timer();
    phase_ = Phase::admitting;
    RequestHead head = parser_->head();
    head.remote_addr = remote_;
    keep_alive_ = parser_->keep_alive() && ++served_ < kMaxRequests;
    chunked_out_ = parser_->version() >= 11;
    expects_continue_ = parser_->expects_continue() && chunked_out_;
    std::weak_ptr<Conn> weak = weak_from_this();
    auto attach = [weak, scheduler = site_->scheduler()](StreamState& s) {
      s.scheduler = scheduler;
      s.kick = [weak] {
        if (auto c = weak.lock()) asio::post(c->strand_, [c] { c->write_stream(); });
      };
    };
    const bool queued =
        site_->pool().post([self = shared_from_this(), head = std::move(head), attach]() mutable {
          Admission a = self->site_->dispatch().admit(std::move(head), attach);
          asio::post(self->strand_, [self, a = std::move(a)]() mutable { self->admitted(std::move(a)); });
        });
    if (!queued) return close();
    read();
  }

  void admitted(Admission a) {
    if (phase_ == Phase::closed) return;
    ex_ = std::move(a);
    stream_ = ex_.c->stream_state();
    if (peer_gone_) stream_->cancel();
    switch (ex_.next) {
      case Admission::Next::answer:
        return answer();
      case Admission::Next::run:
        phase_ = Phase::handling;
        return run_handler();
      case Admission::Next::read_body:
      case Admission::Next::stream_form:
        return read_body();
    }
  }

  void read_body() {
    body_ = std::make_unique<BodyReader>(ex_, ex_.feed);
    parser_->on_body([this](std::string_view bytes) { body_->put(bytes); });
    if (ex_.next == Admission::Next::stream_form) run_handler();
    if (expects_continue_)
      write(std::string("HTTP/1.1 100 Continue\r\n\r\n"), {}, [this] { write_stream(); });
    phase_ = Phase::body;
    arm_read(kBodyIdle);
    parse_body();
  }

  void parse_body() {
    while (body_->state() == BodyReader::State::reading) {
      if (!body_->has_room()) {
        std::weak_ptr<Conn> weak = weak_from_this();
        return body_->when_room([weak] {
          if (auto c = weak.lock()) asio::post(c->strand_, [c] { c->resume_body(); });
        });
      }
      if (inbox_.size() == 0) return read();
      size_t used = 0;
      const auto status = parser_->put(inbox_.data(), used);
      inbox_.consume(used);
      if (status == RequestParser::Status::body_done) {
        body_->end();
        break;
      }
      if (status == RequestParser::Status::bad) {
        body_->abandon();
        break;
      }
      if (used == 0) return read();
    }
    body_over();
  }

  void resume_body() {
    if (phase_ == Phase::body) parse_body();
  }

  // The body ended, passed the limit or broke off.
  void body_over() {
    cancel_read_timer();
    if (body_->state() != BodyReader::State::done) keep_alive_ = false;
    if (ex_.next == Admission::Next::stream_form) {
      phase_ = Phase::handling;
      if (handler_returned_) return handled();
      return read();
    }
    phase_ = Phase::handling;
    site_->pool().post([self = shared_from_this()] {
      Context& c = *self->ex_.c;
      if (self->body_->deliver(self->site_->dispatch(), c, self->ex_.options))
        self->site_->dispatch().run(c, self->ex_.handler);
      c.drop_stream();
      asio::post(self->strand_, [self] { self->handled(); });
    });
    read();
  }

  // --- The handler -----------------------------------------------------------------------------
  void run_handler() {
    site_->pool().post([self = shared_from_this()] {
      self->site_->dispatch().run(*self->ex_.c, self->ex_.handler);
      self->ex_.c->drop_stream();
      asio::post(self->strand_, [self] {
        self->handler_returned_ = true;
        self->handled();
      });
    });
    if (phase_ == Phase::handling) read();
  }

  // The handler returned (and, on a form stream, the body is over): the answer goes out.
  void handled() {
    if (phase_ == Phase::closed) return;
    if (phase_ == Phase::body) return;  // the rest of a streamed form is still read and dropped
    if (body_ && body_->state() == BodyReader::State::over && ex_.next == Admission::Next::stream_form &&
        !replaced_) {
      // The route's too-large answer replaces the handler's; it runs on the pool like a handler.
      replaced_ = true;
      site_->pool().post([self = shared_from_this()] {
        self->site_->dispatch().too_large(*self->ex_.c, self->ex_.options);
        asio::post(self->strand_, [self] { self->handled(); });
      });
      return;
    }
    answer();
  }

  void answer() {
    if (writing_) {
      answer_waits_ = true;  // after the go-ahead of a client that asked first
      return;
    }
    if (ex_.close || peer_gone_) keep_alive_ = false;
    if (stream_open()) {
      phase_ = Phase::streaming;
      return write_stream();
    }
    phase_ = Phase::answering;
    Written w = written_answer(*ex_.c, after());
    write(
        std::move(w.head), w.body, [this] { end_exchange(); }, std::move(w.file), w.offset, w.length);
  }

  After after() const {
    if (!keep_alive_) return After::close;
    return chunked_out_ ? After::keep : After::keep_old_client;
  }

  // --- The event stream --------------------------------------------------------------------------
  bool stream_open() {
    if (!stream_) return false;
    std::lock_guard lock(stream_->mu);
    return stream_->open;
  }

  // Writes what the stream holds: its head first, then its events as one chunk; once the handler
  // returned and every handle is gone, its end. A stream whose client left is closed already.
  void write_stream() {
    if (!stream_ || writing_ || phase_ == Phase::closed) return;
    if (peer_gone_ && stream_open()) return lost();
    std::string out;
    bool last = false;
    {
      std::lock_guard lock(stream_->mu);
      if (!stream_->open || stream_->closed) return;
      if (!head_sent_) {
        if (!chunked_out_) keep_alive_ = false;
        out = stream_head(*ex_.c, chunked_out_, after());
        head_sent_ = true;
      }
      if (!stream_->pending.empty()) {
        out += chunked_out_ ? chunk_of(stream_->pending) : stream_->pending;
        stream_->writing = stream_->pending.size();
        stream_->pending.clear();
      }
      if (stream_->released && phase_ == Phase::streaming) {
        if (chunked_out_) out += "0\r\n\r\n";
        last = true;
      }
    }
    if (out.empty()) return last ? end_exchange() : void();
    write(std::move(out), {}, [this, last] {
      std::unique_lock lock(stream_->mu);
      stream_->writing = 0;
      stream_->release_waiters(lock);
      lock.unlock();
      if (last) return end_exchange();
      write_stream();
    });
  }

  // --- Writing -----------------------------------------------------------------------------------
  // Writes own, then borrowed (kept alive by the exchange), then length bytes of file from
  // offset, a piece at a time, each with its own time limit; then done.
  void write(std::string own, std::string_view borrowed, std::function<void()> done,
             std::shared_ptr<FileBody> file = nullptr, uint64_t offset = 0, uint64_t length = 0) {
    out_own_ = std::move(own);
    out_borrowed_ = borrowed;
    out_file_ = std::move(file);
    out_offset_ = offset;
    out_left_ = out_file_ ? length : 0;
    out_done_ = std::move(done);
    writing_ = true;
    write_piece();
  }

  void write_piece() {
    asio::const_buffer piece;
    if (!out_own_.empty()) {
      piece = asio::buffer(out_own_.data(), std::min(out_own_.size(), kWritePiece));
    } else if (!out_borrowed_.empty()) {
      piece = asio::buffer(out_borrowed_.data(), std::min(out_borrowed_.size(), kWritePiece));
    } else if (out_left_ > 0) {
      file_piece_.resize(static_cast<size_t>(std::min<uint64_t>(out_left_, kWritePiece)));
      const ssize_t n =
          ::pread(out_file_->fd, file_piece_.data(), file_piece_.size(), static_cast<off_t>(out_offset_));
      // A file that shrank since it was opened cannot keep the length promised.
      if (n <= 0) return close();
      piece = asio::buffer(file_piece_.data(), static_cast<size_t>(n));
    } else {
      writing_ = false;
      out_file_.reset();
      std::string().swap(file_piece_);
      auto done = std::exchange(out_done_, nullptr);
      if (done) done();
      if (!writing_ && std::exchange(answer_waits_, false)) answer();
      return;
    }
    arm_write();
    asio::async_write(socket_, piece,
                      [self = shared_from_this()](const error_code& ec, size_t n) { self->wrote(ec, n); });
  }

  void wrote(const error_code& ec, size_t n) {
    cancel_write_timer();
    if (phase_ == Phase::closed) return;
    if (ec) return lost();
    if (!out_own_.empty()) {
      out_own_.erase(0, n);
    } else if (!out_borrowed_.empty()) {
      out_borrowed_.remove_prefix(n);
    } else {
      out_offset_ += n;
      out_left_ -= n;
    }
    write_piece();
  }

  // --- Ends ------------------------------------------------------------------------------------
  // The answer is out: the next request, or a lingering close.
  void end_exchange() {
    if (stream_) stream_->close();
    const bool keep = keep_alive_ && !peer_gone_;
    body_.reset();
    stream_.reset();
    ex_ = Admission{};
    head_sent_ = handler_returned_ = replaced_ = answer_waits_ = false;
    if (!keep) return linger();
    next_request();
  }

  void refuse(int status, std::string_view text) {
    cancel_read_timer();
    phase_ = Phase::answering;
    keep_alive_ = false;
    Written w = refusal(status, text, refused_);
    write(std::move(w.head), w.body, [this] { linger(); });
  }

  // Ends the sending side and drops what the client still sends for a moment, then closes.
  void linger() {
    phase_ = Phase::lingering;
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    inbox_.consume(inbox_.size());
    arm_read(kLinger);
    read();
  }

  // The client left (or the server stops): the request's context ends and its stream closes; an
  // answer still to come goes nowhere.
  void peer_left() {
    peer_gone_ = true;
    switch (phase_) {
      case Phase::admitting:
      case Phase::answering:
        return;  // the admission sees it; an answer under way ends with the connection
      case Phase::handling:
        if (stream_) stream_->cancel();
        if (!stream_open()) return;  // a half-closed client still gets its answer
        [[fallthrough]];
      default:
        return lost();
    }
  }

  void lost() {
    if (phase_ == Phase::closed) return;
    if (stream_) {
      stream_->cancel();
      stream_->close();
    }
    if (body_) body_->abandon();
    close();
  }

  void close() {
    if (phase_ == Phase::closed) return;
    phase_ = Phase::closed;
    if (stream_) stream_->close();
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    cancel_read_timer();
    cancel_write_timer();
    inbox_.release();
    site_->forget(id_);
  }

  // --- Timers --------------------------------------------------------------------------------------
  void arm_read(std::chrono::steady_clock::duration d) {
    const uint64_t gen = ++read_gen_;
    read_timer_.expires_after(d);
    read_timer_.async_wait([self = shared_from_this(), gen](const error_code& ec) {
      if (ec || gen != self->read_gen_ || self->phase_ == Phase::closed) return;
      if (self->phase_ == Phase::body) return self->lost();
      self->close();
    });
  }
  void cancel_read_timer() {
    ++read_gen_;
    read_timer_.cancel();
  }
  void arm_write() {
    const uint64_t gen = ++write_gen_;
    write_timer_.expires_after(kWriteIdle);
    write_timer_.async_wait([self = shared_from_this(), gen](const error_code& ec) {
      if (!ec && gen == self->write_gen_) self->lost();
    });
  }
  void cancel_write_timer() {
    ++write_gen_;
    write_timer_.cancel();
  }

  std::shared_ptr<ConnectionSite> site_;
  const asio::strand<asio::io_context::executor_type> strand_;
  tcp::socket socket_;
  asio::steady_timer read_timer_, write_timer_;
  const uint64_t id_;
  std::string remote_;
  Phase phase_ = Phase::idle;
  Inbox inbox_;
  std::vector<char> piece_;  // where a read lands
  bool reading_ = false, writing_ = false;
  uint64_t read_gen_ = 0, write_gen_ = 0;
  size_t served_ = 0;

  // The request being served.
  std::unique_ptr<RequestParser> parser_;
  Admission ex_;
  std::unique_ptr<BodyReader> body_;
  std::shared_ptr<StreamState> stream_;
  std::shared_ptr<Context> refused_;
  bool keep_alive_ = false, chunked_out_ = true, expects_continue_ = false, peer_gone_ = false;
  bool handler_returned_ = false, replaced_ = false, head_sent_ = false, answer_waits_ = false;

  // The write under way.
  std::string out_own_;
  std::string_view out_borrowed_;
  std::shared_ptr<FileBody> out_file_;
  uint64_t out_offset_ = 0, out_left_ = 0;
  std::string file_piece_;
  std::function<void()> out_done_;
};

}  // namespace

std::shared_ptr<Connection> Connection::make(std::shared_ptr<ConnectionSite> site, asio::io_context& io,
                                             int fd, bool v6, uint64_t id) {
  return std::make_shared<Conn>(std::move(site), io, fd, v6, id);
}

}  // namespace tessarune::httpserver::detail
