#include "desktop/webview/webview.h"

#include <dlfcn.h>
#include <gtk/gtk.h>

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

namespace tessarune::desktop::webview {
namespace {

constexpr const char* kLibrary = "libwebkit2gtk-4.1.so.0";

// The few calls of WebKitGTK the window makes.
struct WebKit {
  GtkWidget* (*web_view_new)();
  void (*load_uri)(GtkWidget* view, const char* uri);
  void* (*get_settings)(GtkWidget* view);
  void (*set_developer_extras)(void* settings, gboolean enabled);
};

// JavaScriptCore suspends its threads with SIGUSR1 unless told otherwise, and takes the signal's
// handler over: SIGUSR1 is the window's wake-up, so the engine gets SIGPWR instead.

// Loads the library once per process; it is never unloaded.
Result<const WebKit*> load_webkit() {
  static const Result<const WebKit*> loaded = []() -> Result<const WebKit*> {
    ::setenv("JSC_SIGNAL_FOR_GC", std::to_string(SIGPWR).c_str(), 0);
    void* lib = ::dlopen(kLibrary, RTLD_NOW | RTLD_GLOBAL);
    if (lib == nullptr) return failf("webview: load {}: {}", kLibrary, ::dlerror());
    static WebKit w{};
    const std::pair<const char*, void**> symbols[] = {
        {"webkit_web_view_new", reinterpret_cast<void**>(&w.web_view_new)},
        {"webkit_web_view_load_uri", reinterpret_cast<void**>(&w.load_uri)},
        {"webkit_web_view_get_settings", reinterpret_cast<void**>(&w.get_settings)},
        {"webkit_settings_set_enable_developer_extras", reinterpret_cast<void**>(&w.set_developer_extras)},
    };
    for (const auto& [name, slot] : symbols) {
      *slot = ::dlsym(lib, name);
      if (*slot == nullptr) return failf("webview: {} has no {}", kLibrary, name);
    }
    return &w;
  }();
  return loaded;
}

gboolean quit_loop(gpointer) {
  if (gtk_main_level() > 0) gtk_main_quit();
  return G_SOURCE_REMOVE;
}

class GtkWebWindow final : public Window {
 public:
  GtkWebWindow(const WebKit* webkit, GtkWidget* window, GtkWidget* view)
      : webkit_(webkit), window_(window), view_(view), alive_(std::make_shared<std::atomic<bool>>(true)) {
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  }

  ~GtkWebWindow() override {
    alive_->store(false);
    if (window_ != nullptr) {
      g_signal_handlers_disconnect_by_data(window_, this);
      gtk_widget_destroy(window_);
    }
  }

  void SetTitle(std::string_view title) override {
    if (window_ != nullptr) gtk_window_set_title(GTK_WINDOW(window_), std::string(title).c_str());
  }

  void SetSize(int width, int height) override {
    if (window_ == nullptr) return;
    gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
    gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
    gtk_window_resize(GTK_WINDOW(window_), width, height);
  }

  void Navigate(std::string_view url) override {
    if (window_ != nullptr) webkit_->load_uri(view_, std::string(url).c_str());
  }

  void Run() override {
    if (window_ != nullptr) gtk_main();
  }

  void Terminate() override { g_idle_add(quit_loop, nullptr); }

  void Dispatch(std::function<void()> fn) override {
    struct Call {
      std::function<void()> fn;
      std::shared_ptr<std::atomic<bool>> alive;
    };
    g_idle_add_full(
        G_PRIORITY_HIGH_IDLE,
        [](gpointer data) -> gboolean {
          auto* call = static_cast<Call*>(data);
          if (call->alive->load()) call->fn();
          return G_SOURCE_REMOVE;
        },
        new Call{std::move(fn), alive_}, [](gpointer data) { delete static_cast<Call*>(data); });
  }

 private:
  // The user closed the window (or GTK destroyed it): the loop ends and the widgets are gone.
  static void on_destroy(GtkWidget*, gpointer self) {
    auto* w = static_cast<GtkWebWindow*>(self);
    w->window_ = nullptr;
    w->view_ = nullptr;
    quit_loop(nullptr);
  }

  const WebKit* webkit_;
  GtkWidget* window_;
  GtkWidget* view_;
  std::shared_ptr<std::atomic<bool>> alive_;  // false once destroyed; dispatched calls check it
};

}  // namespace

Result<std::unique_ptr<Window>> New(bool debug) {
  if (!gtk_init_check(nullptr, nullptr)) return failf("webview: GTK cannot start (no display?)");
  const WebKit* webkit = TRY(load_webkit());
  GtkWidget* view = webkit->web_view_new();
  if (view == nullptr) return failf("webview: the web view cannot be made");
  if (debug) webkit->set_developer_extras(webkit->get_settings(view), TRUE);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_grab_focus(view);
  gtk_widget_show_all(window);
  return std::make_unique<GtkWebWindow>(webkit, window, view);
}

}  // namespace tessarune::desktop::webview
