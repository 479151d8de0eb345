/*
 * Answers bus calls on a GLib main loop with its own thread, while the test's thread makes
 * blocking calls to the item over the same connection. A registration goes from on_call to
 * registered, which stores it under mu and wakes WaitItem. Layout and Click first read the item's
 * "Menu" property for the menu's object path, then call that path on the same bus name. The
 * constructor waits for start to finish, so bus is settled before a test can use it.
 */
#include "support/fake_sni_watcher.h"

#include <gio/gio.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace tessarune::testing {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// GDBus checks incoming calls against this description, so on_call and on_property see only
// members declared here, with these argument types. The properties are read-only, which is why the
// vtable needs no setter.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" name="service" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" name="service" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

constexpr auto kCallTimeoutMs = 10'000;

}  // namespace

struct FakeSniWatcher::State {
  // Must stay declared before loop, whose initializer uses it.
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GDBusConnection* bus = nullptr;
  std::thread thread;

  // Guards items, which the loop's thread appends to and the test's thread reads.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ItemAddress> items;

  ~State() {
    if (thread.joinable()) {
      // The quit is queued on the context instead of called from here. If the thread has not yet
      // entered g_main_loop_run, a direct quit would be lost, because run marks the loop as
      // running again; the queued one waits until the loop dispatches it.
      g_main_context_invoke(
          context,
          [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
          },
          loop);
      // The callbacks hold a raw pointer to this State, so the thread has to end before anything
      // is released.
      thread.join();
    }
    if (bus != nullptr) g_object_unref(bus);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  // The item's call: "service" is its object path on the caller's connection, or a bus name.
  void registered(const char* sender, const char* service) {
    // From sender ":1.7", the service "/a/Item" gives {":1.7", "/a/Item"}, while the service
    // "org.example.Item" gives {"org.example.Item", "/StatusNotifierItem"}.
    ItemAddress item =
        service[0] == '/' ? ItemAddress{sender, service} : ItemAddress{service, "/StatusNotifierItem"};
    {
      std::lock_guard lock(mu);
      items.push_back(item);
    }
    cv.notify_all();
    // With no destination the signal is broadcast. Its text is name and path joined, such as
    // ":1.7/a/Item", the same form on_property lists.
    g_dbus_connection_emit_signal(bus, nullptr, kWatcherPath, kWatcherName, "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", (item.bus_name + item.path).c_str()), nullptr);
  }

  // Runs on the loop's thread. The item is stored before the empty reply goes out, so an item that
  // has its reply is already visible to WaitItem. A host's registration gets the same reply and is
  // not recorded.
  static void on_call(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
                      GVariant* params, GDBusMethodInvocation* call, gpointer self) {
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const char* service = nullptr;
      // "&s" borrows the text from params, so it is not freed here.
      g_variant_get(params, "(&s)", &service);
      static_cast<State*>(self)->registered(sender, service);
    }
    g_dbus_method_invocation_return_value(call, nullptr);
  }

  static GVariant* on_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                               GError**, gpointer self) {
    auto* s = static_cast<State*>(self);
    const std::string n = name;
    if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (n == "ProtocolVersion") return g_variant_new_int32(0);
    // The one declared property left is RegisteredStatusNotifierItems.
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    std::lock_guard lock(s->mu);
    for (const auto& item : s->items) g_variant_builder_add(&b, "s", (item.bus_name + item.path).c_str());
    return g_variant_builder_end(&b);
  }

  // On the watcher's thread: connect, publish the watcher and own its name.
  bool start() {
    // GDBus delivers an object's calls to the context that is the thread default when the object
    // is registered, so this has to come first. The constructor's lambda pops it on the same
    // thread, also after a failed start.
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // This opens a new connection, not the one g_bus_get shares within a process, so the watcher
    // has a unique bus name of its own.
    bus = g_dbus_connection_new_for_address_sync(
        address != nullptr ? address : "",
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus == nullptr) return failed("connect", error);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, on_property, nullptr, {}};
    // The object is published before the name is requested, so a client that sees the name appear
    // finds the object too. Calls that arrive before the loop runs wait in the context.
    const guint id = g_dbus_connection_register_object(bus, kWatcherPath, node->interfaces[0], &vtable, this,
                                                       nullptr, &error);
    g_dbus_node_info_unref(node);
    if (id == 0) return failed("register", error);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", kWatcherName, 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (reply == nullptr) return failed("own the name", error);
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    if (answer != 1 /* primary owner */) {
      ADD_FAILURE() << "fake watcher: " << kWatcherName << " is taken";
      return false;
    }
    return true;
  }

  // Frees the error and returns false, so that start can report and leave in one statement.
  static bool failed(const char* what, GError* error) {
    ADD_FAILURE() << "fake watcher: " << what << ": " << (error != nullptr ? error->message : "?");
    if (error != nullptr) g_error_free(error);
    return false;
  }

  // Blocks the calling thread without running its main loop, so the item must be served from
  // another thread or process. A reply of another type than reply_type counts as a failure. The
  // caller must unref the reply.
  GVariant* call(const ItemAddress& item, const char* iface, const char* method, GVariant* args,
                 const char* reply_type) const {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, item.bus_name.c_str(), item.path.c_str(), iface,
                                                  method, args, G_VARIANT_TYPE(reply_type),
                                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (reply == nullptr) {
      ADD_FAILURE() << "fake watcher: " << iface << "." << method << ": " << error->message;
      g_error_free(error);
    }
    return reply;
  }
};

namespace {

// Recurses through the sub-menus. A lookup that finds no property, or one of another type, leaves
// the default of MenuRow in place.
FakeSniWatcher::MenuRow parse_row(GVariant* row) {
  FakeSniWatcher::MenuRow out;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(row, "(i@a{sv}@av)", &out.id, &props, &children);
  const char* text = nullptr;
  if (g_variant_lookup(props, "label", "&s", &text)) out.label = text;
  if (g_variant_lookup(props, "type", "&s", &text)) out.type = text;
  if (g_variant_lookup(props, "children-display", "&s", &text)) out.children_display = text;
  gboolean flag = TRUE;
  if (g_variant_lookup(props, "enabled", "b", &flag)) out.enabled = flag;
  if (g_variant_lookup(props, "visible", "b", &flag)) out.visible = flag;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // Each child is wrapped in a variant, so it is unboxed before it has the row type that
    // parse_row expects.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    out.children.push_back(parse_row(child));
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return out;
}

}  // namespace

FakeSniWatcher::FakeSniWatcher() : state_(std::make_unique<State>()) {
  std::promise<bool> started;
  state_->thread = std::thread([s = state_.get(), &started] {
    const bool ok = s->start();
    // Has to precede g_main_loop_run, which returns only at shutdown; the constructor would
    // otherwise wait for ever.
    started.set_value(ok);
    if (ok) g_main_loop_run(s->loop);
    g_main_context_pop_thread_default(s->context);
  });
  if (!started.get_future().get()) ADD_FAILURE() << "fake watcher: not running";
}

// Defined here because unique_ptr needs the complete State to delete it.
FakeSniWatcher::~FakeSniWatcher() = default;

std::optional<FakeSniWatcher::ItemAddress> FakeSniWatcher::WaitItem(std::chrono::seconds limit) {
  std::unique_lock lock(state_->mu);
  // The predicate is checked before waiting, so an earlier registration is returned at once. The
  // item stays in the list, and later calls return the same one.
  if (!state_->cv.wait_for(lock, limit, [&] { return !state_->items.empty(); })) return std::nullopt;
  return state_->items.front();
}

std::optional<std::string> FakeSniWatcher::Property(const ItemAddress& item, const std::string& name) {
  GVariant* reply = state_->call(item, "org.freedesktop.DBus.Properties", "Get",
                                 g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), "(v)");
  if (reply == nullptr) return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::optional<std::string> out;
  // Object paths count as text because "Menu" is one. A value of another type gives nullopt
  // without failing the test.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    out = g_variant_get_string(value, nullptr);
  }
  g_variant_unref(value);
  g_variant_unref(reply);
  return out;
}

std::optional<FakeSniWatcher::MenuRow> FakeSniWatcher::Layout(const ItemAddress& item) {
  const auto menu = Property(item, "Menu");
  if (!menu) return std::nullopt;
  GVariant* reply =
      state_->call(ItemAddress{item.bus_name, *menu}, "com.canonical.dbusmenu", "GetLayout",
                   g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
  if (reply == nullptr) return std::nullopt;
  // Child 0 of the reply is the layout's revision; child 1 is the root row.
  GVariant* root = g_variant_get_child_value(reply, 1);
  MenuRow out = parse_row(root);
  g_variant_unref(root);
  g_variant_unref(reply);
  return out;
}

// True means the menu answered the call, not that the row's action has finished.
bool FakeSniWatcher::Click(const ItemAddress& item, int32_t id) {
  const auto menu = Property(item, "Menu");
  if (!menu) return false;
  GVariant* reply = state_->call(ItemAddress{item.bus_name, *menu}, "com.canonical.dbusmenu", "Event",
                                 g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0),
                                               static_cast<guint32>(g_get_monotonic_time() / 1000)),
                                 "()");
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace tessarune::testing
