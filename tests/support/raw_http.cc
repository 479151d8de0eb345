/*
 * A bare HTTP client over a loopback socket, for tests that need control of the exact bytes.
 * raw_request builds the text, RawConnection sends it and gathers whatever comes back in
 * received_, and parse_raw_answer and dechunk take that apart. Failures show as false, an empty
 * result or a short read, so callers have to check what they got.
 */
#include "support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.h"

namespace tessarune::testing {

RawConnection::RawConnection(int port, int receive_buffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // Set before connect, because the receive window is negotiated as the connection opens.
  if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // After a failed connect fd_ is -1: send then returns false for any bytes, and read_until
  // returns at once.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) close();
}

RawConnection::~RawConnection() {
  close();
}

void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  // Lets the destructor run after an explicit close without closing the number twice.
  fd_ = -1;
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty() && fd_ >= 0) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return bytes.empty();
}

// Returns all that has come since the connection opened, not only the new bytes. done is tested
// before each read, so text already received ends the call without waiting. A timeout is not
// reported; the caller sees it only in what is missing.
const std::string& RawConnection::read_until(const std::function<bool(const std::string&)>& done,
                                             std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  while (fd_ >= 0 && !closed_ && !done(received_)) {
    // Worked out anew each round, so interruptions and small pieces do not stretch the timeout.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      closed_ = true;
      break;
    }
    received_.append(buf, static_cast<size_t>(n));
  }
  return received_;
}

const std::string& RawConnection::read_until(std::string_view text, std::chrono::milliseconds timeout) {
  return read_until([text](const std::string& got) { return got.find(text) != std::string::npos; }, timeout);
}

const std::string& RawConnection::read_to_end(std::chrono::milliseconds timeout) {
  // Never satisfied, so reading goes on until the peer closes or the time is up.
  return read_until([](const std::string&) { return false; }, timeout);
}

std::string raw_request(std::string_view method, std::string_view target, std::string_view host,
                        std::string_view extra_headers, std::string_view body) {
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  if (!host.empty()) out += "Host: " + std::string(host) + "\r\n";
  // Copied as given, so each extra header has to bring its own CRLF.
  out += extra_headers;
  if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

std::string RawAnswer::header(std::string_view name) const {
  for (const auto& line : text::split(head, "\r\n")) {
    const size_t colon = line.find(':');
    if (colon != std::string::npos && text::equal_fold(line.substr(0, colon), name))
      return std::string(text::trim_space(line.substr(colon + 1)));
  }
  return {};
}

RawAnswer parse_raw_answer(const std::string& bytes) {
  RawAnswer a;
  const size_t end = bytes.find("\r\n\r\n");
  // Without a full head the answer comes back as it was default-constructed.
  if (end == std::string::npos || bytes.compare(0, 9, "HTTP/1.1 ") != 0) return a;
  a.head = bytes.substr(0, end);
  a.body = bytes.substr(end + 4);
  // 9 is the length of "HTTP/1.1 "; atoi stops at the next space, so "HTTP/1.1 404 Not Found"
  // gives 404.
  a.status = std::atoi(bytes.c_str() + 9);
  return a;
}

std::string dechunk(std::string_view body) {
  std::string out;
  while (true) {
    const size_t eol = body.find("\r\n");
    if (eol == std::string_view::npos) break;
    const size_t size = std::stoul(std::string(body.substr(0, eol)), nullptr, 16);
    // In "3\r\nabc\r\n" eol is 1 and size 3, so 1 + 2 + 3 + 2 = 8 bytes have to be there. A last
    // chunk that is cut short is left out whole.
    if (size == 0 || body.size() < eol + 2 + size + 2) break;
    out.append(body.substr(eol + 2, size));
    body.remove_prefix(eol + 2 + size + 2);
  }
  return out;
}

}  // namespace tessarune::testing
