// A raw TCP connection to 127.0.0.1 for tests that must see or send exact bytes: request lines a
// client library would not send, answers read byte for byte, a client that stops reading or leaves.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace tessarune::testing {

class RawConnection {
 public:
  // Connects at once; receive_buffer > 0 shrinks the socket's receive buffer first.
  explicit RawConnection(int port, int receive_buffer = 0);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends all of bytes; false once the peer is gone.
  bool send(std::string_view bytes);
  // Reads until done(received so far) holds, the peer closes, or the timeout passes; returns every
  // byte received so far on this connection.
  const std::string& read_until(const std::function<bool(const std::string&)>& done,
                                std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Reads until the text appears (or the peer closes, or the timeout passes).
  const std::string& read_until(std::string_view text,
                                std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Reads until the peer closes or the timeout passes.
  const std::string& read_to_end(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  bool peer_closed() const { return closed_; }
  const std::string& received() const { return received_; }
  void close();

 private:
  int fd_ = -1;
  bool closed_ = false;
  std::string received_;
};

// "GET <target> HTTP/1.1" with Host and the extra header lines ("Name: value\r\n" each).
std::string raw_request(std::string_view method, std::string_view target, std::string_view host = "127.0.0.1",
                        std::string_view extra_headers = "", std::string_view body = "");

// The head of an HTTP answer split out of raw bytes.
struct RawAnswer {
  int status = 0;
  std::string head;  // the status line and the header lines
  std::string body;  // what follows the blank line, undecoded

  // The value of the first header line with this name (case-insensitive); "" when absent.
  std::string header(std::string_view name) const;
};
// None (status 0) until the blank line after the headers has arrived.
RawAnswer parse_raw_answer(const std::string& bytes);
// The payload of a chunked body as far as its chunks are complete.
std::string dechunk(std::string_view body);

}  // namespace tessarune::testing
