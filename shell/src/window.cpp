#include "kestrova_shell/window.hpp"

#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>
#include <gtk-layer-shell/gtk-layer-shell.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "kestrova_app/config/permissions.hpp"
#include "kestrova_app/config/url.hpp"
#include "kestrova_app/run/events.hpp"
#include "kestrova_app/tray/panel.hpp"
#include "kestrova_core/log.hpp"
#include "kestrova_core/panic.hpp"
#include "kestrova_shell/memory.hpp"
#include "kestrova_shell/placement.hpp"

namespace kestrova_shell {
namespace {

using kestrova_app::config::kMainLabel;
using kestrova_core::json::Value;
namespace commands = kestrova_app::commands;

constexpr std::string_view kTarget = "kestrova_app::shell";
constexpr const char* kHandlerName = "kestrova";
// The event that carries the agent view.
constexpr std::string_view kViewEvent = "agent";
// The corner radius of the panel's card, in points (the page draws it).
constexpr double kCornerRadius = 12.0;
// Without a compositor the window's shape cuts the corners this much rounder than the card, so
// that every pixel it keeps is one the card covers whole: the card's smoothed edge lies outside.
constexpr double kShapeExtraRadius = 2.0;
// The script that starts the panel's web process before the page is loaded.
constexpr const char* kNothing = "void 0;";
// Set before any page script runs; the page runs in preview mode without it.
constexpr const char* kMarkerScript = "window.__KESTROVA_SHELL__ = true;";
// WebKit's switch that stops its UI process from watching the computer's free memory.
constexpr const char* kSystemMemoryWatchVariable = "WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR";
// JavaScriptCore's switch for its optimising compilers (DFG, and FTL above it), read by every
// web process from its environment.
constexpr const char* kOptimisingCompilersVariable = "JSC_useDFGJIT";
// How often the page's web process measures its own memory use against WebKit's limits. Each
// measurement walks the process's whole memory map (/proc/self/smaps), about 15 ms of processor
// time for a web process of this size; WebKit's default of every 30 s was most of what the
// hidden panel cost. The panel's one small page grows slowly, and the limits stay WebKit's.
constexpr double kMemoryCheckSeconds = 120;

// Once the main loop has nothing else to do, the allocator's free pages go back to the system.
void give_back_when_idle() {
  g_idle_add_full(
      G_PRIORITY_LOW,
      [](gpointer) -> gboolean {
        give_back_free_memory();
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
}

// Work queued to the main loop; `g_idle_add` keeps the order of equal priorities.
gboolean run_posted(gpointer data) {
  std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(data));
  kestrova_core::guard_thread(*work);
  return G_SOURCE_REMOVE;
}

// The page's answer channel: answers once, from any thread; an answer never given becomes
// the failed-task text when the responder goes away.
class PageResponder final : public commands::Responder {
 public:
  PageResponder(PanelWindow* window, std::uint64_t page, std::int64_t id, std::string command)
      : window_(window), page_(page), id_(id), command_(std::move(command)) {}
  ~PageResponder() override {
    if (!answered_) window_->answer(page_, id_, false, Value(commands::failed_task_text(command_)));
  }
  void resolve(Value value) override { send(true, std::move(value)); }
  void reject(Value error) override { send(false, std::move(error)); }

 private:
  void send(bool ok, Value value) {
    if (answered_) return;
    answered_ = true;
    window_->answer(page_, id_, ok, value, ok && commands::answers_view(command_));
  }

  PanelWindow* window_;
  std::uint64_t page_;
  std::int64_t id_;
  std::string command_;
  bool answered_ = false;
};

// The page's receiver, called with one message's JSON text as its argument `message`. The
// text reaches the page as a string value, never as code; and the body never changes, so the
// page compiles it once, not once per message.
constexpr const char* kReceiveBody = "window.__KESTROVA_RECEIVE__ && window.__KESTROVA_RECEIVE__(message);";

// Marks the page's root element so that the page draws its rounded card on the transparent
// window; as early as the document has a root element, before anything is drawn.
constexpr const char* kCornersScript = R"((() => {
  const mark = () => document.documentElement.setAttribute("data-corners", "rounded");
  if (document.documentElement) return mark();
  new MutationObserver((_, observer) => {
    if (!document.documentElement) return;
    mark();
    observer.disconnect();
  }).observe(document, { childList: true });
})();)";
// The window paints nothing of its own: where the page is transparent, what is behind shows.
constexpr const char* kTransparentWindowCss = "window { background-color: transparent; }";

// The context menu items the panel keeps: editing and the clipboard. Going back, reloading,
// links and media have no place in the panel.
bool kept_in_menu(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
      return true;
    default:
      return false;
  }
}

// A monitor's rectangle (logical) in physical pixels.
kestrova_app::run::Area physical_area(const GdkRectangle& r, double scale) {
  return {r.x * scale, r.y * scale, r.width * scale, r.height * scale};
}

// Leaves the kept items, with a separator only between two groups of them.
void keep_editing_items(WebKitContextMenu* menu) {
  std::vector<WebKitContextMenuItem*> dropped;
  bool after_item = false;
  WebKitContextMenuItem* pending_separator = nullptr;
  for (GList* at = webkit_context_menu_get_items(menu); at; at = at->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(at->data);
    if (webkit_context_menu_item_is_separator(item)) {
      if (!after_item || pending_separator) dropped.push_back(item);
      else pending_separator = item;
    } else if (kept_in_menu(webkit_context_menu_item_get_stock_action(item))) {
      after_item = true;
      pending_separator = nullptr;
    } else {
      dropped.push_back(item);
    }
  }
  if (pending_separator) dropped.push_back(pending_separator);
  for (WebKitContextMenuItem* item : dropped) webkit_context_menu_remove(menu, item);
}

}  // namespace

void post_to_main(std::function<void()> work) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(work)), nullptr);
}

void skip_system_memory_watch() {
  // The watch reads /proc/meminfo and the cgroup's memory files every one to five seconds
  // (about 1,500 one-byte reads each time) so that WebKit can ask web processes to drop caches
  // early when the computer runs short. For the panel's one small page, hidden most of its
  // life, that was a third of what the idle program cost; without it the page's process still
  // releases memory when its own use nears WebKit's limits.
  setenv(kSystemMemoryWatchVariable, "1", 0);
}

WebKitWebView* prewarmed_web_view(const Painting& painting) {
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(memory, kMemoryCheckSeconds);
  auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                  "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  g_object_unref(data);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  paint_view(webkit_web_view_get_settings(view), painting);
  // A view has no web process until it needs one: a script that does nothing starts it, in the
  // view's first empty document, and the page's own load later goes to the same process.
  webkit_web_view_evaluate_javascript(view, kNothing, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  return view;
}

void skip_optimising_compilers() {
  // The panel's page runs a little JavaScript for each view (about one a second while posture
  // is tracked): too little for optimised code to pay back. The optimising compilers kept
  // compiling the same code again for minutes, and their memory's turnover kept the allocator
  // returning pages to the system; a page whose view changes every second cost its web process
  // about twice the processor time with them. The baseline compiler still runs.
  setenv(kOptimisingCompilersVariable, "false", 0);
}

PanelWindow::PanelWindow(GtkApplication* application, WebKitWebView* view,
                         const kestrova_app::config::Context& context, commands::Bodies bodies,
                         ServiceHandler services)
    : context_(context),
      bodies_(std::move(bodies)),
      services_(std::move(services)),
      web_context_(webkit_web_view_get_context(view)),
      content_(webkit_web_view_get_user_content_manager(view)),
      view_(view) {
  const auto& config = context_.window;
  window_ = GTK_WINDOW(gtk_application_window_new(application));
  gtk_window_set_title(window_, std::string(config.title).c_str());
  gtk_window_set_default_size(window_, config.width, config.height);
  gtk_widget_set_size_request(GTK_WIDGET(window_), config.width, config.height);
  gtk_window_set_resizable(window_, config.resizable);
  gtk_window_set_decorated(window_, config.decorations);
  gtk_window_set_keep_above(window_, config.always_on_top);
  gtk_window_set_skip_taskbar_hint(window_, config.skip_taskbar);
  gtk_window_set_skip_pager_hint(window_, config.skip_taskbar);
  gtk_window_set_accept_focus(window_, true);
  gtk_window_set_focus_on_map(window_, config.focus);
  // A panel, not a document window: set before the window is realized.
  gtk_window_set_type_hint(window_, GDK_WINDOW_TYPE_HINT_UTILITY);
  gtk_window_stick(window_);
  if (config.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  // On a Wayland compositor with the layer shell the panel is an overlay surface: no title bar,
  // above every window, the keyboard's focus when it shows and when clicked, placed by its
  // anchors (`set_outer_position`); before any it stands in the middle of its monitor.
  const bool wayland = GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(GTK_WIDGET(window_)));
  if (wayland && gtk_layer_is_supported()) {
    gtk_layer_init_for_window(window_);
    gtk_layer_set_layer(window_, GTK_LAYER_SHELL_LAYER_OVERLAY);
    gtk_layer_set_namespace(window_, std::string(kestrova_app::config::kIdentifier).c_str());
    gtk_layer_set_keyboard_mode(window_, GTK_LAYER_SHELL_KEYBOARD_MODE_ON_DEMAND);
    layered_ = true;
  }
  // A visual with alpha whenever the screen has one, also while no compositor runs: one may
  // start later, and the visual cannot change once the window exists on the screen.
  GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window_));
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(GTK_WIDGET(window_), visual);
  GtkCssProvider* transparent = gtk_css_provider_new();
  gtk_css_provider_load_from_data(transparent, kTransparentWindowCss, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)), GTK_STYLE_PROVIDER(transparent),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(transparent);

  const std::string scheme(kestrova_app::config::kAssetScheme);
  webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  WebKitUserScript* marker = webkit_user_script_new(kMarkerScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, marker);
  webkit_user_script_unref(marker);
  // The card's corners are rounded whether a compositor runs or not, and stay so: WebKitGTK's
  // picture of a page painted on the CPU lays each update over the previous one, so a corner
  // pixel once drawn opaque would never turn clear again (seen after a compositor came back).
  WebKitUserScript* corners = webkit_user_script_new(kCornersScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, corners);
  webkit_user_script_unref(corners);
  webkit_user_content_manager_register_script_message_handler(content_, kHandlerName);
  g_signal_connect(content_, (std::string("script-message-received::") + kHandlerName).c_str(),
                   G_CALLBACK(on_script_message), this);

  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, context_.developer_tools);
  webkit_settings_set_enable_javascript(settings, true);
  const GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view_, &clear);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_process_terminated), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), this);
  g_signal_connect(view_, "context-menu-dismissed",
                   G_CALLBACK(+[](WebKitWebView*, gpointer self) { static_cast<PanelWindow*>(self)->menu_open_ = false; }),
                   this);

  overlay_ = GTK_OVERLAY(gtk_overlay_new());
  gtk_container_add(GTK_CONTAINER(overlay_), GTK_WIDGET(view_));
  children_ = GTK_FIXED(gtk_fixed_new());
  gtk_overlay_add_overlay(overlay_, GTK_WIDGET(children_));
  gtk_overlay_set_overlay_pass_through(overlay_, GTK_WIDGET(children_), true);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(overlay_));
  gtk_widget_show_all(GTK_WIDGET(overlay_));
  if (wayland && !layered_) open_in_corner();

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "button-press-event", G_CALLBACK(on_input), this);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(on_input), this);
  g_signal_connect(window_, "size-allocate", G_CALLBACK(on_size_allocate), this);
  g_signal_connect(screen, "composited-changed",
                   G_CALLBACK(+[](GdkScreen*, gpointer self) { static_cast<PanelWindow*>(self)->follow_compositor(); }),
                   this);
  gtk_widget_add_events(GTK_WIDGET(window_), GDK_BUTTON_PRESS_MASK | GDK_KEY_PRESS_MASK | GDK_FOCUS_CHANGE_MASK);
  follow_compositor();
}

PanelWindow::~PanelWindow() = default;

void PanelWindow::open_in_corner() {
  // A compositor without the layer shell (mutter) puts a new window wherever it likes, and a
  // window cannot ask for a place. A maximized window fills the work area, though: the page
  // stands in its top right corner, beside the top bar where the tray icons are, and the rest
  // of the window is transparent and lets clicks through to what is behind.
  const auto& config = context_.window;
  const int margin = int(kestrova_app::tray::kMarginPoints);
  gtk_widget_set_size_request(GTK_WIDGET(window_), config.width + margin, config.height + margin);
  gtk_widget_set_size_request(GTK_WIDGET(overlay_), config.width, config.height);
  gtk_widget_set_halign(GTK_WIDGET(overlay_), GTK_ALIGN_END);
  gtk_widget_set_valign(GTK_WIDGET(overlay_), GTK_ALIGN_START);
  gtk_widget_set_margin_end(GTK_WIDGET(overlay_), margin);
  gtk_widget_set_margin_top(GTK_WIDGET(overlay_), margin);
  gtk_window_set_resizable(window_, true);
  gtk_window_maximize(window_);
  g_signal_connect(overlay_, "size-allocate", G_CALLBACK(+[](GtkWidget*, GdkRectangle* page, gpointer self) {
                     GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(static_cast<PanelWindow*>(self)->window_));
                     if (!native) return;
                     cairo_region_t* input = cairo_region_create_rectangle(page);
                     gdk_window_input_shape_combine_region(native, input, 0, 0);
                     cairo_region_destroy(input);
                   }),
                   this);
}

void PanelWindow::load() {
  const std::string address = std::string(kestrova_app::config::kAssetOrigin) + "/";
  webkit_web_view_load_uri(view_, address.c_str());
}

std::int64_t PanelWindow::listen(const std::string& event, std::int64_t handler) {
  const std::int64_t id = next_event_id_++;
  subscriptions_[id] = {event, handler};
  return id;
}

bool PanelWindow::unlisten(std::int64_t event_id) { return subscriptions_.erase(event_id) > 0; }

void PanelWindow::emit(const std::string& event, std::string payload_json) {
  post_to_main([this, event, payload = std::move(payload_json)]() mutable {
    // A view equal to the last one the page received would change nothing there.
    const bool view = event == kViewEvent;
    if (view && payload == last_view_) return;
    bool sent = false;
    for (const auto& [id, subscription] : subscriptions_) {
      if (subscription.event != event) continue;
      Value head = Value::object();
      head["kind"] = "event";
      head["handler"] = subscription.handler;
      head["event"] = event;
      head["eventId"] = id;
      // {"kind":…,"eventId":…,"payload":<payload>}: the payload's text as the sender wrote it.
      std::string message = kestrova_core::json::dump(head);
      message.back() = ',';
      message.append("\"payload\":").append(payload).append("}");
      deliver(message);
      sent = true;
    }
    if (view && sent) last_view_ = std::move(payload);
  });
}

void PanelWindow::answer(std::uint64_t page, std::int64_t id, bool ok, const Value& value, bool view) {
  Value message = Value::object();
  message["kind"] = "reply";
  message["id"] = id;
  message["ok"] = ok;
  message[ok ? "value" : "error"] = value;
  post_to_main([this, page, text = kestrova_core::json::dump(message),
                view_text = view ? kestrova_core::json::dump(value) : std::string()]() mutable {
    // An answer for a page that has since been replaced has nobody to go to.
    if (page != page_) return;
    deliver(text);
    if (!view_text.empty()) last_view_ = std::move(view_text);
  });
}

void PanelWindow::deliver(const std::string& message) {
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&arguments, "{sv}", "message", g_variant_new_string(message.c_str()));
  webkit_web_view_call_async_javascript_function(view_, kReceiveBody, -1, g_variant_builder_end(&arguments), nullptr,
                                                 nullptr, nullptr, nullptr, nullptr);
}

bool PanelWindow::on_asset_origin() const {
  const char* uri = webkit_web_view_get_uri(view_);
  if (!uri) return false;
  const auto url = kestrova_app::config::parse_url(uri);
  return url && url->scheme == kestrova_app::config::kAssetScheme && url->host == kestrova_app::config::kAssetHost;
}

void PanelWindow::on_message(const std::string& text) {
  // Calls count only from the page of the embedded front end; a page that got here from
  // anywhere else is not answered at all.
  if (!on_asset_origin()) {
    KLOG_WARN(kTarget, "page call refused: not on the asset origin");
    return;
  }
  auto parsed = kestrova_core::json::parse(text);
  if (!parsed || !parsed->is_object()) return;
  const Value& message = *parsed;
  const auto kind = message.find("kind");
  const auto id = message.find("id");
  const auto command = message.find("cmd");
  if (kind == message.end() || *kind != "invoke" || id == message.end() || !id->is_number_integer() ||
      id->get<std::int64_t>() <= 0 || command == message.end() || !command->is_string())
    return;
  const auto args_member = message.find("args");
  Value args = args_member != message.end() && args_member->is_object() ? *args_member : Value::object();

  commands::Invocation call{command->get<std::string>(), std::move(args),
                            std::make_unique<PageResponder>(this, page_, id->get<std::int64_t>(),
                                                            command->get<std::string>())};
  if (call.command.starts_with(kestrova_app::config::kServicePrefix)) {
    if (!kestrova_app::config::command_allowed(call.command, kMainLabel, true)) {
      call.responder->reject(Value(kestrova_app::config::refusal_text(call.command)));
      return;
    }
    services_(call);
    return;
  }
  const commands::Spawn spawn = [](std::function<void()> work) {
    try {
      std::thread(std::move(work)).detach();
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  };
  if (!commands::invoke_handler(call, bodies_, spawn) && call.responder)
    call.responder->reject(Value(commands::not_found_text(call.command)));
}

void PanelWindow::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* window = static_cast<PanelWindow*>(self);
  // Only the panel's own page is served; a child view gets nothing from the table.
  if (webkit_uri_scheme_request_get_web_view(request) != window->view_) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "not served to this view");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto served = kestrova_app::config::serve(window->context_, webkit_uri_scheme_request_get_path(request));
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().to_string().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* body = new std::string(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer data) { delete static_cast<std::string*>(data); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  if (served->policy) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", served->policy->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void PanelWindow::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!value || !jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  const std::string owned = text ? text : "";
  g_free(text);
  auto* window = static_cast<PanelWindow*>(self);
  if (window->observe_call) window->observe_call(owned);
  window->on_message(owned);
}

gboolean PanelWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                       gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (kestrova_app::run::on_navigation(kMainLabel, uri ? uri : "")) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void PanelWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* window = static_cast<PanelWindow*>(self);
  if (event == WEBKIT_LOAD_COMMITTED) {
    // A new document: the old page's subscriptions, pending answers and view end with it.
    ++window->page_;
    window->subscriptions_.clear();
    window->last_view_.clear();
  }
  // The page's files were decompressed and handed over; the process settles for a long time.
  if (event == WEBKIT_LOAD_FINISHED) give_back_when_idle();
}

gboolean PanelWindow::on_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
  KLOG_WARN(kTarget, "the page's web process ended; reloading");
  webkit_web_view_reload(view);
  return TRUE;
}

gboolean PanelWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* window = static_cast<PanelWindow*>(self);
  const auto decision = kestrova_app::run::on_window_event(
      *window, kMainLabel, {kestrova_app::run::WindowEventKind::close_requested, false});
  return decision == kestrova_app::run::Decision::refuse;
}

gboolean PanelWindow::on_focus_out(GtkWidget* widget, GdkEvent*, gpointer self) {
  auto* window = static_cast<PanelWindow*>(self);
  // The web view's context menu holds the input while it is open; the panel is still in use.
  if (window->menu_open_) return FALSE;
  // The panel gives way when the focus goes to another program's window, to the screen itself
  // or to nothing (window managers differ in where a click on the bare desktop puts it); not
  // when it moves to another window of this program (the web view's own).
  GdkDisplay* display = gtk_widget_get_display(widget);
  if (GDK_IS_X11_DISPLAY(display)) {
    Display* x = gdk_x11_display_get_xdisplay(display);
    Window focused = None;
    int revert = 0;
    XGetInputFocus(x, &focused, &revert);
    // GDK knows the screen's root window too; that one is not the program's.
    const bool elsewhere = focused == None || focused == PointerRoot || focused == DefaultRootWindow(x);
    if (!elsewhere && gdk_x11_window_lookup_for_display(display, focused)) return FALSE;
  }
  kestrova_app::run::on_window_event(*window, kMainLabel, {kestrova_app::run::WindowEventKind::focus_changed, false});
  return FALSE;
}

gboolean PanelWindow::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                      gpointer self) {
  // The page has already refused the menu outside text fields and selectable text; what is
  // left of it here is the editing and the clipboard.
  keep_editing_items(menu);
  if (webkit_context_menu_get_n_items(menu) == 0) return TRUE;
  static_cast<PanelWindow*>(self)->menu_open_ = true;
  return FALSE;
}

gboolean PanelWindow::on_input(GtkWidget*, GdkEvent* event, gpointer self) {
  static_cast<PanelWindow*>(self)->last_input_time_ = gdk_event_get_time(event);
  return FALSE;
}

void PanelWindow::on_size_allocate(GtkWidget*, GdkRectangle*, gpointer self) {
  static_cast<PanelWindow*>(self)->apply_shape();
}

void PanelWindow::follow_compositor() {
  const bool composited = gdk_screen_is_composited(gtk_widget_get_screen(GTK_WIDGET(window_)));
  if (composited_ == composited) return;
  composited_ = composited;
  // The page stays as it is; only the window's shape follows the compositor.
  shaped_width_ = 0;
  shaped_height_ = 0;
  apply_shape();
}

void PanelWindow::apply_shape() {
  GtkWidget* widget = GTK_WIDGET(window_);
  const int width = gtk_widget_get_allocated_width(widget);
  const int height = gtk_widget_get_allocated_height(widget);
  if (width == shaped_width_ && height == shaped_height_) return;
  shaped_width_ = width;
  shaped_height_ = height;
  if (composited_.value_or(false)) {
    gtk_widget_shape_combine_region(widget, nullptr);
    return;
  }
  // Without a compositor the window cannot be transparent: its shape cuts the corners.
  cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A1, width, height);
  cairo_t* cr = cairo_create(mask);
  const double r = kCornerRadius + kShapeExtraRadius;
  cairo_new_sub_path(cr);
  cairo_arc(cr, width - r, r, r, -M_PI / 2, 0);
  cairo_arc(cr, width - r, height - r, r, 0, M_PI / 2);
  cairo_arc(cr, r, height - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, r, r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  cairo_fill(cr);
  cairo_destroy(cr);
  cairo_region_t* region = gdk_cairo_region_create_from_surface(mask);
  gtk_widget_shape_combine_region(widget, region);
  cairo_region_destroy(region);
  cairo_surface_destroy(mask);
}

// The panel lives as long as the process; the captcha window's views inside it go where it goes.
bool PanelWindow::main_window_found() { return true; }

std::optional<bool> PanelWindow::main_visible() { return gtk_widget_get_visible(GTK_WIDGET(window_)) != 0; }

bool PanelWindow::hide_main() {
  gtk_widget_hide(GTK_WIDGET(window_));
  // What showing the panel took (its views, the page's later files) is done with.
  give_back_when_idle();
  return true;
}

std::optional<double> PanelWindow::scale_factor() { return gtk_widget_get_scale_factor(GTK_WIDGET(window_)); }

std::optional<kestrova_app::run::Size> PanelWindow::outer_size() {
  int width = 0;
  int height = 0;
  gtk_window_get_size(window_, &width, &height);
  const double scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  return kestrova_app::run::Size{width * scale, height * scale};
}

bool PanelWindow::placeable() const {
  // A GTK 3 toplevel cannot place itself on native Wayland; an overlay surface can.
  return layered_ || GDK_IS_X11_DISPLAY(gtk_widget_get_display(GTK_WIDGET(window_)));
}

GdkMonitor* PanelWindow::monitor_containing(double x, double y) const {
  if (!placeable()) return nullptr;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  const double scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  return gdk_display_get_monitor_at_point(display, int(std::floor(x / scale)), int(std::floor(y / scale)));
}

std::optional<kestrova_app::run::Area> PanelWindow::monitor_at(double x, double y) {
  GdkMonitor* monitor = monitor_containing(x, y);
  if (!monitor) return std::nullopt;
  GdkRectangle geometry;
  gdk_monitor_get_geometry(monitor, &geometry);
  return physical_area(geometry, gdk_monitor_get_scale_factor(monitor));
}

bool PanelWindow::set_outer_position(std::int32_t x, std::int32_t y) {
  if (layered_) return anchor_at(x, y);
  const double scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  // X11 coordinates are 16-bit.
  const auto clamp16 = [](double v) { return int(std::clamp(std::round(v), -32768.0, 32767.0)); };
  gtk_window_move(window_, clamp16(x / scale), clamp16(y / scale));
  return true;
}

bool PanelWindow::anchor_at(std::int32_t x, std::int32_t y) {
  GdkMonitor* monitor = monitor_containing(x, y);
  if (!monitor) monitor = gdk_display_get_monitor(gtk_widget_get_display(GTK_WIDGET(window_)), 0);
  const auto size = outer_size();
  if (!monitor || !size) return false;
  const double scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle geometry;
  gdk_monitor_get_geometry(monitor, &geometry);
  const auto anchors = placement::layer_anchors({x, y}, *size, physical_area(geometry, scale), scale);
  const auto edge = anchors.top ? GTK_LAYER_SHELL_EDGE_TOP : GTK_LAYER_SHELL_EDGE_BOTTOM;
  gtk_layer_set_monitor(window_, monitor);
  gtk_layer_set_anchor(window_, GTK_LAYER_SHELL_EDGE_TOP, anchors.top);
  gtk_layer_set_anchor(window_, GTK_LAYER_SHELL_EDGE_BOTTOM, !anchors.top);
  gtk_layer_set_anchor(window_, GTK_LAYER_SHELL_EDGE_LEFT, true);
  gtk_layer_set_margin(window_, edge, anchors.edge_gap);
  gtk_layer_set_margin(window_, GTK_LAYER_SHELL_EDGE_LEFT, anchors.left_gap);
  return true;
}

bool PanelWindow::unminimize() {
  gtk_window_deiconify(window_);
  return true;
}

std::optional<kestrova_app::run::IconRect> PanelWindow::icon_rect_at(const std::optional<std::pair<int, int>>& point) {
  if (!placeable()) return std::nullopt;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  std::vector<placement::Monitor> monitors;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    const double scale = gdk_monitor_get_scale_factor(monitor);
    GdkRectangle geometry;
    GdkRectangle workarea;
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &workarea);
    monitors.push_back({physical_area(geometry, scale), physical_area(workarea, scale)});
  }
  const double scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  // Only X11 tells where the pointer is on the screen; Wayland tells it only over one's own surfaces.
  std::optional<placement::Point> pointer;
  if (GDK_IS_X11_DISPLAY(display)) {
    double x = 0;
    double y = 0;
    gdk_device_get_position_double(gdk_seat_get_pointer(gdk_display_get_default_seat(display)), nullptr, &x, &y);
    pointer = placement::Point{x * scale, y * scale};
  }
  std::optional<placement::Point> told;
  if (point) told = placement::Point{double(point->first), double(point->second)};
  const auto size = outer_size();
  if (!size) return std::nullopt;
  const auto icon = placement::icon_place(told, pointer, monitors, *size, scale);
  if (!icon) return std::nullopt;
  return kestrova_app::run::IconRect{kestrova_app::run::Unit::physical, icon->x, icon->y,
                                     kestrova_app::run::Unit::physical, icon->width, icon->height};
}

guint32 PanelWindow::server_time() {
  gtk_widget_realize(GTK_WIDGET(window_));
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window_));
  return native && GDK_IS_X11_WINDOW(native) ? gdk_x11_get_server_time(native) : guint32(GDK_CURRENT_TIME);
}

bool PanelWindow::show() {
  // Mapped with the time of this very request: the event that asked for the panel (a click on
  // the tray icon, in the tray host's process) is not this program's, and an older time, such
  // as the last key pressed in the panel, loses against the user's work elsewhere since.
  if (!gtk_widget_get_visible(GTK_WIDGET(window_))) gtk_window_present_with_time(window_, server_time());
  return true;
}

bool PanelWindow::focus() {
  gtk_window_present_with_time(window_, server_time());
  return true;
}

void PanelWindow::request_exit(int code) {
  if (kestrova_app::run::on_event(*this, {kestrova_app::run::RunEventKind::exit_requested, code}) ==
          kestrova_app::run::Decision::proceed &&
      exit)
    exit(code);
}


}  // namespace kestrova_shell
