/*
 * Serves HTTP/1.1 over blocking sockets. The acceptor thread gives each connection a thread in
 * serve, which reads a request, runs the handler, and goes on to the next only if the answer was
 * complete and the request lets the connection stay open. Bytes read past one request wait in that
 * connection's buf. mu_ guards stopping_ and the connection list while accept_loop, serve and stop
 * share them. stop shuts the sockets down first, to wake threads blocked on them, and only then
 * joins.
 */
#include "support/plain_http/plain_http.h"

#include "httpclient/http.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tessarune::testing {

namespace {

// Limit on what take_line gathers while looking for the end of a line. It is tested before each
// read, so buf can pass it by up to one piece of fill.
constexpr size_t kMaxHead = size_t{1} << 20;

bool equal_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for a negative char, which a byte above 127 can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// The result points into the caller's storage, which has to outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // One call may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a vanished
    // client an error here instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads more into buf; false at the end of the connection.
bool fill(int fd, std::string& buf) {
  char piece[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(piece, static_cast<size_t>(n));
    return true;
  }
}

// Takes the line up to CRLF out of buf, reading as needed.
bool take_line(int fd, std::string& buf, std::string& line) {
  size_t eol;
  while ((eol = buf.find("\r\n")) == std::string::npos) {
    if (buf.size() > kMaxHead || !fill(fd, buf)) return false;
  }
  line = buf.substr(0, eol);
  // Only the line and its CRLF go; whatever was read after them stays for the next take_line or
  // take_bytes.
  buf.erase(0, eol + 2);
  return true;
}

bool take_bytes(int fd, std::string& buf, size_t n, std::string& out) {
  while (buf.size() < n) {
    if (!fill(fd, buf)) return false;
  }
  // Appends, so read_chunked can gather all its chunks in one body.
  out.append(buf, 0, n);
  buf.erase(0, n);
  return true;
}

// For "5\r\nhello\r\n0\r\n\r\n" the size line gives 5, five bytes go to body, two more are the
// CRLF after the data, the 0 leaves the loop, and the blank line ends the trailers. strtoul stops
// at the first character that is not a hex digit, so an extension after ";" is ignored.
bool read_chunked(int fd, std::string& buf, std::string& body) {
  for (std::string line;;) {
    if (!take_line(fd, buf, line)) return false;
    const size_t size = std::strtoul(line.c_str(), nullptr, 16);
    if (size == 0) break;
    std::string crlf;
    if (!take_bytes(fd, buf, size, body) || !take_bytes(fd, buf, 2, crlf)) return false;
  }
  for (std::string trailer;;) {  // trailers, up to the blank line
    if (!take_line(fd, buf, trailer)) return false;
    if (trailer.empty()) return true;
  }
}

// One request off the connection; false when none came whole. keep: whether another may follow.
bool read_request(int fd, std::string& buf, PlainRequest& req, bool& keep) {
  std::string line;
  do {
    if (!take_line(fd, buf, line)) return false;
  } while (line.empty());
  // Splits at the first and the last space, so a target with spaces in it stays whole. With a
  // single space both positions are equal and the request is refused.
  const size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string version = line.substr(sp2 + 1);
  const size_t q = req.target.find('?');
  // "/a?b=1" gives path "/a" and query "b=1"; without a "?" q is npos and the path is the whole
  // target.
  req.path = req.target.substr(0, q);
  req.query = q == std::string::npos ? "" : req.target.substr(q + 1);
  for (;;) {
    if (!take_line(fd, buf, line)) return false;
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return false;
    req.headers.emplace_back(line.substr(0, colon),
                             std::string(trim(std::string_view(line).substr(colon + 1))));
  }
  const std::string connection = req.header("Connection");
  // HTTP/1.1 stays open unless told to close; other versions close unless told to stay open.
  keep = version == "HTTP/1.1" ? !equal_fold(connection, "close") : equal_fold(connection, "keep-alive");
  // The client may hold its body back until it sees this, so it has to go out before the body is
  // read.
  if (equal_fold(req.header("Expect"), "100-continue") && !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n"))
    return false;
  if (equal_fold(req.header("Transfer-Encoding"), "chunked")) return read_chunked(fd, buf, req.body);
  const std::string length = req.header("Content-Length");
  // Without a length the body is empty. Reading on would block, since a client that keeps the
  // connection open sends nothing more.
  return length.empty() || take_bytes(fd, buf, std::strtoull(length.c_str(), nullptr, 10), req.body);
}

// Leaves out the blank line that ends the head, so that send and begin can add their own framing
// header.
std::string head_of(int status, const PlainHeaders& headers) {
  std::string out =
      "HTTP/1.1 " + std::to_string(status) + " " + std::string(httpclient::status_text(status)) + "\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  return out;
}

}  // namespace

std::string PlainRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equal_fold(key, name)) return value;
  }
  return {};
}

bool PlainReply::write(std::string_view bytes) {
  // A failure sticks: later writes return false without touching the socket.
  if (failed_ || !send_all(fd_, bytes)) failed_ = true;
  return !failed_;
}

bool PlainReply::send(int status, const PlainHeaders& headers, std::string_view body) {
  started_ = true;
  complete_ = write(head_of(status, headers) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                    std::string(body));
  return complete_;
}

// complete_ stays false until end succeeds, so a handler that returns without calling end makes
// serve close the connection.
bool PlainReply::begin(int status, const PlainHeaders& headers) {
  started_ = true;
  return write(head_of(status, headers) + "Transfer-Encoding: chunked\r\n\r\n");
}

bool PlainReply::chunk(std::string_view bytes) {
  // An empty chunk would go out with size 0, which ends a chunked body.
  if (bytes.empty()) return !failed_;
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  return write(std::string(size) + std::string(bytes) + "\r\n");
}

bool PlainReply::end() {
  complete_ = write("0\r\n\r\n");
  return complete_;
}

PlainHttpServer::PlainHttpServer(const std::string& host, int port, Handler handler)
    : handler_(std::move(handler)) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int r = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
      r != 0) {
    error_ = ::gai_strerror(r);
    return;
  }
  // Tries each address until one listens; error_ holds the last bind or listen failure and is
  // cleared once a socket is found.
  for (addrinfo* a = found; a != nullptr && listen_fd_ < 0; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) {
      listen_fd_ = fd;
    } else {
      error_ = std::strerror(errno);
      ::close(fd);
    }
  }
  ::freeaddrinfo(found);
  if (listen_fd_ < 0) return;
  // With port 0 the system picks the port, so it has to be asked for after the bind.
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &len);
  port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  error_.clear();
  acceptor_ = std::thread([this] { accept_loop(); });
}

PlainHttpServer::~PlainHttpServer() {
  stop();
}

void PlainHttpServer::accept_loop() {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // accept would fail again at once while descriptors or memory are short; the pause keeps
        // the loop from spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      return;  // shut down by stop
    }
    const int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    const int remote_port =
        ntohs(peer.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port
                                         : reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
    std::lock_guard lock(mu_);
    // stop may have run between accept4 and the lock. A connection added now would miss its
    // shutdown, and its thread could block forever.
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Threads whose connection ended are joined here, so a long test does not pile them up.
    for (auto it = conns_.begin(); it != conns_.end();) {
      // serve sets fd to -1 under mu_ and holds the lock until it returns, so a thread seen here
      // as ended needs mu_ no more and the join cannot deadlock.
      if (it->fd >= 0) {
        ++it;
        continue;
      }
      it->thread.join();
      it = conns_.erase(it);
    }
    Conn& c = conns_.emplace_back(Conn{fd, {}});
    // Started with mu_ held, so serve cannot mark its entry as ended before the thread is stored
    // in it.
    c.thread = std::thread([this, fd, remote_port] { serve(fd, remote_port); });
  }
}

void PlainHttpServer::serve(int fd, int remote_port) {
  std::string buf;
  for (bool keep = true; keep;) {
    PlainRequest req;
    req.remote_port = remote_port;
    if (!read_request(fd, buf, req, keep)) break;
    PlainReply reply(fd);
    handler_(req, reply);
    if (!reply.complete()) break;
  }
  // Closed under the lock, so stop never shuts down a descriptor number that was reused.
  std::lock_guard lock(mu_);
  for (Conn& c : conns_) {
    if (c.fd == fd) c.fd = -1;
  }
  ::close(fd);
}

void PlainHttpServer::stop() {
  {
    // The lock is released before the joins, because accept_loop and serve need it to finish. Once
    // the acceptor is joined, nothing adds or removes entries, so the list can be walked without
    // it.
    std::lock_guard lock(mu_);
    // A second call, or one on a server that never listened, does nothing; acceptor_ would not be
    // joinable.
    if (stopping_ || listen_fd_ < 0) return;
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    for (const Conn& c : conns_) {
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    }
  }
  acceptor_.join();
  for (Conn& c : conns_) c.thread.join();
  ::close(listen_fd_);
}

}  // namespace tessarune::testing
