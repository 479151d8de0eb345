// The keyring store against a real gnome-keyring on a private session bus, and against buses that
// are missing or never answer.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <libsecret/secret.h>

#include <atomic>
#include <chrono>
#include <cstdio>

#include <gtest/gtest.h>

#include "spec/secrets.h"
#include "spec/service.h"
#include "support/keyring_session.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "tree.h"

namespace tessarune::spec {
namespace {

using namespace std::chrono_literals;
using ::tessarune::testing::InPrivateKeyring;
using ::tessarune::testing::ScopedEnv;
using ::tessarune::testing::TempDir;

// What another Secret Service client reads for the entry of user.
std::string lookup_with_secret_tool(const std::string& user) {
  // The lookup attributes must match those the store files an entry under: service tessarune and
  // the user as username. The user goes in as it stands, so it has to be a single plain shell word
  // such as llm:deep. With stderr discarded, a failed lookup comes back as whatever reached
  // stdout.
  const std::string cmd = "secret-tool lookup service tessarune username " + user + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  // The marker keeps a popen that could not start apart from a lookup that printed nothing.
  if (p == nullptr) return "<popen failed>";
  std::string out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(Keyring, StoresReadsAndDeletesASecret) {
  if (!InPrivateKeyring()) return;
  auto store = NewKeyringStore();
  // Nothing is stored yet, so every value read further down was written by this test.
  EXPECT_TRUE(is(store->Get("llm:deep").error(), ErrSecretNotFound));

  // The second Set, inside the message, runs only if the first one failed, because gtest evaluates
  // streamed operands on failure alone.
  ASSERT_TRUE(store->Set("llm:deep", "sk-first")) << store->Set("llm:deep", "sk-first").error().message();
  // Setting the same user again replaces the value, so both Get and secret-tool must see sk-second
  // afterwards.
  ASSERT_TRUE(store->Set("llm:deep", "sk-second"));
  ASSERT_TRUE(store->Set("mcp:github", "ghp-token"));
  auto got = store->Get("llm:deep");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "sk-second");
  EXPECT_EQ(lookup_with_secret_tool("llm:deep"), "sk-second");
  EXPECT_EQ(store->Get("mcp:github").value(), "ghp-token");

  ASSERT_TRUE(store->Delete("llm:deep"));
  EXPECT_TRUE(is(store->Get("llm:deep").error(), ErrSecretNotFound));
  // Deleting an entry that is already gone is an error, not a silent success.
  EXPECT_TRUE(is(store->Delete("llm:deep").error(), ErrSecretNotFound));
  EXPECT_EQ(store->Get("mcp:github").value(), "ghp-token");
}

// Locks the collection behind the "default" alias through the Secret Service's own D-Bus methods.
void lock_default_collection() {
  // Two calls are needed because Lock takes object paths, while default is only an alias:
  // ReadAlias turns it into the path of a collection. The ASSERT macros require a void function,
  // and a failing one leaves this helper, not the test that called it.
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  ASSERT_NE(bus, nullptr) << err->message;
  GVariant* alias = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                "org.freedesktop.Secret.Service", "ReadAlias",
                                                g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
  ASSERT_NE(alias, nullptr) << err->message;
  const gchar* collection = nullptr;
  // With &o the path is borrowed from alias rather than copied, so alias must stay referenced
  // until the Lock arguments have been built.
  g_variant_get(alias, "(&o)", &collection);
  // The ^ao format reads a null-terminated array of strings, hence the closing nullptr.
  const gchar* paths[] = {collection, nullptr};
  // The call takes over the floating reference of the arguments, so only the replies and the
  // connection are released below.
  GVariant* locked = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
      g_variant_new("(^ao)", paths), G_VARIANT_TYPE("(aoo)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
  ASSERT_NE(locked, nullptr) << err->message;
  g_variant_unref(locked);
  g_variant_unref(alias);
  g_object_unref(bus);
}

TEST(Keyring, ALockedEntryIsReportedAsLockedNotAsMissing) {
  if (!InPrivateKeyring()) return;
  ScopedEnv env;
  // If the variable were set, ResolveSecretFrom would answer from the environment and the locked
  // entry would not show.
  env.unset("LLM_ACME_API_KEY");
  auto store = NewKeyringStore();
  ASSERT_TRUE(store->Set("llm:acme", "sk-locked"));
  lock_default_collection();

  const std::string locked =
      "the keyring is not available: the entry llm:acme is locked; unlock the keyring to use it";
  // The braced list runs Get first and then Delete, and keeps both errors for the loop. A locked
  // entry must give the same message either way.
  for (const auto& r : {store->Get("llm:acme").error(), store->Delete("llm:acme").error()}) {
    EXPECT_TRUE(is(r, ErrKeyringUnavailable));
    EXPECT_FALSE(is(r, ErrSecretNotFound));
    EXPECT_EQ(r.message(), locked);
  }
  // An entry that is not there is still missing.
  EXPECT_TRUE(is(store->Get("llm:other").error(), ErrSecretNotFound));

  // An unavailable keyring is no error at this level, so value() is valid: the result has found
  // false and keyringUnavailable true. secretNotice then words it generally, while the detail
  // about the lock stays in the store's own error.
  const auto resolved = ResolveSecretFrom(store, "LLM_ACME_API_KEY").value();
  EXPECT_FALSE(resolved.found);
  EXPECT_TRUE(resolved.keyringUnavailable);
  EXPECT_EQ(secretNotice("LLM_ACME_API_KEY", resolved),
            "LLM_ACME_API_KEY is not set and the keyring is not available on this machine");
  EXPECT_TRUE(StatusFor(store, "LLM_ACME_API_KEY").KeyringUnavailable);
}

TEST(Keyring, EnvironmentWinsOverTheKeyring) {
  if (!InPrivateKeyring()) return;
  ScopedEnv env;
  env.unset("LLM_DEEP_API_KEY");
  auto store = NewKeyringStore();
  ASSERT_TRUE(store->Set("llm:deep", "from-keyring"));

  auto kept = ResolveSecretFrom(store, "LLM_DEEP_API_KEY").value();
  EXPECT_EQ(kept.value, "from-keyring");
  EXPECT_EQ(kept.source, "keyring:llm:deep");

  env.set("LLM_DEEP_API_KEY", "from-env");
  auto won = ResolveSecretFrom(store, "LLM_DEEP_API_KEY").value();
  EXPECT_EQ(won.value, "from-env");
  EXPECT_EQ(won.source, "env:LLM_DEEP_API_KEY");
  // Stored and Shadowed together mean that the entry exists but the variable hides it. Effective
  // names the source in use, KeyringRef the entry that served the value before the variable was
  // set.
  const SecretStatus st = StatusFor(store, "LLM_DEEP_API_KEY");
  EXPECT_TRUE(st.Stored);
  EXPECT_TRUE(st.Shadowed);
  EXPECT_EQ(st.Effective, "env:LLM_DEEP_API_KEY");
  EXPECT_EQ(st.KeyringRef, "keyring:llm:deep");
}

TEST(Keyring, WithoutASessionBusEveryCallFailsAtOnce) {
  ScopedEnv env;
  env.unset("DBUS_SESSION_BUS_ADDRESS").unset("LLM_DEEP_API_KEY");
  EXPECT_FALSE(keyringAvailable());
  // Creating the store works without a bus; the failure comes from each call made on it.
  auto store = NewKeyringStore();
  const auto get = store->Get("llm:deep");
  ASSERT_FALSE(get.has_value());
  EXPECT_TRUE(is(get.error(), ErrKeyringUnavailable));
  EXPECT_EQ(get.error().message(),
            "the keyring is not available: there is no session bus (DBUS_SESSION_BUS_ADDRESS is not set)");
  EXPECT_TRUE(is(store->Set("llm:deep", "x").error(), ErrKeyringUnavailable));
  EXPECT_TRUE(is(store->Delete("llm:deep").error(), ErrKeyringUnavailable));

  env.set("DBUS_SESSION_BUS_ADDRESS", "");
  EXPECT_FALSE(keyringAvailable());
  const auto r = ResolveSecretFrom(store, "LLM_DEEP_API_KEY").value();
  EXPECT_FALSE(r.found);
  EXPECT_TRUE(r.keyringUnavailable);
  EXPECT_EQ(secretNotice("LLM_DEEP_API_KEY", r),
            "LLM_DEEP_API_KEY is not set and the keyring is not available on this machine");
}

TEST(Keyring, ABusAddressWithNothingBehindItIsUnavailable) {
  TempDir dir;
  ScopedEnv env;
  // The / operator binds tighter than +, so the directory and file name are joined before the
  // prefix goes in front. Nothing is created at that path, which leaves a well-formed address that
  // cannot be connected to.
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir / "no-bus").unset("LLM_DEEP_API_KEY");
  auto store = NewKeyringStore();
  const auto get = store->Get("llm:deep");
  ASSERT_FALSE(get.has_value());
  EXPECT_FALSE(is(get.error(), ErrSecretNotFound)) << get.error().message();
  const auto r = ResolveSecretFrom(store, "LLM_DEEP_API_KEY").value();
  EXPECT_TRUE(r.keyringUnavailable);
  EXPECT_FALSE(r.found);
}

// A socket that takes connections and never says a word: the bus handshake would wait forever.
class SilentBus {
 public:
  explicit SilentBus(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // copy() writes no terminator; the zeroed addr and the one byte held back provide it, even for
    // a path that fills the field.
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    // A constructor cannot hold ASSERT macros, since they expand to a return with a value, so
    // EXPECT is used here.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Nothing ever calls accept. The kernel queues a connecting client in the backlog, so connect
    // succeeds and the client then waits for a reply that does not come.
    EXPECT_EQ(::listen(fd_, 16), 0);
  }
  ~SilentBus() { ::close(fd_); }

 private:
  int fd_;
};

TEST(Keyring, ABusThatNeverAnswersIsGivenUpAfterTheTimeLimit) {
  TempDir dir;
  SilentBus bus(dir / "bus");
  ScopedEnv env;
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir / "bus").unset("LLM_DEEP_API_KEY");
  auto store = NewKeyringStore(300ms);

  const auto start = std::chrono::steady_clock::now();
  const auto get = store->Get("llm:deep");
  const auto set = store->Set("llm:deep", "x");
  const auto r = ResolveSecretFrom(store, "LLM_DEEP_API_KEY").value();
  // Three operations that each wait the full 300ms add up to 0.9s, so 5s leaves ample room for a
  // slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  ASSERT_FALSE(get.has_value());
  EXPECT_TRUE(is(get.error(), ErrKeyringUnavailable));
  EXPECT_EQ(get.error().message(), "the keyring is not available: it did not answer within 300ms");
  ASSERT_FALSE(set.has_value());
  EXPECT_TRUE(is(set.error(), ErrKeyringUnavailable));
  EXPECT_TRUE(r.keyringUnavailable);
}

// Counts the calls that reach the store it wraps.
class Counted final : public SecretStore {
 public:
  explicit Counted(std::shared_ptr<SecretStore> store) : store_(std::move(store)) {}
  Result<void> Delete(std::string_view user) override {
    // The count goes up before forwarding, here and in Get and Set, so a call that fails or times
    // out is included.
    ++calls;
    return store_->Delete(user);
  }
  Result<std::string> Get(std::string_view user) override {
    ++calls;
    return store_->Get(user);
  }
  Result<void> Set(std::string_view user, std::string_view secret) override {
    ++calls;
    return store_->Set(user, secret);
  }
  std::atomic<int> calls{0};

 private:
  std::shared_ptr<SecretStore> store_;
};

// Four secrets to look up (three provider keys and an MCP token): the first look-up that goes
// unanswered settles the rest of its load.
TEST(Keyring, ABusThatNeverAnswersCostsALoadOneTimeLimit) {
  TempDir dir;
  SilentBus bus(dir / "bus");
  spec::testing::Tree t(true);
  t.env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir / "bus")
      .unset("LLM_BETA_API_KEY")
      .unset("LLM_GAMMA_API_KEY");
  // A provider without models still needs its key, so beta and gamma join acme and the MCP token
  // to make four look-ups.
  for (const char* p : {"llm/beta.yaml", "llm/gamma.yaml"})
    t.put(p, "type: openai_compat\nbase_url: http://h/v1\n");
  auto svc = t.service();
  auto counted = std::make_shared<Counted>(NewKeyringStore(300ms));
  // The test keeps its own reference to the wrapper, so it can read the count after each load.
  svc->SetSecretStore(counted);

  auto load = svc->Load();
  ASSERT_TRUE(load.has_value()) << load.error().message();
  // Without the shortcut, four look-ups would cost 4 x 300ms = 1.2s; a count of 1 proves that
  // three of them were never sent.
  EXPECT_EQ(counted->calls, 1);
  const std::vector<std::string> notices = (*load)->Deferred();
  // The three secrets that were not asked for must get the same notice as the first, so the
  // shortcut hides nothing from the user.
  for (const char* var : {"LLM_ACME_API_KEY", "LLM_BETA_API_KEY", "LLM_GAMMA_API_KEY", "MCP_FILES_TOKEN"}) {
    const std::string unavailable =
        std::string(var) + " is not set and the keyring is not available on this machine";
    EXPECT_TRUE(std::ranges::any_of(notices, [&](const std::string& n) {
      return n.find(unavailable) != std::string::npos;
    })) << var;
  }

  // Each load asks again, once: a write loads the tree twice.
  ASSERT_TRUE(svc->Write("agents/helper.md", t.read("agents/helper.md") + "More.\n", "").has_value());
  // One call from Load and two from the write make three, so a timeout is not remembered from one
  // load to the next.
  EXPECT_EQ(counted->calls, 3);
}

}  // namespace
}  // namespace tessarune::spec
