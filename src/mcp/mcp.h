// MCP client: JSON-RPC 2.0 over a child's standard input and output, or over streamable HTTP.
//
// A Client is made over a Transport and started with a Context; then `initialize` negotiates the
// protocol version, after which tools can be listed and called. Every call takes a Context and
// honours its cancellation and deadline. Closing the client closes the transport: a stdio child is
// killed, an HTTP session is ended.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "process/process.h"

namespace tessarune::mcp {

using Message = json::Ordered;

// The version we ask for in initialize.
inline constexpr std::string_view kProtocolVersion = "2026-07-28";
// Every version we speak, oldest first; a server that answers with another one is refused.
std::span<const std::string_view> protocol_versions();
bool speaks(std::string_view version);

// Errors of a call read "mcp: <method>: <cause>"; these two are found in them with is().
extern const Error ErrClosed;          // "the client is closed"
extern const Error ErrSessionExpired;  // "the server ended the session"

// The error answer of a request, found in a chain with as<RpcError>.
struct RpcError {
  int64_t code = 0;
  std::string message;
  json::Ordered data;
};

struct SendOptions {
  // The request whose answer this message waits for; an HTTP exchange ends once it has arrived.
  std::optional<int64_t> answer_id;
  // Extra headers of this one message (HTTP only).
  std::map<std::string, std::string> headers;
};

// What a transport hands on for a message of the server that it cannot read (cut short, or nested
// deeper than the JSON readers allow): an error answer to the request the text answers, so that
// call fails with why instead of waiting; nullopt when no request id can be found in it.
std::optional<Message> unreadable_answer(std::string_view text, const Error& why);

// Moves messages between a client and one server.
class Transport {
 public:
  struct Handlers {
    std::function<void(Message)> message;  // every message of the server, in arrival order
    std::function<void(Error)> closed;     // once, when the connection ended without close()
  };

  virtual ~Transport() = default;
  // Connects; the handlers may be called from the transport's own threads from now on. A stdio
  // child lives until ctx ends or close().
  virtual Result<void> start(const Context& ctx, Handlers handlers) = 0;
  // Sends one message (a JSON text). For HTTP the answer comes back on the same exchange, which
  // ends with an error when it closes without the answer to opts.answer_id.
  virtual Result<void> send(const Context& ctx, const std::string& message, const SendOptions& opts) = 0;
  // Called once initialize has settled the version.
  virtual void set_protocol_version(std::string /*version*/) {}
  // True when the server forgot our session and a new initialize is due.
  virtual bool needs_initialize() const { return false; }
  virtual Result<void> close() = 0;
};

// Makes the child of a stdio server: the context it is bound to, the command, the whole
// environment as NAME=value texts (a later entry wins over an earlier one) and the arguments.
using ChildFactory = std::function<Result<std::unique_ptr<process::Child>>(
    const Context& ctx, const std::string& command, const std::vector<std::string>& env,
    const std::vector<std::string>& args)>;

// The default factory: the command is looked up on our own PATH (never the child's), and a match
// that only a relative PATH entry gives is refused.
Result<std::unique_ptr<process::Child>> spawn_child(const Context& ctx, const std::string& command,
                                                    const std::vector<std::string>& env,
                                                    const std::vector<std::string>& args);

// The executable that command names: itself when it holds a "/", else the first match on PATH.
Result<std::string> look_path(const std::string& command);

struct StdioOptions {
  ChildFactory factory;  // spawn_child when empty
  logging::Logger log;   // the transport's own records; the child's stderr lines at Debug
};

// A server run as our child, speaking newline-delimited JSON on its stdin and stdout.
class StdioTransport final : public Transport {
 public:
  StdioTransport(std::string command, std::vector<std::string> env, std::vector<std::string> args,
                 StdioOptions opts = {});
  ~StdioTransport() override;

  Result<void> start(const Context& ctx, Handlers handlers) override;
  Result<void> send(const Context& ctx, const std::string& message, const SendOptions& opts) override;
  Result<void> close() override;

  // SIGKILL to the child's process group; no error once the child has ended.
  Result<void> kill();
  // The child's pid while it runs.
  std::optional<pid_t> pid() const;

  struct Proc;

 private:
  void read_stdout(Handlers handlers);
  void drain_stderr();

  std::string command_;
  std::vector<std::string> env_, args_;
  StdioOptions opts_;
  std::shared_ptr<Proc> proc_;
  std::mutex write_mu_;
};

struct HttpOptions {
  std::map<std::string, std::string> headers;  // sent with every request
  logging::Logger log;
};

// A streamable-HTTP endpoint: every message is a POST; answers come as JSON or as an event stream.
class HttpTransport final : public Transport {
 public:
  // Fails on a URL that is not http:// or https://.
  static Result<std::unique_ptr<HttpTransport>> open(std::string url, HttpOptions opts = {});
  ~HttpTransport() override;

  Result<void> start(const Context& ctx, Handlers handlers) override;
  Result<void> send(const Context& ctx, const std::string& message, const SendOptions& opts) override;
  void set_protocol_version(std::string version) override;
  bool needs_initialize() const override;
  Result<void> close() override;

  // The session id the server gave, "" before or without one.
  std::string session_id() const;

 private:
  HttpTransport(std::string url, HttpOptions opts) : url_(std::move(url)), opts_(std::move(opts)) {}

  std::string url_;
  HttpOptions opts_;
  Handlers handlers_;
  mutable std::mutex mu_;
  std::string session_id_;
  std::string protocol_version_;
  bool session_lost_ = false;
  bool closed_ = false;
};

struct Implementation {
  std::string name;
  std::string version;
};

struct InitializeParams {
  std::string protocol_version{kProtocolVersion};
  Implementation client{"tessarune", "1"};
  json::Ordered capabilities = json::Ordered::object();
};

struct InitializeResult {
  std::string protocol_version;
  Implementation server;
  json::Ordered capabilities;
  std::string instructions;
};

struct Tool {
  std::string name;
  std::string description;
  json::Ordered input_schema;  // a JSON Schema object
  json::Ordered raw;           // the whole entry as the server sent it
};

struct CallResult {
  json::Ordered content = json::Ordered::array();  // the content items
  bool is_error = false;
  json::Ordered raw;  // the whole result object
};

struct RequestOptions {
  std::map<std::string, std::string> headers;  // extra headers of this request (HTTP only)
};

struct ClientOptions {
  logging::Logger log;
};

class Client {
 public:
  // Starts the transport with ctx (which, for stdio, the child lives in) and makes a client over it.
  static Result<std::shared_ptr<Client>> connect(const Context& ctx, std::shared_ptr<Transport> transport,
                                                 ClientOptions opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The initialize request, then notifications/initialized. Fails when the server answers with a
  // protocol version we do not speak.
  Result<InitializeResult> initialize(const Context& ctx, InitializeParams params = {});
  // Every page of tools/list, in the server's order.
  Result<std::vector<Tool>> list_tools(const Context& ctx, const RequestOptions& opts = {});
  // tools/call with the arguments JSON text as given ("{}" when empty). A result that the server
  // flags as an error is a result, not an error.
  Result<CallResult> call_tool(const Context& ctx, std::string_view name, std::string_view arguments,
                               const RequestOptions& opts = {});
  // Any request: the result member of the answer.
  Result<Message> request(const Context& ctx, std::string_view method, std::string_view params_json,
                          const RequestOptions& opts = {});
  Result<void> notify(const Context& ctx, std::string_view method, std::string_view params_json = "");
  // Ends every call in flight with ErrClosed and closes the transport. Calling it again does nothing.
  Result<void> close();

  // The version initialize settled on, "" before.
  std::string protocol_version() const;
  const std::shared_ptr<Transport>& transport() const { return transport_; }

  struct State;

 private:
  Client(std::shared_ptr<Transport> transport, ClientOptions opts);
  Result<Message> request_once(const Context& ctx, std::string_view method, std::string_view params_json,
                               const RequestOptions& opts);
  Result<void> renew_session(const Context& ctx);

  std::shared_ptr<Transport> transport_;
  ClientOptions opts_;
  std::shared_ptr<State> state_;
  std::mutex init_mu_;  // one initialize at a time
  std::optional<InitializeParams> init_params_;
};

}  // namespace tessarune::mcp
