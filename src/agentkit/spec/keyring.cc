// The Secret Service keyring through libsecret. Each call runs on a thread of its own and is given
// up after a time limit: a keyring that waits to be unlocked, or a bus that never answers, must not
// hang a configuration load.
#include <libsecret/secret.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "agentkit/spec/secrets.h"
#include "base/text.h"

namespace tessarune::spec {
namespace {

constexpr const char* kService = "tessarune";

// Entries are matched by their attributes alone, so ones written by other Secret Service clients
// under the same service and user are found too.
const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema out{};
    out.name = "org.freedesktop.Secret.Generic";
    out.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    out.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    out.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return out;
  }();
  return &s;
}

// What one call gives back: a secret or nothing (found tells which), or an error.
struct Outcome {
  bool found = false;
  std::string secret;
  std::optional<Error> error;
};

// Calls share the bus connection while it is being set up, so a call given up for its time limit
// cancels the set-up for every call waiting on it: those see the cancellation as no answer too.
Outcome from_gerror(GError* err) {
  Outcome o{.error = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)
                         ? Error::with_cause("the keyring is not available: it did not answer in time",
                                             ErrKeyringUnavailable)
                         : Error(err->message)};
  g_error_free(err);
  return o;
}

struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Outcome out;
  GCancellable* cancel = g_cancellable_new();
  ~Pending() { g_object_unref(cancel); }
};

class keyringStore final : public SecretStore {
 public:
  explicit keyringStore(std::chrono::milliseconds limit) : limit_(limit) {}

  Result<std::string> Get(std::string_view user) override {
    Outcome o = call([u = std::string(user)](GCancellable* c) {
      GError* err = nullptr;
      gchar* pw =
          secret_password_lookup_sync(schema(), c, &err, "service", kService, "username", u.c_str(), nullptr);
      if (err != nullptr) return from_gerror(err);
      if (pw == nullptr) return Outcome{};
      Outcome found{.found = true, .secret = pw};
      secret_password_free(pw);
      return found;
    });
    if (o.error) return fail(*o.error);
    if (!o.found) return fail(ErrSecretNotFound);
    return std::move(o.secret);
  }

  Result<void> Set(std::string_view user, std::string_view secret) override {
    Outcome o = call([u = std::string(user), s = std::string(secret)](GCancellable* c) {
      GError* err = nullptr;
      const std::string label = std::string(kService) + " " + u;
      secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), s.c_str(), c, &err,
                                 "service", kService, "username", u.c_str(), nullptr);
      if (err != nullptr) return from_gerror(err);
      return Outcome{.found = true};
    });
    if (o.error) return fail(*o.error);
    return ok();
  }

  Result<void> Delete(std::string_view user) override {
    Outcome o = call([u = std::string(user)](GCancellable* c) {
      GError* err = nullptr;
      const gboolean removed =
          secret_password_clear_sync(schema(), c, &err, "service", kService, "username", u.c_str(), nullptr);
      if (err != nullptr) return from_gerror(err);
      return Outcome{.found = removed != FALSE};
    });
    if (o.error) return fail(*o.error);
    if (!o.found) return fail(ErrSecretNotFound);
    return ok();
  }

 private:
  // Runs op on its own thread and waits at most limit_. A call given up is cancelled and left to
  // finish by itself; its state lives as long as the thread needs it.
  Outcome call(std::function<Outcome(GCancellable*)> op) const {
    if (!keyringAvailable()) {
      return Outcome{
          .error = Error::with_cause(
              "the keyring is not available: there is no session bus (DBUS_SESSION_BUS_ADDRESS is not set)",
              ErrKeyringUnavailable)};
    }
    auto p = std::make_shared<Pending>();
    std::thread([p, op = std::move(op)] {
      Outcome o = op(p->cancel);
      std::lock_guard lock(p->mu);
      p->out = std::move(o);
      p->done = true;
      p->cv.notify_all();
    }).detach();
    std::unique_lock lock(p->mu);
    if (!p->cv.wait_for(lock, limit_, [&] { return p->done; })) {
      g_cancellable_cancel(p->cancel);
      return Outcome{
          .error = Error::with_cause(fmt::format("the keyring is not available: it did not answer within {}",
                                                 text::format_duration(limit_)),
                                     ErrKeyringUnavailable)};
    }
    return std::move(p->out);
  }

  std::chrono::milliseconds limit_;
};

}  // namespace

std::shared_ptr<SecretStore> NewKeyringStore(std::chrono::milliseconds limit) {
  return std::make_shared<keyringStore>(limit);
}

}  // namespace tessarune::spec
