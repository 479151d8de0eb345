/*
 * A client for the Model Context Protocol, speaking JSON-RPC over a Transport. connect() starts
 * the transport, and initialize() must then agree on a version before other requests are made.
 * Each request registers a slot under a fresh id, sends its text and waits; the transport's
 * handler passes incoming messages to State::dispatch(), which settles the slot with the matching
 * id. If the connection ends, State::end() settles all waiting slots with the reason. A request
 * that fails because the session expired is sent once more after a new handshake.
 */
#include <algorithm>
#include <condition_variable>
#include <map>
#include <set>

#include "base/rawjson.h"
#include "base/text.h"
#include "mcp/mcp.h"

namespace tessarune::mcp {

// Also serves as a mark in State::closed: close() recognizes by it that it has already run.
const Error ErrClosed("the client is closed");
// The one error that makes request() start a new session and try again.
const Error ErrSessionExpired("the server ended the session");

namespace {

// The version in the server's answer must equal one of these exactly, or initialize() fails.
constexpr std::string_view kVersions[] = {"2025-06-18", "2025-11-25", "2026-07-28"};
// These three codes are the ones JSON-RPC 2.0 defines for such errors.
constexpr int64_t kMethodNotFound = -32601;
constexpr int64_t kInvalidRequest = -32600;
constexpr int64_t kParseError = -32700;
// Bound on the cancellation notice for a call we gave up on; it must not delay the caller.
constexpr auto kCancelNoticeGrace = std::chrono::milliseconds(200);

// Returns the string quoted and escaped, ready to be placed in JSON text. Strings that are spliced
// into a message by hand go through here, as a quote inside one would break the message.
std::string encode_text(std::string_view s) {
  return json::encode(json::Ordered(std::string(s)));
}

// A JSON-RPC message with params spliced in as given, so arguments reach the server unchanged.
std::string message_text(std::optional<int64_t> id, std::string_view method, std::string_view params_json) {
  // Id 7, method "ping" and no params give {"jsonrpc":"2.0","id":7,"method":"ping"}. Without an id
  // the message is a notification, which gets no answer. The params are not checked here, so they
  // must already be valid JSON.
  std::string out = R"({"jsonrpc":"2.0",)";
  if (id) out += fmt::format(R"("id":{},)", *id);
  out += R"("method":)" + encode_text(method);
  if (!params_json.empty()) out += R"(,"params":)" + std::string(params_json);
  out += "}";
  return out;
}

Error rpc_error(std::string_view method, const Message& err) {
  RpcError e;
  // Each member is taken only if it has the expected type, so a malformed error object still
  // yields an RpcError with defaults instead of an exception.
  if (auto it = err.find("code"); it != err.end() && it->is_number_integer()) e.code = it->get<int64_t>();
  if (auto it = err.find("message"); it != err.end() && it->is_string()) e.message = it->get<std::string>();
  if (auto it = err.find("data"); it != err.end()) e.data = *it;
  std::string text = fmt::format("mcp: {}: {} (code {})", method, e.message, e.code);
  return Error::typed(std::move(e), std::move(text));
}

std::string string_member(const Message& m, std::string_view key) {
  // A missing member and one of another type both give an empty string; callers that need the
  // value must test for that.
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Builds an error answer for text that could not be parsed as a whole, so that the request it
// belongs to can fail at once instead of waiting for its context to end. It needs only the
// top-level members, and gives nothing when no request of ours can be named.
std::optional<Message> unreadable_answer(std::string_view text, const Error& why) {
  std::optional<Message> id;
  for (const auto& m : rawjson::members(text, rawjson::skip_space(text, 0))) {
    if (m.key == "method") return std::nullopt;  // a request of the server, not an answer to ours
    if (m.key != "id") continue;
    auto v = json::parse_ordered(text.substr(m.value_begin, m.value_end - m.value_begin));
    // Our ids are integers, so another kind of id cannot belong to a waiting request. With a
    // repeated id the last one counts, and a last one that is unusable clears the earlier.
    id = v && v->is_number_integer() ? std::optional(std::move(*v)) : std::nullopt;
  }
  if (!id) return std::nullopt;
  return Message{
      {"jsonrpc", "2.0"},
      {"id", std::move(*id)},
      {"error",
       {{"code", kParseError}, {"message", "the server's answer cannot be read: " + why.message()}}}};
}

std::span<const std::string_view> protocol_versions() {
  return kVersions;
}

bool speaks(std::string_view version) {
  return std::ranges::find(kVersions, version) != std::end(kVersions);
}

// One request waiting for its answer.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  // Empty while the request waits; guarded by mu and set at most once.
  std::optional<Result<Message>> outcome;

  void settle(Result<Message> r) {
    {
      std::lock_guard lock(mu);
      // The first outcome wins. An answer and the end of the connection may both reach the same
      // slot, and the later one must not replace what the waiter may be reading.
      if (outcome) return;
      outcome = std::move(r);
    }
    cv.notify_all();
  }
};

struct Client::State {
  // Guards next_id, pending, closed and protocol_version. It is never held together with a slot's
  // mutex, which rules out a deadlock between the two.
  std::mutex mu;
  // Ids start at 1 and are not reused, so a late answer to an abandoned call cannot settle a newer
  // one.
  int64_t next_id = 1;
  std::map<int64_t, std::pair<std::string, std::shared_ptr<Pending>>> pending;  // id -> method, slot
  // Why the connection ended. Once set, add() and notify() refuse with this reason.
  std::optional<Error> closed;
  std::string protocol_version;
  logging::Logger log;
  // Not owned; the Client holds the transport.
  Transport* transport = nullptr;

  Result<std::pair<int64_t, std::shared_ptr<Pending>>> add(std::string_view method) {
    // The test for closed and the insertion share one lock. Either end() finds the new slot and
    // settles it, or this call sees closed; otherwise a slot could be added after the end and wait
    // for nothing.
    std::lock_guard lock(mu);
    if (closed) return fail(*closed);
    const int64_t id = next_id++;
    auto slot = std::make_shared<Pending>();
    pending.emplace(id, std::pair{std::string(method), slot});
    return std::pair{id, slot};
  }

  void forget(int64_t id) {
    std::lock_guard lock(mu);
    // Does nothing if an answer or end() has already taken the entry.
    pending.erase(id);
  }

  void end(const Error& why) {
    std::map<int64_t, std::pair<std::string, std::shared_ptr<Pending>>> taken;
    {
      std::lock_guard lock(mu);
      // The first reason is kept, so a later end does not hide why the connection was lost.
      if (!closed) closed = why;
      taken.swap(pending);
    }
    // The slots are settled after the lock is released, each with an error that names its own
    // method.
    for (auto& [id, entry] : taken) entry.second->settle(fail(wrapf(why, "mcp: {}", entry.first)));
  }

  // A batch is one array of messages; an array inside it is no message, so nothing recurses.
  void dispatch(Message msg) {
    if (!msg.is_array()) return dispatch_one(std::move(msg));
    // Only noted in the loop, so a batch with many inner arrays gives one warning and its other
    // messages are still handled.
    bool nested = false;
    for (auto& m : msg) {
      if (m.is_array()) {
        nested = true;
      } else {
        dispatch_one(std::move(m));
      }
    }
    if (nested) log.warn("a batch from the server holds an array; it was ignored");
  }

  void dispatch_one(Message msg) {
    if (!msg.is_object()) {
      log.warn("unexpected message from the server", {{"message", json::encode(msg)}});
      return;
    }
    const bool has_method = msg.contains("method");
    // A null id counts as no id. Method and id make a request from the server, a method alone a
    // notification, and an id alone an answer to one of our calls.
    const bool has_id = msg.contains("id") && !msg["id"].is_null();
    if (has_method && has_id) return answer_request(msg);
    if (has_method) {
      log.debug("notification from the server", {{"method", string_member(msg, "method")}});
      return;
    }
    // add() hands out integers only, so an answer with a string id is logged as unexpected and not
    // looked up.
    if (has_id && msg["id"].is_number_integer()) return settle(msg["id"].get<int64_t>(), msg);
    log.warn("unexpected message from the server", {{"message", json::encode(msg)}});
  }

  void settle(int64_t id, const Message& msg) {
    std::pair<std::string, std::shared_ptr<Pending>> entry;
    {
      std::lock_guard lock(mu);
      auto it = pending.find(id);
      if (it == pending.end()) return;  // a call we gave up on
      entry = std::move(it->second);
      // Taken out under the lock, so a second answer with the same id finds nothing and is
      // ignored.
      pending.erase(it);
    }
    // The error is looked at first, so an answer with both members counts as a failure. An error
    // of null is no object and lets the result through.
    if (auto err = msg.find("error"); err != msg.end() && err->is_object()) {
      entry.second->settle(fail(rpc_error(entry.first, *err)));
    } else if (auto res = msg.find("result"); res != msg.end()) {
      entry.second->settle(*res);
    } else {
      entry.second->settle(failf("mcp: {}: the answer holds neither a result nor an error", entry.first));
    }
  }

  // We offer no capabilities, so a server may only ping us; anything else is not found.
  void answer_request(const Message& msg) {
    const std::string method = string_member(msg, "method");
    // The id goes back encoded just as it came, since a server may use strings as well as numbers.
    const std::string id = json::encode(msg["id"]);
    std::string reply;
    if (method == "ping") {
      reply = fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{{}}}})", id);
    } else {
      // An empty method here means it was missing, empty or not a string, which makes the request
      // itself invalid rather than the method unknown.
      const int64_t code = method.empty() ? kInvalidRequest : kMethodNotFound;
      reply = fmt::format(R"({{"jsonrpc":"2.0","id":{},"error":{{"code":{},"message":{}}}}})", id, code,
                          encode_text(method.empty() ? "Invalid request" : "Method not found"));
    }
    // No caller's context applies to a server's request, so the reply gets its own limit of five
    // seconds. Failing to send it is logged and does not end the client.
    auto [ctx, cancel] = with_timeout(Context(), std::chrono::seconds(5));
    if (auto r = transport->send(ctx, reply, {}); !r) {
      log.warn("could not answer the server", {{"method", method}, {"err", r.error()}});
    }
    cancel();
  }
};

Client::Client(std::shared_ptr<Transport> transport, ClientOptions opts)
    : transport_(std::move(transport)), opts_(std::move(opts)), state_(std::make_shared<State>()) {
  // Both are set before connect() starts the transport, so the handlers find them ready.
  state_->log = opts_.log;
  state_->transport = transport_.get();
}

Result<std::shared_ptr<Client>> Client::connect(const Context& ctx, std::shared_ptr<Transport> transport,
                                                ClientOptions opts) {
  if (!transport) return failf("mcp: no transport");
  std::shared_ptr<Client> client(new Client(std::move(transport), std::move(opts)));
  // The handlers hold the state weakly: once the client is gone, a late message or close notice
  // finds no state and is dropped.
  std::weak_ptr<State> weak = client->state_;
  Transport::Handlers handlers{
      .message =
          [weak](Message m) {
            if (auto s = weak.lock()) s->dispatch(std::move(m));
          },
      .closed =
          [weak](Error why) {
            if (auto s = weak.lock()) s->end(why);
          },
  };
  // On failure the client is released on return, and its destructor closes the transport. Success
  // means only that the transport runs; the handshake is left to initialize().
  TRY(client->transport_->start(ctx, std::move(handlers)));
  return client;
}

Client::~Client() {
  (void)close();
}

Result<Message> Client::request_once(const Context& ctx, std::string_view method,
                                     std::string_view params_json, const RequestOptions& opts) {
  // Tested first, so a context that has already ended uses no id and sends nothing.
  if (ctx.done()) return fail(wrapf(context_error(ctx), "mcp: {}", method));
  // The slot must exist before the message goes out, because the answer may arrive before send()
  // returns.
  auto added = state_->add(method);
  if (!added) return fail(wrapf(added.error(), "mcp: {}", method));
  auto [id, slot] = *added;
  auto sent = transport_->send(ctx, message_text(id, method, params_json),
                               SendOptions{.answer_id = id, .headers = opts.headers});
  if (!sent) {
    // The entry is removed before the slot is locked, so the two mutexes are not nested. An
    // outcome that got in despite the failed send is preferred, then the context's reason, then
    // the transport's error.
    state_->forget(id);
    std::lock_guard lock(slot->mu);
    if (slot->outcome) return std::move(*slot->outcome);
    if (ctx.done()) return fail(wrapf(context_error(ctx), "mcp: {}", method));
    return fail(wrapf(sent.error(), "mcp: {}", method));
  }
  auto s = slot;
  // The callback takes the slot's mutex before it notifies. Without that, the context could end
  // between the waiter's test and its sleep, and the wake-up would be lost. It holds its own
  // reference to the slot.
  DoneRegistration reg = ctx.on_done([s] {
    std::lock_guard lock(s->mu);
    s->cv.notify_all();
  });
  std::unique_lock lock(slot->mu);
  slot->cv.wait(lock, [&] { return slot->outcome.has_value() || ctx.done(); });
  // If the answer and the end of the context come together, the answer wins.
  if (slot->outcome) return std::move(*slot->outcome);
  lock.unlock();
  // From here on an answer with this id is ignored. The notice below runs under a new context
  // because the caller's has already ended, and its own failure is not reported.
  state_->forget(id);
  // Tell the server we gave up, so it can stop the work; a notice that cannot go out soon is dropped.
  auto [notice_ctx, cancel] = with_timeout(Context(), kCancelNoticeGrace);
  (void)transport_->send(notice_ctx,
                         message_text(std::nullopt, "notifications/cancelled",
                                      fmt::format(R"({{"requestId":{},"reason":{}}})", id,
                                                  encode_text(context_error(ctx).message()))),
                         {});
  cancel();
  return fail(wrapf(context_error(ctx), "mcp: {}", method));
}

Result<Message> Client::request(const Context& ctx, std::string_view method, std::string_view params_json,
                                const RequestOptions& opts) {
  // At most two attempts: an error other than an expired session returns at once, and the second
  // attempt's result is final. The retry gets a new id.
  auto r = request_once(ctx, method, params_json, opts);
  if (r || !is(r.error(), ErrSessionExpired)) return r;
  TRY(renew_session(ctx));
  return request_once(ctx, method, params_json, opts);
}

Result<void> Client::notify(const Context& ctx, std::string_view method, std::string_view params_json) {
  {
    // Held only for the test and not during the send, which may take long. Success means the
    // transport accepted the message, as no answer follows.
    std::lock_guard lock(state_->mu);
    if (state_->closed) return fail(wrapf(*state_->closed, "mcp: {}", method));
  }
  auto r = transport_->send(ctx, message_text(std::nullopt, method, params_json), {});
  if (!r) return fail(wrapf(r.error(), "mcp: {}", method));
  return ok();
}

Result<InitializeResult> Client::initialize(const Context& ctx, InitializeParams params) {
  // Allows one handshake at a time and guards init_params_.
  std::lock_guard lock(init_mu_);
  json::Ordered p;
  p["protocolVersion"] = params.protocol_version;
  // Capabilities that are not an object, such as null, are sent as {}.
  p["capabilities"] = params.capabilities.is_object() ? params.capabilities : json::Ordered::object();
  p["clientInfo"] = {{"name", params.client.name}, {"version", params.client.version}};
  // Must be request_once() and not request(): the latter could call renew_session(), which locks
  // init_mu_ while this thread already holds it.
  auto result = TRY(request_once(ctx, "initialize", json::encode(p), {}));
  if (!result.is_object()) return failf("mcp: initialize: the answer is not an object");

  InitializeResult out;
  out.protocol_version = string_member(result, "protocolVersion");
  // Checked before anything is stored, so a refused version leaves the transport and the state as
  // they were.
  if (!speaks(out.protocol_version)) {
    std::vector<std::string> ours(kVersions, kVersions + std::size(kVersions));
    return failf("mcp: the server answered with protocol version {}; we speak {}",
                 text::quote(out.protocol_version), text::join(ours, ", "));
  }
  if (auto it = result.find("serverInfo"); it != result.end() && it->is_object()) {
    out.server = {string_member(*it, "name"), string_member(*it, "version")};
  }
  if (auto it = result.find("capabilities"); it != result.end()) out.capabilities = *it;
  out.instructions = string_member(result, "instructions");

  // The transport learns the version before the notification below, the first message sent after
  // the agreement.
  transport_->set_protocol_version(out.protocol_version);
  {
    std::lock_guard state_lock(state_->mu);
    state_->protocol_version = out.protocol_version;
  }
  TRY(notify(ctx, "notifications/initialized"));
  // Kept only after the whole handshake has succeeded; renew_session() uses them to repeat it.
  init_params_ = std::move(params);
  return out;
}

// The server forgot our session (it restarted, or it expires sessions): start a new one as the
// protocol asks, once, for whoever noticed first.
Result<void> Client::renew_session(const Context& ctx) {
  std::optional<InitializeParams> params;
  {
    std::lock_guard lock(init_mu_);
    // If another thread has renewed the session in the meantime, there is nothing to do and the
    // caller can just send again.
    if (!transport_->needs_initialize()) return ok();
    params = init_params_;
  }
  // No handshake has ever succeeded, so there are no parameters to repeat. The lock above is
  // already released here, which initialize() needs because it takes the same one.
  if (!params) return fail(ErrSessionExpired);
  opts_.log.info("the server ended the session; starting a new one");
  TRY(initialize(ctx, *params));
  return ok();
}

Result<std::vector<Tool>> Client::list_tools(const Context& ctx, const RequestOptions& opts) {
  std::vector<Tool> tools;
  std::set<std::string> cursors;
  std::string cursor;
  while (true) {
    // The first page is asked for without a cursor. Later ones return the server's cursor
    // unchanged apart from JSON escaping.
    const std::string params = cursor.empty() ? "{}" : R"({"cursor":)" + encode_text(cursor) + "}";
    auto page = TRY(request(ctx, "tools/list", params, opts));
    auto list = page.find("tools");
    if (!page.is_object() || list == page.end() || !list->is_array()) {
      return failf("mcp: tools/list: the answer holds no list of tools");
    }
    for (const auto& entry : *list) {
      // One nameless tool fails the whole listing, including the pages already read.
      if (!entry.is_object() || string_member(entry, "name").empty()) {
        return failf("mcp: tools/list: a tool without a name");
      }
      Tool t;
      t.name = string_member(entry, "name");
      t.description = string_member(entry, "description");
      if (auto s = entry.find("inputSchema"); s != entry.end() && s->is_object()) {
        t.input_schema = *s;
      } else {
        // A tool without a usable schema gets one that accepts any object, so callers can rely on
        // input_schema being an object.
        t.input_schema = {{"type", "object"}};
      }
      t.raw = entry;
      tools.push_back(std::move(t));
    }
    cursor = string_member(page, "nextCursor");
    if (cursor.empty()) return tools;
    // A server that hands out a cursor twice would page forever.
    if (!cursors.insert(cursor).second) {
      return failf("mcp: tools/list: the server repeated the cursor {}", text::quote(cursor));
    }
  }
}

Result<CallResult> Client::call_tool(const Context& ctx, std::string_view name, std::string_view arguments,
                                     const RequestOptions& opts) {
  std::string_view args = text::trim_space(arguments);
  if (args.empty()) args = "{}";
  // Parsed only to check that it is an object. The text itself is spliced into the params, so key
  // order and the way numbers are written reach the server as given.
  auto parsed = json::parse_ordered(args);
  if (!parsed || !parsed->is_object()) return failf("mcp: tools/call: the arguments are not a JSON object");
  const std::string params = R"({"name":)" + encode_text(name) + R"(,"arguments":)" + std::string(args) + "}";
  auto result = TRY(request(ctx, "tools/call", params, opts));
  if (!result.is_object()) return failf("mcp: tools/call: the answer is not an object");
  CallResult out;
  if (auto c = result.find("content"); c != result.end() && c->is_array()) out.content = *c;
  // A tool that reports its own failure still gives a successful Result with is_error set; an
  // error Result means the call itself did not go through.
  if (auto e = result.find("isError"); e != result.end() && e->is_boolean()) out.is_error = e->get<bool>();
  // Moved last, because content and isError are read from result above.
  out.raw = std::move(result);
  return out;
}

Result<void> Client::close() {
  {
    std::lock_guard lock(state_->mu);
    // A second close, such as the destructor's after an explicit one, returns here without
    // touching the transport.
    if (state_->closed && is(*state_->closed, ErrClosed)) return ok();
  }
  // Wakes the waiting requests before the transport is closed, so they need not wait for it.
  state_->end(ErrClosed);
  {
    std::lock_guard lock(state_->mu);
    // end() keeps an earlier reason, such as a connection the transport lost, so ErrClosed is set
    // here outright. The test at the top depends on it.
    state_->closed = ErrClosed;
  }
  return transport_->close();
}

std::string Client::protocol_version() const {
  // Empty until a handshake has succeeded. The lock is needed because a renewed session may write
  // the version from another thread.
  std::lock_guard lock(state_->mu);
  return state_->protocol_version;
}

}  // namespace tessarune::mcp
