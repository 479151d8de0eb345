#include "desktop/webview/webview.h"

#include <dlfcn.h>
#include <gtk/gtk.h>

#include <signal.h>

#include <atomic>
#include <cctype>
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
  // What a navigation decision is about.
  void* (*decision_action)(void* decision);
  void* (*action_request)(void* action);
  int (*action_type)(void* action);
  gboolean (*action_is_user_gesture)(void* action);
  const char* (*request_uri)(void* request);
  void (*decision_ignore)(void* decision);
};

// WebKitPolicyDecisionType and WebKitNavigationType, as the library numbers them.
constexpr int kNavigationAction = 0;
constexpr int kLinkClicked = 0, kFormSubmitted = 1;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "scheme://host:port" of a URL, lower-cased; "" for one without an authority (about:, data:).
std::string origin_of(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return "";
  return lower(url.substr(0, url.find_first_of("/?#", scheme_end + 3)));
}

// What only the page itself can show: a blank page, data, blobs and scripts.
bool page_local(std::string_view url) {
  const std::string u = lower(url.substr(0, 16));
  for (std::string_view scheme : {"about:", "data:", "blob:", "javascript:"}) {
    if (u.starts_with(scheme)) return true;
  }
  return false;
}

// JavaScriptCore suspends its threads with SIGUSR1 unless told otherwise, and takes the signal's
// handler over: SIGUSR1 is the window's wake-up, so the engine of this process gets SIGPWR
// instead, before it first starts. Asked through the library's call rather than through
// JSC_SIGNAL_FOR_GC, which every process of the engine (the web and network processes too) would
// read and report as an unknown option. A library without that call reads only the variable.
void give_the_engine_sigpwr(void* lib) {
  if (auto configure = reinterpret_cast<bool (*)(int)>(::dlsym(lib, "JSConfigureSignalForGC"))) {
    (void)configure(SIGPWR);
    return;
  }
  ::setenv("JSC_SIGNAL_FOR_GC", std::to_string(SIGPWR).c_str(), 0);
}

// Loads the library once per process; it is never unloaded.
Result<const WebKit*> load_webkit() {
  static const Result<const WebKit*> loaded = []() -> Result<const WebKit*> {
    void* lib = ::dlopen(kLibrary, RTLD_NOW | RTLD_GLOBAL);
    if (lib == nullptr) return failf("webview: load {}: {}", kLibrary, ::dlerror());
    give_the_engine_sigpwr(lib);
    static WebKit w{};
    const std::pair<const char*, void**> symbols[] = {
        {"webkit_web_view_new", reinterpret_cast<void**>(&w.web_view_new)},
        {"webkit_web_view_load_uri", reinterpret_cast<void**>(&w.load_uri)},
        {"webkit_web_view_get_settings", reinterpret_cast<void**>(&w.get_settings)},
        {"webkit_settings_set_enable_developer_extras", reinterpret_cast<void**>(&w.set_developer_extras)},
        {"webkit_navigation_policy_decision_get_navigation_action",
         reinterpret_cast<void**>(&w.decision_action)},
        {"webkit_navigation_action_get_request", reinterpret_cast<void**>(&w.action_request)},
        {"webkit_navigation_action_get_navigation_type", reinterpret_cast<void**>(&w.action_type)},
        {"webkit_navigation_action_is_user_gesture", reinterpret_cast<void**>(&w.action_is_user_gesture)},
        {"webkit_uri_request_get_uri", reinterpret_cast<void**>(&w.request_uri)},
        {"webkit_policy_decision_ignore", reinterpret_cast<void**>(&w.decision_ignore)},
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
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  }

  ~GtkWebWindow() override {
    alive_->store(false);
    if (window_ != nullptr) {
      g_signal_handlers_disconnect_by_data(view_, this);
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
    origin_ = origin_of(url);
    if (window_ != nullptr) webkit_->load_uri(view_, std::string(url).c_str());
  }

  void SetOpener(std::function<void(const std::string& url)> open) override { opener_ = std::move(open); }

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

  // A link or form that leads away from the origin of the last address navigated to goes to the
  // opener instead. Only what the user follows: a frame of the page that loads from elsewhere
  // stays in it.
  static gboolean on_decide_policy(GtkWidget*, void* decision, int type, gpointer self) {
    auto* w = static_cast<GtkWebWindow*>(self);
    if (type != kNavigationAction) return FALSE;
    void* action = w->webkit_->decision_action(decision);
    const std::string url = w->target_of(action);
    if (url.empty() || page_local(url) || origin_of(url) == w->origin_) return FALSE;
    const int how = w->webkit_->action_type(action);
    if (how != kLinkClicked && how != kFormSubmitted && !w->webkit_->action_is_user_gesture(action))
      return FALSE;
    w->webkit_->decision_ignore(decision);
    w->open_elsewhere(url);
    return TRUE;
  }

  // A new window the page asks for (target=_blank, window.open) is never made: its address goes to
  // the opener.
  static GtkWidget* on_create(GtkWidget*, void* action, gpointer self) {
    auto* w = static_cast<GtkWebWindow*>(self);
    const std::string url = w->target_of(action);
    if (!url.empty() && !page_local(url)) w->open_elsewhere(url);
    return nullptr;
  }

  std::string target_of(void* action) const {
    const char* uri = action != nullptr ? webkit_->request_uri(webkit_->action_request(action)) : nullptr;
    return uri != nullptr ? uri : "";
  }

  void open_elsewhere(const std::string& url) const {
    if (opener_) opener_(url);
  }

  const WebKit* webkit_;
  GtkWidget* window_;
  GtkWidget* view_;
  std::string origin_;                              // of the last address navigated to
  std::function<void(const std::string&)> opener_;  // where the rest goes
  std::shared_ptr<std::atomic<bool>> alive_;        // false once destroyed; dispatched calls check it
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
