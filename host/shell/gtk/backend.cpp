// The WebKitGTK backend of the shell: the main loop, windows with their
// webview, the custom protocol of the embedded files, the page bridge
// (script messages with a reply), events into pages, automation for
// WebKitWebDriver and the webview's network proxy.
#include <zelvor/shell/builder.hpp>
#include <zelvor/shell/events.hpp>
#include <zelvor/shell/in_flight.hpp>
#include <zelvor/shell/paths.hpp>
#include <zelvor/shell/protocol.hpp>
#include <zelvor/shell/plugins.hpp>
#include <zelvor/shell/router.hpp>

#include "body_reader.hpp"
#include "launch_guard.hpp"
#include "main_loop.hpp"

#include <glib-unix.h>
#include <sys/random.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <iostream>
#include <chrono>
#include <functional>
#include <future>
#include <deque>
#include <map>

namespace zelvor::shell {

namespace {

// Answers one page call. Thread-safe; the reply itself is written on the
// main loop. A responder dropped without an answer rejects the call, so the
// page never waits forever.
class ReplyResponder final : public Responder {
 public:
  ReplyResponder(WebKitScriptMessageReply* reply, JSCContext* ctx)
      : reply_(webkit_script_message_reply_ref(reply)),
        ctx_(JSC_CONTEXT(g_object_ref(ctx))) {}
  ~ReplyResponder() override {
    if (!answered_.exchange(true)) send(false, Json("command was dropped without an answer").dump());
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* ctx = ctx_;
    post_to_main([reply, ctx] {
      ZELVOR_ON_MAIN_THREAD("the release of a page call's reply");
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    });
  }
  void ok(std::string json_text) override {
    if (!answered_.exchange(true)) send(true, std::move(json_text));
  }
  void fail(std::string json_text) override {
    if (!answered_.exchange(true)) send(false, std::move(json_text));
  }

 private:
  // Answers may hold secrets (records, keys): the texts this side holds are
  // wiped once WebKit has its own copy.
  void send(bool ok, std::string json_text) {
    WebKitScriptMessageReply* reply = webkit_script_message_reply_ref(reply_);
    JSCContext* ctx = JSC_CONTEXT(g_object_ref(ctx_));
    std::string text = encode_reply(ok, json_text);
    wipe_string(json_text);
    post_to_main([reply, ctx, text = std::move(text)]() mutable {
      ZELVOR_ON_MAIN_THREAD("the answer to a page call");
      JSCValue* v = jsc_value_new_string(ctx, text.c_str());
      wipe_string(text);
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    });
  }
  WebKitScriptMessageReply* reply_;
  JSCContext* ctx_;
  std::atomic<bool> answered_{false};
};

// Answers one call of the binary route by finishing its request: the
// first byte says what follows (router.hpp). Thread-safe like the reply
// responder; the body is wiped when WebKit lets go of it.
class SchemeResponder final : public Responder {
 public:
  explicit SchemeResponder(WebKitURISchemeRequest* req)
      : req_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(req))) {}
  ~SchemeResponder() override {
    if (!answered_.exchange(true)) send(kBinaryReplyFailed, Json("command was dropped without an answer").dump());
    WebKitURISchemeRequest* req = req_;
    post_to_main([req] {
      ZELVOR_ON_MAIN_THREAD("the release of a binary-route request");
      g_object_unref(req);
    });
  }
  void ok(std::string json_text) override {
    if (!answered_.exchange(true)) send(kBinaryReplyOk, json_text);
    wipe_string(json_text);
  }
  void fail(std::string json_text) override {
    if (!answered_.exchange(true)) send(kBinaryReplyFailed, json_text);
    wipe_string(json_text);
  }
  void ok_bytes(std::span<const std::uint8_t> bytes) override {
    if (!answered_.exchange(true)) send(kBinaryReplyBytes, bytes);
  }
  // The call's part of the bytes in flight, given back with the responder,
  // once the call has been answered and its payload is gone.
  void hold(InFlightBudget::Share share) { share_ = std::move(share); }

 private:
  struct Body {
    std::uint8_t* data;
    std::size_t size;
  };
  void send(char kind, std::string_view text) {
    send(kind, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  void send(char kind, std::span<const std::uint8_t> data) {
    auto* body = new Body{static_cast<std::uint8_t*>(g_malloc(data.size() + 1)), data.size() + 1};
    body->data[0] = static_cast<std::uint8_t>(kind);
    if (!data.empty()) std::memcpy(body->data + 1, data.data(), data.size());
    GBytes* bytes = g_bytes_new_with_free_func(body->data, body->size, +[](gpointer p) {
      auto* b = static_cast<Body*>(p);
      wipe_memory(b->data, b->size);
      g_free(b->data);
      delete b;
    }, body);
    WebKitURISchemeRequest* req = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(req_));
    post_to_main([req, bytes] {
      ZELVOR_ON_MAIN_THREAD("the answer to a binary-route call");
      GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
      WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, gint64(g_bytes_get_size(bytes)));
      webkit_uri_scheme_response_set_content_type(resp, "application/octet-stream");
      webkit_uri_scheme_request_finish_with_response(req, resp);
      g_object_unref(resp);
      g_object_unref(stream);
      g_bytes_unref(bytes);
      g_object_unref(req);
    });
  }
  WebKitURISchemeRequest* req_;
  std::atomic<bool> answered_{false};
  InFlightBudget::Share share_;
};

// A fresh random token in hex, or nothing when the system gives no random
// bytes.
std::optional<std::string> random_token() {
  std::uint8_t raw[32];
  if (getrandom(raw, sizeof raw, 0) != ssize_t(sizeof raw)) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : raw) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  wipe_memory(raw, sizeof raw);
  return out;
}

bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

class GtkApp;

// What a window shows once its page has stopped for good.
constexpr const char* kPageStoppedText = "Zelvor's page stopped working: it ended abnormally";
constexpr const char* kPageStoppedAdvice =
    "Your messages and keys are kept as they were last saved. Close this window and start Zelvor again.";
// The address it is shown under (served by nothing: the text is the host's).
constexpr const char* kStoppedPageUri = "zelvor://localhost/.zelvor/stopped";

// A page whose web process ends abnormally is loaded again, as at a start,
// at most this many times within this time; one more such end stops it.
constexpr std::size_t kPageRestarts = 3;
constexpr std::chrono::seconds kPageRestartWindow{60};
// The longest the program stays after its last window closed, sending what the page queued.
constexpr int kCloseWaitSeconds = 60;

struct WindowEntry {
  GtkApp* app = nullptr;
  std::string label;
  std::string page;  // the page of the embedded files it shows
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  // The bridge channel's token for the binary route, made anew when the
  // page is loaded again after its web process ended (that process took
  // the old one along).
  std::string channel_token;
  // When the page was loaded again after its web process ended abnormally.
  std::deque<std::chrono::steady_clock::time_point> restarts;
  // The page stopped for good (it kept ending): no bridge, no reloads.
  bool stopped = false;
  std::string stopped_html;  // what it shows then
};

std::string app_page_url(const std::string& page) {
  std::string base = std::string(config::kAppOrigin) + "/";
  return page == "index.html" ? base : base + page;
}

// A page of the program's own origin (the embedded files).
bool is_local_uri(const char* uri) {
  if (!uri) return false;
  std::string prefix = std::string(config::kAppOrigin) + "/";
  return std::string_view(uri).substr(0, prefix.size()) == prefix;
}

// The window belongs to the program's page: its frames navigate only within
// the program's origin, it opens no other window and downloads nothing. A
// link, a form, a script or a dropped address that leads elsewhere leaves
// the page as it is.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (is_local_uri(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        std::cerr << "Refused a navigation away from the program's page" << std::endl;
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* r = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      const char* uri = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(r));
      // A response the view cannot show would become a download.
      if (is_local_uri(uri) && webkit_response_policy_decision_is_mime_type_supported(r))
        webkit_policy_decision_use(decision);
      else
        webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
    default:
      webkit_policy_decision_ignore(decision);
      return TRUE;
  }
}

class GtkWindowQueries;

class GtkApp final : public App, public Application {
 public:
  GtkApp(BuilderParts parts, config::AppContext ctx)
      : ctx_(std::move(ctx)),
        parts_(std::move(parts)),
        paths_(ctx_.config.identifier),
        hub_(std::make_shared<EventHub>()),
        router_(
            [this](std::string_view key, std::string_view label, bool local) {
              return ctx_.check_plugin_command(key, label, local);
            },
            parts_.handler) {}

  ~GtkApp() override {
    if (web_context_) g_object_unref(web_context_);
  }

  Result<Unit> init();

  // AppHandle
  bool emit(const std::string& event, const Json& payload) override {
    if (!accepting_) return false;
    return post_to_main([this, event, payload] {
      ZELVOR_ON_MAIN_THREAD("an event into the pages");
      deliver(hub_->deliveries(event, payload));
    });
  }
  bool emit_kept(const std::string& event, const Json& payload) override {
    if (!accepting_) return false;
    return post_to_main([this, event, payload] {
      ZELVOR_ON_MAIN_THREAD("a kept event into the pages");
      deliver(hub_->keep(event, payload));
    });
  }
  const PathResolver& paths() const override { return paths_; }
  ManagedState& state() override { return *parts_.state; }

  // App
  Result<Unit> build_window(const WindowConfig& cfg) override;
  void register_plugin(std::shared_ptr<Plugin> plugin) override { router_.add_plugin(std::move(plugin)); }
  const config::AppContext& context() const override { return ctx_; }
  void exit() override { request_exit(); }
  Presented present_window(const std::string& label) override {
    // A program on its way out says so at once, without its loop (which may
    // be busy writing out what the program holds, or gone).
    if (closing_) return Presented::Closing;
    // Waits a moment for the loop's answer; a loop that is held up that long
    // would not bring the window up in time anyway.
    auto shown = std::make_shared<std::promise<Presented>>();
    auto answer = shown->get_future();
    if (!post_to_main([this, label, shown] {
          ZELVOR_ON_MAIN_THREAD("bringing the window to the front");
          auto it = windows_.find(label);
          // No window left: the program is ending.
          if (it == windows_.end() || exiting_) return shown->set_value(Presented::Closing);
          std::cout << "Bringing the window " << label << " to the front for a second start" << std::endl;
          cancel_hiding();
          gtk_widget_show(it->second->window);
          gtk_window_present(GTK_WINDOW(it->second->window));
          shown->set_value(Presented::Shown);
        }))
      return Presented::NotNow;
    if (answer.wait_for(std::chrono::milliseconds(1500)) != std::future_status::ready)
      return closing_ ? Presented::Closing : Presented::NotNow;
    try {
      return answer.get();
    } catch (const std::future_error&) {
      return Presented::Closing;  // the loop ended with the work unrun
    }
  }
  void show_notice(const std::string& title, const std::string& text) override;
  void wait_in_window(const std::string& title, const std::string& text, std::chrono::milliseconds every,
                      std::function<bool()> ready, std::function<Result<Unit>()> then) override;

  // Application
  Result<Unit> run(RunEventHandler on_event) override;

  const std::map<std::string, WindowEntry*>& windows() const { return windows_; }

 private:
  void deliver(const std::vector<EventDelivery>& list) {
    ZELVOR_ON_MAIN_THREAD("delivering events");
    for (const auto& d : list) {
      auto it = windows_.find(d.window_label);
      if (it == windows_.end()) continue;
      webkit_web_view_evaluate_javascript(it->second->view, d.script.c_str(), -1, nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    }
  }
  void request_exit() {
    ZELVOR_ON_MAIN_THREAD("the exit");
    if (notice_) gtk_dialog_response(GTK_DIALOG(notice_), GTK_RESPONSE_CLOSE);
    end_wait();
    if (exiting_) return;
    exiting_ = true;
    closing_ = true;
    if (hiding_timer_) g_source_remove(hiding_timer_);
    hiding_timer_ = 0;
    if (on_event_) on_event_(*this, RunEvent::ExitRequested);
    auto copy = windows_;
    for (auto& [label, w] : copy) gtk_widget_destroy(w->window);
    if (gtk_main_level() > 0) gtk_main_quit();
  }

  // The window of wait_in_window and what it waits for.
  struct Waiting {
    GtkWidget* window = nullptr;
    guint timer = 0;
    std::function<bool()> ready;
    std::function<Result<Unit>()> then;
  };
  void end_wait() {
    ZELVOR_ON_MAIN_THREAD("the end of the waiting window");
    if (!waiting_) return;
    std::unique_ptr<Waiting> w(waiting_);
    waiting_ = nullptr;
    if (w->timer) g_source_remove(w->timer);
    gtk_widget_destroy(w->window);
  }
  // Ends the loop with an error, as a failed setup hook does.
  void fail_run(std::string error) {
    ZELVOR_ON_MAIN_THREAD("a failed start");
    setup_error_ = std::move(error);
    exiting_ = true;
    closing_ = true;
    if (gtk_main_level() > 0) gtk_main_quit();
  }
  // Closes the last window at once and ends the program when its page has
  // sent what it queued (its `__ZELVOR_BEFORE_EXIT__` completed), or after
  // kCloseWaitSeconds; a window brought back meanwhile stops the wait.
  void close_when_sent(WindowEntry* w) {
    ZELVOR_ON_MAIN_THREAD("closing the last window");
    if (exiting_ || hiding_) return;
    hiding_ = true;
    gtk_widget_hide(w->window);
    std::cout << "[app] Window closed; sending what is queued before exit (at most " << kCloseWaitSeconds << " s)"
              << std::endl;
    hiding_timer_ = g_timeout_add_seconds(kCloseWaitSeconds, +[](gpointer self) -> gboolean {
      auto* app = static_cast<GtkApp*>(self);
      app->hiding_timer_ = 0;
      std::cout << "[app] Gave up waiting for queued messages; they are sent at the next start" << std::endl;
      app->request_exit();
      return G_SOURCE_REMOVE;
    }, this);
    static const char kBody[] =
        "const done = window.__ZELVOR_BEFORE_EXIT__;"
        "if (typeof done === 'function') await done();"
        "return true;";
    webkit_web_view_call_async_javascript_function(
        w->view, kBody, -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* res, gpointer self) {
          GError* error = nullptr;
          ZELVOR_ON_MAIN_THREAD("the page's answer that its queue was sent");
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &error);
          if (v) g_object_unref(v);
          if (error) g_error_free(error);
          auto* app = static_cast<GtkApp*>(self);
          if (!app->hiding_ || app->exiting_) return;
          std::cout << "[app] Queue sent; exiting" << std::endl;
          app->request_exit();
        },
        this);
  }
  void cancel_hiding() {
    ZELVOR_ON_MAIN_THREAD("bringing back a closed window");
    if (!hiding_) return;
    hiding_ = false;
    if (hiding_timer_) g_source_remove(hiding_timer_);
    hiding_timer_ = 0;
  }

  Result<Unit> install_page_scripts(WindowEntry* entry);
  void on_page_process_ended(WindowEntry* entry, WebKitWebProcessTerminationReason reason);
  static void on_scheme_request(WebKitURISchemeRequest* req, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer entry);
  void on_binary_call(WebKitURISchemeRequest* req);
  void route_page_call(WindowEntry* entry, PageMessage msg, std::shared_ptr<Responder> responder);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer self);

  config::AppContext ctx_;
  BuilderParts parts_;
  XdgPaths paths_;
  std::shared_ptr<EventHub> hub_;
  CommandRouter router_;
  WebKitWebContext* web_context_ = nullptr;
  std::map<std::string, WindowEntry*> windows_;
  RunEventHandler on_event_;
  std::optional<std::string> setup_error_;
  std::atomic<bool> accepting_{true};
  bool exiting_ = false;
  // The program has begun to end; read by the listener of second starts.
  std::atomic<bool> closing_{false};
  Waiting* waiting_ = nullptr;
  // The last window was closed: it is hidden while the page sends what it
  // has queued, and the program ends once the page says it is done.
  bool hiding_ = false;
  guint hiding_timer_ = 0;
  // The dialog of show_notice while it is open.
  GtkWidget* notice_ = nullptr;
  std::shared_ptr<GtkWindowQueries> queries_;
  // The bodies of binary-route calls held at once.
  InFlightBudget in_flight_{kBinaryBytesInFlight};
};

// What the window getters of the page read, from GTK.
class GtkWindowQueries final : public WindowQueries {
 public:
  explicit GtkWindowQueries(const GtkApp& app) : app_(app) {}
  std::vector<std::string> window_labels() const override {
    ZELVOR_ON_MAIN_THREAD("the window list");
    std::vector<std::string> out;
    for (auto& [label, w] : app_.windows()) out.push_back(label);
    return out;
  }
  std::optional<WindowSnapshot> window(std::string_view label) const override {
    ZELVOR_ON_MAIN_THREAD("a window's state");
    auto it = app_.windows().find(std::string(label));
    if (it == app_.windows().end()) return std::nullopt;
    GtkWindow* win = GTK_WINDOW(it->second->window);
    GtkWidget* view = GTK_WIDGET(it->second->view);
    int scale = gtk_widget_get_scale_factor(view);
    WindowSnapshot s;
    const char* title = gtk_window_get_title(win);
    s.title = title ? title : "";
    s.scale_factor = scale;
    GtkAllocation a;
    gtk_widget_get_allocation(view, &a);
    s.inner_size = {std::uint32_t(a.width * scale), std::uint32_t(a.height * scale)};
    int w = 0, h = 0, x = 0, y = 0;
    gtk_window_get_size(win, &w, &h);
    gtk_window_get_position(win, &x, &y);
    s.outer_size = {std::uint32_t(w * scale), std::uint32_t(h * scale)};
    s.outer_position = {x * scale, y * scale};
    s.inner_position = s.outer_position;
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(win));
    GdkWindowState st = gw ? gdk_window_get_state(gw) : GdkWindowState(0);
    s.decorated = gtk_window_get_decorated(win);
    s.resizable = gtk_window_get_resizable(win);
    s.closable = gtk_window_get_deletable(win);
    s.focused = gtk_window_is_active(win);
    s.visible = gtk_widget_get_visible(GTK_WIDGET(win));
    s.maximized = st & GDK_WINDOW_STATE_MAXIMIZED;
    s.minimized = st & GDK_WINDOW_STATE_ICONIFIED;
    s.fullscreen = st & GDK_WINDOW_STATE_FULLSCREEN;
    s.always_on_top = st & GDK_WINDOW_STATE_ABOVE;
    s.enabled = gtk_widget_get_sensitive(GTK_WIDGET(win));
    GtkSettings* settings = gtk_settings_get_default();
    gboolean dark = FALSE;
    if (settings) g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    s.theme = dark ? Theme::Dark : Theme::Light;
    if (gw) {
      GdkMonitor* m = gdk_display_get_monitor_at_window(gdk_window_get_display(gw), gw);
      if (m) s.current_monitor = to_monitor(m);
    }
    return s;
  }
  std::vector<Monitor> monitors() const override {
    ZELVOR_ON_MAIN_THREAD("the monitors");
    std::vector<Monitor> out;
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return out;
    for (int i = 0; i < gdk_display_get_n_monitors(d); ++i)
      out.push_back(to_monitor(gdk_display_get_monitor(d, i)));
    return out;
  }
  std::optional<Monitor> primary_monitor() const override {
    ZELVOR_ON_MAIN_THREAD("the primary monitor");
    GdkDisplay* d = gdk_display_get_default();
    GdkMonitor* m = d ? gdk_display_get_primary_monitor(d) : nullptr;
    if (!m && d && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
    if (!m) return std::nullopt;
    return to_monitor(m);
  }
  Result<CursorPosition> cursor_position() const override {
    ZELVOR_ON_MAIN_THREAD("the cursor position");
    GdkDisplay* d = gdk_display_get_default();
    GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
    GdkDevice* ptr = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!ptr) return Result<CursorPosition>::err("no pointer device");
    int x = 0, y = 0;
    gdk_device_get_position(ptr, nullptr, &x, &y);
    return Result<CursorPosition>::ok({double(x), double(y)});
  }

 private:
  static Monitor to_monitor(GdkMonitor* m) {
    Monitor out;
    int scale = gdk_monitor_get_scale_factor(m);
    GdkRectangle g, wa;
    gdk_monitor_get_geometry(m, &g);
    gdk_monitor_get_workarea(m, &wa);
    if (const char* model = gdk_monitor_get_model(m)) out.name = model;
    out.size = {std::uint32_t(g.width * scale), std::uint32_t(g.height * scale)};
    out.position = {g.x * scale, g.y * scale};
    out.scale_factor = scale;
    out.work_area_position = {wa.x * scale, wa.y * scale};
    out.work_area_size = {std::uint32_t(wa.width * scale), std::uint32_t(wa.height * scale)};
    return out;
  }
  const GtkApp& app_;
};

Result<Unit> GtkApp::init() {
  ZELVOR_ON_MAIN_THREAD("the web context's set-up");
  // One web context for the program, with its page storage under the
  // roaming data folder, so that several instances with separate folders
  // never share it.
  WebKitWebsiteDataManager* manager = nullptr;
  auto data = paths_.app_data_dir();
  auto local = paths_.app_local_data_dir();
  if (data && local) {
    std::string d = (*data.value / "webview").string();
    std::string c = (*local.value / "webview-cache").string();
    manager = webkit_website_data_manager_new("base-data-directory", d.c_str(),
                                              "base-cache-directory", c.c_str(), nullptr);
  } else {
    manager = webkit_website_data_manager_new_ephemeral();
  }
  web_context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(sec, config::kAppScheme.data());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, config::kAppScheme.data());
  webkit_web_context_register_uri_scheme(web_context_, config::kAppScheme.data(), on_scheme_request,
                                         this, nullptr);

  // Nothing is ever downloaded (a link with a download attribute, a
  // response the view cannot show).
  g_signal_connect(web_context_, "download-started", G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* d, gpointer) {
                     ZELVOR_ON_MAIN_THREAD("a download's start");
                     webkit_download_cancel(d);
                   }), nullptr);

  if (parts_.automation) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  const config::Icon& icon = ctx_.default_window_icon;
  if (icon.rgba && icon.width && icon.height) {
    GBytes* bytes = g_bytes_new_static(icon.rgba, icon.size());
    GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                              int(icon.height), int(icon.width * 4));
    gtk_window_set_default_icon(pb);
    g_object_unref(pb);
    g_bytes_unref(bytes);
  }

  router_.add_plugin(std::make_shared<EventPlugin>(
      hub_, [this](std::vector<EventDelivery> list) { deliver(list); }));
  queries_ = std::make_shared<GtkWindowQueries>(*this);
  AppInfo info;
  info.name = ctx_.package.name;
  info.version = ctx_.config.version;
  info.identifier = ctx_.config.identifier;
  router_.add_plugin(std::make_shared<AppPlugin>(info));
  router_.add_plugin(std::make_shared<PathPlugin>());
  router_.add_plugin(std::make_shared<WindowPlugin>(queries_));
  if (ctx_.authority) {
    router_.add_plugin(std::make_shared<OpenerPlugin>(
        ctx_.authority, [](const std::string& url) -> std::optional<std::string> {
          GError* err = nullptr;
          if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) return std::nullopt;
          std::string text = err ? err->message : "could not open the URL";
          if (err) g_error_free(err);
          return text;
        }));
  }
  for (auto& p : parts_.plugins) router_.add_plugin(p);
  return Result<Unit>::ok({});
}

void GtkApp::on_scheme_request(WebKitURISchemeRequest* req, gpointer self_p) {
  ZELVOR_ON_MAIN_THREAD("a request of the program's scheme");
  auto* self = static_cast<GtkApp*>(self_p);
  const char* path = webkit_uri_scheme_request_get_path(req);
  if (path && std::string_view(path) == config::kBinaryCallPath) {
    self->on_binary_call(req);
    return;
  }
  ProtocolResponse r;
  try {
    r = serve_embedded(self->ctx_.assets, self->ctx_.config.security.csp, path ? path : "/",
                       self->ctx_.config.security.allow_csp_modification);
  } catch (const std::exception& e) {
    GError* err = g_error_new_literal(g_quark_from_static_string("zelvor-protocol"), 1, e.what());
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  gsize len = r.body.size();
  GBytes* bytes = g_bytes_new(r.body.data(), len);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, gint64(len));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(resp, guint(r.status), nullptr);
  webkit_uri_scheme_response_set_content_type(resp, r.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", r.content_type.c_str());
  if (r.content_security_policy)
    soup_message_headers_append(headers, "Content-Security-Policy",
                                r.content_security_policy->c_str());
  webkit_uri_scheme_response_set_http_headers(resp, headers);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
}

gboolean GtkApp::on_message(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer entry_p) {
  ZELVOR_ON_MAIN_THREAD("a page call");
  auto* entry = static_cast<WindowEntry*>(entry_p);
  GtkApp* self = entry->app;
  auto responder = std::make_shared<ReplyResponder>(reply, jsc_value_get_context(value));
  if (!jsc_value_is_string(value)) {
    responder->fail(Json("malformed IPC message").dump());
    return TRUE;
  }
  // The text may hold secrets (the database key, vault records): the copy
  // made here is wiped before it is freed. (The page's string and WebKit's
  // own copies on the way are WebKit's, out of reach.)
  char* text = jsc_value_to_string(value);
  auto msg = text ? read_and_wipe_page_message(text, std::strlen(text))
                  : Result<PageMessage>::err("malformed IPC message");
  g_free(text);
  if (!msg) {
    responder->fail(Json(msg.error).dump());
    return TRUE;
  }
  self->route_page_call(entry, std::move(*msg.value), responder);
  return TRUE;
}

// A call of the binary route. Only the bridge channel knows the token of
// this run (its script world is given to the program's own pages alone),
// so a request without it, from the page's own world or from anywhere
// else, reaches no command.
void GtkApp::on_binary_call(WebKitURISchemeRequest* req) {
  ZELVOR_ON_MAIN_THREAD("a binary-route call");
  auto refuse = [req](const char* why) {
    std::cerr << "Refused a host call on the binary route: " << why << std::endl;
    GError* err = g_error_new_literal(g_quark_from_static_string("zelvor-protocol"), 403, "forbidden");
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
  };
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(req);
  WindowEntry* entry = nullptr;
  for (auto& [label, w] : windows_)
    if (w->view == view) entry = w;
  if (!entry) return refuse("no window of the program");
  const char* method = webkit_uri_scheme_request_get_http_method(req);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(req);
  const char* token = headers ? soup_message_headers_get_one(headers, config::kChannelTokenHeader) : nullptr;
  if (!token || entry->channel_token.empty() || !same_text(token, entry->channel_token))
    return refuse("without the bridge channel's token");
  if (!method || std::string_view(method) != "POST") return refuse("not a POST");
  // Only now is the body looked at: WebKit cannot hand out the body of a
  // request whose data is a blob reference (it fails hard), and the channel
  // never sends one.
  auto responder = std::make_shared<SchemeResponder>(req);
  // A length announced beyond what can be taken is refused before a byte is
  // read; the reading itself checks again.
  InFlightBudget::Share share = in_flight_.share();
  if (const char* length = headers ? soup_message_headers_get_one(headers, "Content-Length") : nullptr) {
    char* end = nullptr;
    errno = 0;
    unsigned long long n = std::strtoull(length, &end, 10);
    if (end != length && *end == '\0' && errno == 0) {
      if (n > kMaxBinaryCallBytes) return responder->fail(Json(binary_call_too_large_text()).dump());
      if (!share.grow(std::size_t(n))) return responder->fail(Json(binary_call_busy_text()).dump());
    }
  }
  GInputStream* in = webkit_uri_scheme_request_get_http_body(req);
  if (!in) {
    responder->fail(Json("malformed IPC message").dump());
    return;
  }
  std::string label = entry->label;
  read_body(in, kMaxBinaryCallBytes, std::move(share), [this, label, responder](BodyRead read) {
    ZELVOR_ON_MAIN_THREAD("a binary-route call's body");
    if (!read.body) {
      if (read.refusal == BodyRefusal::TooLarge)
        responder->fail(Json(binary_call_too_large_text()).dump());
      else if (read.refusal == BodyRefusal::Busy)
        responder->fail(Json(binary_call_busy_text()).dump());
      else
        responder->fail(Json("malformed IPC message").dump());
      return;
    }
    Bytes& body = *read.body;
    responder->hold(std::move(read.share));
    auto msg = parse_binary_call(body);
    wipe_memory(body.data(), body.size());
    Bytes().swap(body);
    if (!msg) {
      responder->fail(Json(msg.error).dump());
      return;
    }
    // The window may have closed while its body was read.
    auto it = windows_.find(label);
    if (it == windows_.end()) {
      responder->fail(Json("the window is gone").dump());
      return;
    }
    route_page_call(it->second, std::move(*msg.value), responder);
  });
  g_object_unref(in);
}

void GtkApp::route_page_call(WindowEntry* entry, PageMessage msg, std::shared_ptr<Responder> responder) {
  ZELVOR_ON_MAIN_THREAD("routing a page call");
  // Only the program's own pages hold the bridge channel, the one script
  // that reaches the host (its script world is given to them alone), so
  // the message comes from one of them. The view's address is checked as
  // well, as a second line.
  bool local = is_local_uri(webkit_web_view_get_uri(entry->view));
  if (!local && msg.cmd.rfind("plugin:", 0) != 0) {
    // Host commands serve the application's own pages only.
    responder->fail(Json("Command " + msg.cmd + " not allowed from a remote page").dump());
    return;
  }
  Invocation inv;
  inv.cmd = std::move(msg.cmd);
  inv.payload = std::move(msg.payload);
  inv.window_label = entry->label;
  inv.local_page = local;
  inv.app = this;
  inv.responder = responder;
  try {
    router_.route(std::move(inv));
  } catch (const std::exception& e) {
    responder->fail(Json(std::string(e.what())).dump());
  }
}

void GtkApp::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self_p) {
  ZELVOR_ON_MAIN_THREAD("an automation session's start");
  auto* self = static_cast<GtkApp*>(self_p);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, self->ctx_.package.name.c_str());
  const auto& v = self->ctx_.package.version;
  webkit_application_info_set_version(info, guint64(v.major), guint64(v.minor), guint64(v.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), self);
}

WebKitWebView* GtkApp::on_create_web_view(WebKitAutomationSession*, gpointer self_p) {
  ZELVOR_ON_MAIN_THREAD("the automation session's view");
  auto* self = static_cast<GtkApp*>(self_p);
  auto it = self->windows_.find("main");
  if (it == self->windows_.end()) it = self->windows_.begin();
  return it == self->windows_.end() ? nullptr : it->second->view;
}

// Every script goes into the program's own pages only. The bridge channel
// runs in a script world of its own, the only world with the host's
// message handler: WebKit gives a document its scripts by the document's
// own address when it starts, so a page of another origin, or a document
// that is being replaced, never holds a line to the host. The channel's
// token is new each time: a web process that ended took its token along.
Result<Unit> GtkApp::install_page_scripts(WindowEntry* entry) {
  ZELVOR_ON_MAIN_THREAD("the page's scripts");
  auto token = random_token();
  if (!token) return Result<Unit>::err("no random bytes for the page bridge");
  webkit_user_content_manager_remove_all_scripts(entry->ucm);
  wipe_string(entry->channel_token);
  entry->channel_token = std::move(*token);
  const std::string own_pages = std::string(config::kAppOrigin) + "/*";
  const gchar* allow[] = {own_pages.c_str(), nullptr};
  {
    std::string src(config::bridge_channel_script());
    if (auto at = src.find(config::kChannelTokenSlot); at != std::string::npos)
      src.replace(at, config::kChannelTokenSlot.size(), entry->channel_token);
    WebKitUserScript* us = webkit_user_script_new_for_world(
        src.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        config::kBridgeScriptWorld, allow, nullptr);
    webkit_user_content_manager_add_script(entry->ucm, us);
    webkit_user_script_unref(us);
    wipe_string(src);
  }
  for (auto script : ctx_.global_api_scripts) {
    std::string src(script);
    WebKitUserScript* us = webkit_user_script_new(src.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                  allow, nullptr);
    webkit_user_content_manager_add_script(entry->ucm, us);
    webkit_user_script_unref(us);
  }
  return Result<Unit>::ok({});
}

// The page's web process ended. One that crashed or went past its memory
// limit takes the page with it and leaves the window blank; the page is
// loaded again as at a start (its state lived in that process: it unlocks
// again), with a fresh bridge. A page that keeps ending is not loaded again
// and again: past the bound the window says why it stopped.
void GtkApp::on_page_process_ended(WindowEntry* entry, WebKitWebProcessTerminationReason reason) {
  ZELVOR_ON_MAIN_THREAD("the end of a web process");
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "went past its memory limit"
                                                                         : "was ended by the program";
  std::cerr << "webview process ended (" << why << ")" << std::endl;
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || exiting_) return;
  // The host's text again, never the page.
  if (entry->stopped) return webkit_web_view_load_alternate_html(entry->view, entry->stopped_html.c_str(),
                                                                 kStoppedPageUri, nullptr);
  // The listeners and kept outcomes of the old page go with it.
  hub_->clear_window(entry->label);
  const auto now = std::chrono::steady_clock::now();
  while (!entry->restarts.empty() && now - entry->restarts.front() >= kPageRestartWindow)
    entry->restarts.pop_front();
  if (entry->restarts.size() < kPageRestarts) {
    if (install_page_scripts(entry)) {
      entry->restarts.push_back(now);
      std::cerr << "Loading the page of window " << entry->label << " again (" << entry->restarts.size()
                << " of " << kPageRestarts << " times within " << kPageRestartWindow.count() << " s)"
                << std::endl;
      webkit_web_view_load_uri(entry->view, app_page_url(entry->page).c_str());
      return;
    }
  }
  // Stopped: the window shows the host's own text, which holds no script
  // and has no line to the host.
  entry->stopped = true;
  webkit_user_content_manager_remove_all_scripts(entry->ucm);
  webkit_user_content_manager_unregister_script_message_handler_in_world(entry->ucm, "zelvor",
                                                                    config::kBridgeScriptWorld);
  wipe_string(entry->channel_token);
  entry->channel_token.clear();
  std::cerr << "The page of window " << entry->label << " keeps ending; it is not loaded again" << std::endl;
  const std::string text = std::string(kPageStoppedText) + " (" + std::to_string(entry->restarts.size() + 1) +
                           " times within " + std::to_string(kPageRestartWindow.count()) +
                           " seconds; the last time it " + why + ").";
  entry->stopped_html =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><meta http-equiv=\"Content-Security-Policy\" "
      "content=\"default-src 'none'\"><title>Zelvor</title></head><body><p id=\"stopped\">" + text +
      "</p><p>" + std::string(kPageStoppedAdvice) + "</p></body></html>";
  webkit_web_view_load_alternate_html(entry->view, entry->stopped_html.c_str(), kStoppedPageUri, nullptr);
}

Result<Unit> GtkApp::build_window(const WindowConfig& cfg) {
  ZELVOR_ON_MAIN_THREAD("building a window");
  if (cfg.label.empty()) return Result<Unit>::err("a window needs a label");
  if (windows_.count(cfg.label)) return Result<Unit>::err("a window labelled `" + cfg.label + "` already exists");

  // The proxy goes on before anything of the page is loaded; without the
  // proxy asked for, the page is not loaded at all.
  bool proxy_ok = true;
  if (cfg.proxy_url) {
    config::UrlParse parsed = config::parse_url(*cfg.proxy_url);
    static constexpr std::string_view kProxySchemes[] = {"socks5", "socks4", "socks4a", "socks", "http", "https"};
    bool known = false;
    if (parsed.url)
      for (auto s : kProxySchemes) known |= parsed.url->scheme == s;
    if (!known) {
      proxy_ok = false;
      std::cerr << "Refusing to load the page of window " << cfg.label
                << ": its proxy " << *cfg.proxy_url << " cannot be applied" << std::endl;
    } else {
      WebKitNetworkProxySettings* ps = webkit_network_proxy_settings_new(cfg.proxy_url->c_str(), nullptr);
      webkit_website_data_manager_set_network_proxy_settings(
          webkit_web_context_get_website_data_manager(web_context_), WEBKIT_NETWORK_PROXY_MODE_CUSTOM, ps);
      webkit_network_proxy_settings_free(ps);
    }
  } else if (cfg.require_proxy) {
    proxy_ok = false;
    std::cerr << "Refusing to load the page of window " << cfg.label << " without its proxy"
              << std::endl;
  }

  auto* entry = new WindowEntry{this, cfg.label, cfg.page};
  entry->ucm = webkit_user_content_manager_new();
  if (auto r = install_page_scripts(entry); !r) {
    g_object_unref(entry->ucm);
    delete entry;
    return r;
  }
  g_signal_connect(entry->ucm, "script-message-with-reply-received::zelvor", G_CALLBACK(on_message), entry);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(entry->ucm, "zelvor",
                                                                              config::kBridgeScriptWorld)) {
    g_object_unref(entry->ucm);
    delete entry;
    return Result<Unit>::err("could not register the page bridge");
  }
  entry->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                             "user-content-manager", entry->ucm,
                                             "is-controlled-by-automation", parts_.automation ? TRUE : FALSE,
                                             nullptr));
  g_signal_connect(entry->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(entry->view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }), nullptr);
  WebKitSettings* settings = webkit_web_view_get_settings(entry->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // A clicked link opens a connection to its server before the navigation
  // is even decided; the page's links lead nowhere, so they connect nowhere.
  {
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
      WebKitFeature* f = webkit_feature_list_get(features, i);
      if (std::string_view(webkit_feature_get_identifier(f)) == "LinkPreconnect")
        webkit_settings_set_feature_enabled(settings, f, FALSE);
    }
    webkit_feature_list_unref(features);
  }
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);

  entry->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(entry->window), cfg.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(entry->window), int(cfg.width), int(cfg.height));
  if (cfg.min_size) {
    gtk_widget_set_size_request(GTK_WIDGET(entry->view), int(cfg.min_size->first), int(cfg.min_size->second));
    GdkGeometry g{};
    g.min_width = int(cfg.min_size->first);
    g.min_height = int(cfg.min_size->second);
    gtk_window_set_geometry_hints(GTK_WINDOW(entry->window), nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  gtk_container_add(GTK_CONTAINER(entry->window), GTK_WIDGET(entry->view));

  // The page closes itself (window.close, or the driver closes it).
  g_signal_connect(entry->view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer e) {
                     ZELVOR_ON_MAIN_THREAD("the page closing its window");
                     auto* w = static_cast<WindowEntry*>(e);
                     if (w->app->windows_.size() == 1) {
                       w->app->close_when_sent(w);
                       return;
                     }
                     gtk_widget_destroy(w->window);
                   }), entry);
  // A new page starts with no listeners.
  g_signal_connect(entry->view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer e) {
                     ZELVOR_ON_MAIN_THREAD("a page's load");
                     auto* w = static_cast<WindowEntry*>(e);
                     if (ev == WEBKIT_LOAD_COMMITTED) w->app->hub_->clear_window(w->label);
                   }), entry);
  g_signal_connect(entry->view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer e) {
                     auto* w = static_cast<WindowEntry*>(e);
                     w->app->on_page_process_ended(w, reason);
                   }), entry);
  g_signal_connect(entry->window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer e) -> gboolean {
                     auto* w = static_cast<WindowEntry*>(e);
                     if (w->app->windows_.size() == 1) {
                       w->app->close_when_sent(w);
                       return TRUE;
                     }
                     return FALSE;
                   }), entry);
  g_signal_connect(entry->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer e) {
                     ZELVOR_ON_MAIN_THREAD("a window's destruction");
                     auto* w = static_cast<WindowEntry*>(e);
                     GtkApp* app = w->app;
                     app->hub_->clear_window(w->label);
                     app->windows_.erase(w->label);
                     g_object_unref(w->ucm);
                     delete w;
                     if (app->windows_.empty()) app->request_exit();
                   }), entry);

  windows_[cfg.label] = entry;
  gtk_widget_show_all(entry->window);
  if (proxy_ok) webkit_web_view_load_uri(entry->view, app_page_url(cfg.page).c_str());
  return Result<Unit>::ok({});
}

void GtkApp::show_notice(const std::string& title, const std::string& text) {
  ZELVOR_ON_MAIN_THREAD("a notice");
  if (exiting_) return;
  GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_CLOSE, "%s",
                                        text.c_str());
  gtk_window_set_title(GTK_WINDOW(d), title.c_str());
  gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER);
  notice_ = d;
  gtk_dialog_run(GTK_DIALOG(d));
  notice_ = nullptr;
  gtk_widget_destroy(d);
}

void GtkApp::wait_in_window(const std::string& title, const std::string& text, std::chrono::milliseconds every,
                            std::function<bool()> ready, std::function<Result<Unit>()> then) {
  ZELVOR_ON_MAIN_THREAD("the waiting window");
  if (exiting_) return;
  end_wait();
  auto* w = new Waiting{nullptr, 0, std::move(ready), std::move(then)};
  waiting_ = w;
  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w->window), title.c_str());
  gtk_window_set_position(GTK_WINDOW(w->window), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(w->window), FALSE);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 16);
  gtk_container_set_border_width(GTK_CONTAINER(box), 24);
  GtkWidget* spinner = gtk_spinner_new();
  gtk_spinner_start(GTK_SPINNER(spinner));
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 48);
  gtk_box_pack_start(GTK_BOX(box), spinner, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(w->window), box);
  // Closing it gives up the wait, and the program ends.
  g_signal_connect(w->window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<GtkApp*>(self)->request_exit();
                     return TRUE;
                   }), this);
  gtk_widget_show_all(w->window);
  w->timer = g_timeout_add(guint(std::max<std::int64_t>(every.count(), 1)), +[](gpointer self_p) -> gboolean {
    ZELVOR_ON_MAIN_THREAD("the waiting window's timer");
    auto* self = static_cast<GtkApp*>(self_p);
    Waiting* w = self->waiting_;
    if (!w || !w->ready()) return G_SOURCE_CONTINUE;
    auto then = std::move(w->then);
    // The timer ends with this call: it is not removed twice.
    w->timer = 0;
    self->waiting_ = nullptr;
    gtk_widget_destroy(w->window);
    delete w;
    Result<Unit> r = Result<Unit>::err("the wait failed");
    try {
      r = then();
    } catch (const std::exception& e) {
      r = Result<Unit>::err(e.what());
    }
    if (!r) self->fail_run(r.error);
    return G_SOURCE_REMOVE;
  }, this);
}

Result<Unit> GtkApp::run(RunEventHandler on_event) {
  ZELVOR_ON_MAIN_THREAD("the window's loop");
  on_event_ = std::move(on_event);
  auto quit_on_signal = +[](gpointer self) -> gboolean {
    static_cast<GtkApp*>(self)->request_exit();
    return G_SOURCE_CONTINUE;
  };
  guint sig_ids[] = {g_unix_signal_add(SIGINT, quit_on_signal, this),
                     g_unix_signal_add(SIGTERM, quit_on_signal, this),
                     g_unix_signal_add(SIGHUP, quit_on_signal, this)};
  g_idle_add_full(G_PRIORITY_HIGH, +[](gpointer self_p) -> gboolean {
    auto* self = static_cast<GtkApp*>(self_p);
    if (self->parts_.setup) {
      Result<Unit> r = Result<Unit>::err("setup failed");
      try {
        r = self->parts_.setup(*self);
      } catch (const std::exception& e) {
        r = Result<Unit>::err(e.what());
      }
      if (!r) {
        self->fail_run(r.error);
        return G_SOURCE_REMOVE;
      }
    }
    if (self->on_event_) self->on_event_(*self, RunEvent::Ready);
    return G_SOURCE_REMOVE;
  }, this, nullptr);
  gtk_main();
  for (guint id : sig_ids) g_source_remove(id);
  accepting_ = false;
  if (setup_error_) return Result<Unit>::err(*setup_error_);
  if (on_event_) on_event_(*this, RunEvent::Exit);
  // Answers queued by workers after the loop ended are run here, so that
  // no responder waits on a loop that is gone.
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  return Result<Unit>::ok({});
}

}  // namespace

Result<std::unique_ptr<Application>> Builder::build(config::AppContext ctx) && {
  using R = Result<std::unique_ptr<Application>>;
  if (!gtk_init_check(nullptr, nullptr)) return R::err("cannot open the display: GTK could not be initialised");
  mark_main_thread();
  if (!launch_guard_linked()) return R::err("the web process launch guard is missing");
  auto app = std::make_unique<GtkApp>(std::move(parts_), std::move(ctx));
  auto r = app->init();
  if (!r) return R::err(r.error);
  return R::ok(std::unique_ptr<Application>(std::move(app)));
}

}  // namespace zelvor::shell
