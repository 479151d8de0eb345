// A small blocking HTTP/1.1 server for the fakes of the tests: a thread per connection,
// keep-alive, bodies by Content-Length or chunked, answers whole or chunked. It shares no code
// with src/httpserver, so a fault there cannot hide in the fakes that test the clients.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tessarune::testing {

using PlainHeaders = std::vector<std::pair<std::string, std::string>>;

struct PlainRequest {
  std::string method;
  std::string target;  // as the request line has it
  std::string path;    // the target up to "?"
  std::string query;   // after "?", raw
  PlainHeaders headers;
  std::string body;
  int remote_port = 0;

  // The first value under name, case-insensitive; "" when absent.
  std::string header(std::string_view name) const;
};

// The answer to one request, written as the handler gives it. Every call is false once the client
// is gone.
class PlainReply {
 public:
  explicit PlainReply(int fd) : fd_(fd) {}
  // The whole answer, with its Content-Length.
  bool send(int status, const PlainHeaders& headers, std::string_view body);
  // A chunked answer: the head, then each chunk, then end.
  bool begin(int status, const PlainHeaders& headers);
  bool chunk(std::string_view bytes);
  bool end();
  // Whether the answer was given whole (the connection may carry another request).
  bool complete() const { return complete_; }

 private:
  bool write(std::string_view bytes);

  int fd_;
  bool started_ = false, complete_ = false, failed_ = false;
};

class PlainHttpServer {
 public:
  using Handler = std::function<void(const PlainRequest&, PlainReply&)>;

  // Binds host:port (0: a free port) and serves; on failure error() says why and nothing serves.
  PlainHttpServer(const std::string& host, int port, Handler handler);
  ~PlainHttpServer();
  PlainHttpServer(const PlainHttpServer&) = delete;
  PlainHttpServer& operator=(const PlainHttpServer&) = delete;

  int port() const { return port_; }
  const std::string& error() const { return error_; }
  // Stops accepting, shuts every connection down and waits for their threads.
  void stop();

 private:
  struct Conn {
    int fd;
    std::thread thread;
  };
  void accept_loop();
  void serve(int fd, int remote_port);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::string error_;
  std::thread acceptor_;
  std::mutex mu_;
  bool stopping_ = false;
  std::list<Conn> conns_;
};

}  // namespace tessarune::testing
