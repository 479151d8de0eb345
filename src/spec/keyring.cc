// The Secret Service keyring through libsecret. Each call runs on a thread of its own and is given
// up after a time limit: a keyring that waits to be unlocked, or a bus that never answers, must not
// hang a configuration load.
#include <libsecret/secret.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "spec/secrets.h"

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

// What one call gives back: a secret or nothing (found tells which), an entry that is there but
// locked, or a failure. It holds plain data only: a call given up may finish after the process
// began to exit.
struct Outcome {
  bool found = false;
  std::string secret;
  bool locked = false;
  std::optional<std::string> failure;
  bool cancelled = false;
};

Outcome from_gerror(GError* err) {
  Outcome o{.failure = std::string(err->message),
            .cancelled = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED) != FALSE};
  g_error_free(err);
  return o;
}

Error no_answer(std::string_view how) {
  return Error::join(fmt::format("the keyring is not available: it did not answer {}", how),
                     {ErrKeyringUnavailable, ErrKeyringNoAnswer});
}

// Why a call found no entry to read or remove: none is there, or the one there is locked.
Error absent(const Outcome& o, std::string_view user) {
  if (!o.locked) return ErrSecretNotFound;
  return Error::with_cause(
      fmt::format("the keyring is not available: the entry {} is locked; unlock the keyring to use it", user),
      ErrKeyringUnavailable);
}

// The secret of the first unlocked entry for user when secrets are asked for, and whether a
// locked entry is there. Nothing is unlocked: a load in the background must not raise a prompt.
Outcome lookup(const std::string& user, GCancellable* c, bool secrets) {
  GError* err = nullptr;
  GHashTable* attrs =
      secret_attributes_build(schema(), "service", kService, "username", user.c_str(), nullptr);
  const auto flags =
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | (secrets ? SECRET_SEARCH_LOAD_SECRETS : 0));
  GList* items = secret_service_search_sync(nullptr, schema(), attrs, flags, c, &err);
  g_hash_table_unref(attrs);
  if (err != nullptr) return from_gerror(err);
  Outcome o;
  for (GList* l = items; l != nullptr && !o.found; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (secret_item_get_locked(item) != FALSE) {
      o.locked = true;
      continue;
    }
    SecretValue* value = secret_item_get_secret(item);
    if (value == nullptr) continue;
    if (const gchar* text = secret_value_get_text(value); text != nullptr)
      o = Outcome{.found = true, .secret = text};
    secret_value_unref(value);
  }
  g_list_free_full(items, g_object_unref);
  return o;
}

// Calls share the bus connection while it is being set up, so a call given up for its time limit
// cancels the set-up for every call waiting on it: they too had no answer. Made on the calling
// thread, never on the call's own.
std::optional<Error> error_of(const Outcome& o) {
  if (o.cancelled) return no_answer("in time");
  if (o.failure) return Error(*o.failure);
  return std::nullopt;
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
    Outcome o = TRY(call([u = std::string(user)](GCancellable* c) { return lookup(u, c, true); }));
    if (!o.found) return fail(absent(o, user));
    return std::move(o.secret);
  }

  Result<void> Set(std::string_view user, std::string_view secret) override {
    TRY(call([u = std::string(user), s = std::string(secret)](GCancellable* c) {
      GError* err = nullptr;
      const std::string label = std::string(kService) + " " + u;
      secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), s.c_str(), c, &err,
                                 "service", kService, "username", u.c_str(), nullptr);
      if (err != nullptr) return from_gerror(err);
      return Outcome{};
    }));
    return ok();
  }

  Result<void> Delete(std::string_view user) override {
    Outcome o = TRY(call([u = std::string(user)](GCancellable* c) {
      GError* err = nullptr;
      const gboolean removed =
          secret_password_clear_sync(schema(), c, &err, "service", kService, "username", u.c_str(), nullptr);
      if (err != nullptr) return from_gerror(err);
      // Only unlocked entries are removed; a locked one left behind is not a missing one.
      if (removed == FALSE) return lookup(u, c, false);
      return Outcome{.found = true};
    }));
    if (!o.found) return fail(absent(o, user));
    return ok();
  }

 private:
  // Runs op on its own thread and waits at most limit_. A call given up is cancelled and left to
  // finish by itself; its state lives as long as the thread needs it.
  Result<Outcome> call(std::function<Outcome(GCancellable*)> op) const {
    if (!keyringAvailable()) {
      return fail(Error::with_cause(
          "the keyring is not available: there is no session bus (DBUS_SESSION_BUS_ADDRESS is not set)",
          ErrKeyringUnavailable));
    }
    auto p = std::make_shared<Pending>();
    try {
      std::thread([p, op = std::move(op)] {
        Outcome o = op(p->cancel);
        std::lock_guard lock(p->mu);
        p->out = std::move(o);
        p->done = true;
        p->cv.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      return failf("keyring: cannot start a call: {}", e.what());
    }
    std::unique_lock lock(p->mu);
    if (!p->cv.wait_for(lock, limit_, [&] { return p->done; })) {
      g_cancellable_cancel(p->cancel);
      return fail(no_answer("within " + text::format_duration(limit_)));
    }
    if (auto e = error_of(p->out)) return fail(*e);
    return std::move(p->out);
  }

  std::chrono::milliseconds limit_;
};

}  // namespace

std::shared_ptr<SecretStore> NewKeyringStore(std::chrono::milliseconds limit) {
  return std::make_shared<keyringStore>(limit);
}

}  // namespace tessarune::spec
