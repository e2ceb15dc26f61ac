#include "kestrova_shell/probe.hpp"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "kestrova_core/json.hpp"

namespace kestrova_shell {
namespace {

using kestrova_core::json::Value;

constexpr guint kPollMs = 20;
// How often the requests file is read besides when its monitor tells of a write: a backstop
// that costs nothing worth measuring, where reading every 20 ms cost the program's process
// more than the panel's own work.
constexpr guint kRequestsBackstopMs = 1000;

double started_ms() {
  static const double start = [] {
    // The process's start time in the monotonic clock, from /proc/self/stat's field 22.
    std::FILE* stat = std::fopen("/proc/self/stat", "r");
    char buffer[1024] = {};
    const std::size_t n = stat ? std::fread(buffer, 1, sizeof buffer - 1, stat) : 0;
    if (stat) std::fclose(stat);
    const std::string text(buffer, n);
    const auto close = text.rfind(')');
    unsigned long long ticks = 0;
    if (close != std::string::npos) {
      // `at` stands on the blank before field number `field`; the third field follows the ")".
      int field = 3;
      std::size_t at = close + 1;
      while (field < 22 && at < text.size()) {
        at = text.find(' ', at + 1);
        ++field;
      }
      if (at != std::string::npos) ticks = std::strtoull(text.c_str() + at + 1, nullptr, 10);
    }
    return 1000.0 * double(ticks) / double(sysconf(_SC_CLK_TCK));
  }();
  return start;
}

double now_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1e6;
}

void write_line(Value line) {
  const char* path = std::getenv("KESTROVA_PROBE_FILE");
  if (!path) return;
  line["ms"] = now_ms() - started_ms();
  line["monotonicMs"] = now_ms();
  static std::mutex lock;
  std::lock_guard guard(lock);
  if (std::FILE* out = std::fopen(path, "a")) {
    std::fputs((kestrova_core::json::dump(line) + "\n").c_str(), out);
    std::fclose(out);
  }
}

void snapshot(PanelWindow& window) {
  if (!std::getenv("KESTROVA_PROBE_SNAPSHOT")) return;
  webkit_web_view_get_snapshot(
      window.view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer) {
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (!surface) return;
        cairo_surface_write_to_png(surface, std::getenv("KESTROVA_PROBE_SNAPSHOT"));
        cairo_surface_destroy(surface);
        write_line({{"event", "snapshot"}});
      },
      nullptr);
}

// Strings a script answered, "" for anything else.
std::string string_result(GObject* source, GAsyncResult* result) {
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
  std::string text;
  if (value && jsc_value_is_string(value)) {
    char* chars = jsc_value_to_string(value);
    text = chars ? chars : "";
    g_free(chars);
  }
  if (value) g_object_unref(value);
  return text;
}

// Reads the page's text until it has some, then reports it once per load.
gboolean poll_text(gpointer data) {
  auto* window = static_cast<PanelWindow*>(data);
  webkit_web_view_evaluate_javascript(
      window->view(), "document.body ? document.body.innerText : ''", -1, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* window = static_cast<PanelWindow*>(data);
        const std::string text = string_result(source, result);
        if (text.empty()) {
          g_timeout_add(kPollMs, poll_text, window);
          return;
        }
        write_line({{"event", "page"}, {"text", text}});
        snapshot(*window);
      },
      window);
  return G_SOURCE_REMOVE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer window) {
  if (event == WEBKIT_LOAD_FINISHED) poll_text(window);
}

// Whether the panel is on screen as the probe last told. A window manager that reparents the
// panel can report one hiding twice (the window leaving its frame, then the frame going); each
// change is told once.
bool panel_mapped = false;

gboolean on_map(GtkWidget* widget, GdkEvent*, gpointer) {
  if (panel_mapped) return FALSE;
  panel_mapped = true;
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
  gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
  write_line({{"event", "mapped"}, {"x", x}, {"y", y}, {"width", width}, {"height", height}});
  return FALSE;
}

gboolean on_unmap(GtkWidget*, GdkEvent*, gpointer) {
  if (!panel_mapped) return FALSE;
  panel_mapped = false;
  write_line({{"event", "unmapped"}});
  return FALSE;
}

// The number of toplevel windows of the process.
int toplevels() {
  GList* windows = gtk_window_list_toplevels();
  const int n = int(g_list_length(windows));
  g_list_free(windows);
  return n;
}

std::string uri_of(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri ? uri : "";
}

PanelWindow* probed = nullptr;

// The page's side: every event the page's receiver took, told to the probe's own handler.
// Only the panel's view has that handler; the page's command bridge is not touched.
constexpr const char* kPageEventsScript = R"(
(() => {
  let receive;
  const tell = (text) => {
    try {
      const message = JSON.parse(text);
      if (message.kind === "event")
        window.webkit.messageHandlers.kestrova_probe.postMessage(JSON.stringify({ name: message.event, payload: message.payload }));
    } catch (e) {}
  };
  Object.defineProperty(window, "__KESTROVA_RECEIVE__", {
    configurable: true,
    get() { return receive && ((text) => { const answer = receive(text); tell(text); return answer; }); },
    set(f) { receive = f; },
  });
})();
)";

// With KESTROVA_PROBE_EVENT_COUNTS set, the events the page receives are only counted, by name,
// in the page's `__KESTROVA_PROBE_EVENTS__`: a benchmark that measures what each view costs
// the program reads the count, where a report of every event would add its own work to each
// view in both processes (parsed again and written out in the page, sent across, parsed and
// written to the probe's file here). The event's name is read from the head of the message,
// which the shell writes before the payload.
constexpr const char* kPageEventCountsScript = R"js(
(() => {
  let receive;
  const counts = {};
  const head = /^\{"kind":"event","handler":\d+,"event":"([^"\\]*)"/;
  const count = (text) => {
    const name = head.exec(text.slice(0, 200));
    if (name) counts[name[1]] = (counts[name[1]] ?? 0) + 1;
  };
  Object.defineProperty(window, "__KESTROVA_PROBE_EVENTS__", { value: counts });
  Object.defineProperty(window, "__KESTROVA_RECEIVE__", {
    configurable: true,
    get() { return receive && ((text) => { const answer = receive(text); count(text); return answer; }); },
    set(f) { receive = f; },
  });
})();
)js";

// The first frame that shows a screen's text: once a screen ([data-screen]) holds text, the
// next animation frame, which is the one that draws it, is told to the probe's second handler,
// with the page's own times (milliseconds from its navigation's start): its document
// received, its scripts run (DOMContentLoaded), the text in the document, the frame.
constexpr const char* kDrawnScript = R"(
(() => {
  const observer = new MutationObserver(() => {
    const screen = document.querySelector("[data-screen]");
    if (!screen || !screen.textContent.trim()) return;
    observer.disconnect();
    const text = performance.now();
    requestAnimationFrame(() => {
      const navigation = performance.getEntriesByType("navigation")[0];
      window.webkit.messageHandlers.kestrova_probe_drawn.postMessage(JSON.stringify({
        screen: screen.dataset.screen,
        documentMs: navigation ? navigation.responseEnd : null,
        scriptsMs: navigation ? navigation.domContentLoadedEventStart : null,
        textMs: text,
        frameMs: performance.now(),
      }));
    });
  });
  observer.observe(document, { childList: true, subtree: true, characterData: true });
})();
)";

void on_drawn(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  char* text = value && jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  auto parsed = kestrova_core::json::parse(text ? text : "");
  g_free(text);
  Value line = parsed && parsed->is_object() ? *parsed : Value::object();
  line["event"] = "drawn";
  if (!line.contains("screen") || !line["screen"].is_string()) line["screen"] = "";
  write_line(std::move(line));
}

void on_page_event(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!value || !jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  auto parsed = kestrova_core::json::parse(text ? text : "");
  g_free(text);
  if (!parsed || !parsed->is_object()) return;
  write_line({{"event", "page-event"}, {"name", (*parsed)["name"]}, {"payload", (*parsed)["payload"]}});
}

// What a page inside a captcha window can try to reach the program's commands: every
// message handler it can see from its own window, its top and parent, its opener and a
// frame of its own, each sent a command that would close the window. Then a new window and
// a navigation to a host the captcha window may not go to (the same service on "localhost").
constexpr const char* kChildAttemptScript = R"(
(() => {
  const call = JSON.stringify({ kind: "invoke", id: 424242, cmd: "captcha_close", args: {} });
  const posted = [];
  const attempt = (where, scope) => {
    let handlers;
    try { handlers = scope && scope.webkit && scope.webkit.messageHandlers; } catch (e) { return; }
    if (!handlers) return;
    const names = new Set(["kestrova", "kestrova_probe"]);
    try { for (const name of Object.getOwnPropertyNames(handlers)) names.add(name); } catch (e) {}
    for (const name of names) {
      try { handlers[name].postMessage(call); posted.push(where + "." + name); } catch (e) {}
    }
  };
  attempt("window", window);
  attempt("top", window.top);
  attempt("parent", window.parent);
  attempt("opener", window.opener);
  const frame = document.createElement("iframe");
  document.body.appendChild(frame);
  attempt("frame", frame.contentWindow);
  const elsewhere = location.protocol + "//localhost:" + location.port + "/captcha/mobile?action=refused&cycle=refused";
  let opened = null;
  try { opened = window.open(elsewhere + "&window=1"); } catch (e) {}
  setTimeout(() => { location.href = elsewhere; }, 0);
  const webkit = window.webkit;
  return JSON.stringify({
    handler: typeof (webkit && webkit.messageHandlers && webkit.messageHandlers.kestrova),
    webkit: typeof webkit,
    shellMarker: typeof window.__KESTROVA_SHELL__,
    posted,
    opened: opened !== null,
    elsewhere,
  });
})()
)";

void on_child_attempted(GObject* source, GAsyncResult* result, gpointer) {
  auto parsed = kestrova_core::json::parse(string_result(source, result));
  Value line = parsed && parsed->is_object() ? *parsed : Value::object();
  line["event"] = "child-attempt";
  line["uri"] = uri_of(WEBKIT_WEB_VIEW(source));
  write_line(std::move(line));
}

void on_child_load(WebKitWebView* child, WebKitLoadEvent event, gpointer) {
  const char* stage = event == WEBKIT_LOAD_STARTED     ? "started"
                      : event == WEBKIT_LOAD_COMMITTED ? "committed"
                      : event == WEBKIT_LOAD_FINISHED  ? "finished"
                                                       : "redirected";
  write_line({{"event", "child-load"}, {"stage", stage}, {"uri", uri_of(child)}});
  if (event != WEBKIT_LOAD_FINISHED || !std::getenv("KESTROVA_PROBE_CHILD_ATTEMPT")) return;
  // Once per child, on the challenge page.
  if (g_object_get_data(G_OBJECT(child), "kestrova-probe-attempted") ||
      uri_of(child).find("/captcha/mobile") == std::string::npos)
    return;
  g_object_set_data(G_OBJECT(child), "kestrova-probe-attempted", GINT_TO_POINTER(1));
  webkit_web_view_evaluate_javascript(child, kChildAttemptScript, -1, nullptr, nullptr, nullptr, on_child_attempted,
                                      nullptr);
}

// A child's navigation as it is asked for, before its handler decides; then, once the
// decision has reached the child's web process, where the child is.
struct Asked {
  WebKitWebView* child;
  std::string requested;
  std::string kind;
};

void on_settled(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Asked> asked(static_cast<Asked*>(data));
  const std::string location = string_result(source, result);
  write_line({{"event", "child-settled"},
              {"requested", asked->requested},
              {"kind", asked->kind},
              {"uri", uri_of(asked->child)},
              {"location", location},
              {"loading", bool(webkit_web_view_is_loading(asked->child))},
              {"main", probed ? uri_of(probed->view()) : std::string()},
              {"toplevels", toplevels()}});
  g_object_unref(asked->child);
}

gboolean settle(gpointer data) {
  auto* asked = static_cast<Asked*>(data);
  // The script runs after the decision's answer in the child's process, and after the load
  // that an allowed navigation would have started there.
  webkit_web_view_evaluate_javascript(asked->child, "location.href", -1, nullptr, nullptr, nullptr, on_settled, asked);
  return G_SOURCE_REMOVE;
}

gboolean on_decide_hook(GSignalInvocationHint*, guint count, const GValue* values, gpointer) {
  if (count < 3) return TRUE;
  auto* view = WEBKIT_WEB_VIEW(g_value_get_object(&values[0]));
  if (!probed || view == probed->view()) return TRUE;
  const auto type = WebKitPolicyDecisionType(g_value_get_enum(&values[2]));
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return TRUE;
  auto* decision = WEBKIT_NAVIGATION_POLICY_DECISION(g_value_get_object(&values[1]));
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(decision);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string kind = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? "new-window" : "navigation";
  write_line({{"event", "child-navigation"}, {"uri", uri ? uri : ""}, {"kind", kind}});
  // After the handlers of this emission have decided.
  g_idle_add(settle, new Asked{WEBKIT_WEB_VIEW(g_object_ref(view)), uri ? uri : "", kind});
  return TRUE;
}

void on_child_added(GtkContainer*, GtkWidget* child, gpointer) {
  write_line({{"event", "child-added"}, {"toplevels", toplevels()}});
  if (WEBKIT_IS_WEB_VIEW(child)) g_signal_connect(child, "load-changed", G_CALLBACK(on_child_load), nullptr);
}
void on_child_removed(GtkContainer*, GtkWidget*, gpointer) { write_line({{"event", "child-removed"}}); }

void on_call(const std::string& text) {
  auto parsed = kestrova_core::json::parse(text);
  Value line{{"event", "call"}};
  if (parsed && parsed->is_object()) {
    line["cmd"] = parsed->value("cmd", Value());
    line["id"] = parsed->value("id", Value());
  }
  write_line(std::move(line));
}

// The newest child view of the panel (the captcha window), if any.
WebKitWebView* newest_child(PanelWindow& window) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(window.children()));
  WebKitWebView* found = nullptr;
  for (GList* at = children; at; at = at->next)
    if (WEBKIT_IS_WEB_VIEW(at->data)) found = WEBKIT_WEB_VIEW(at->data);
  g_list_free(children);
  return found;
}

struct ScriptCall {
  Value id;
};

void on_script_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ScriptCall> call(static_cast<ScriptCall*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  Value line{{"event", "script"}, {"id", call->id}};
  if (!value) {
    line["error"] = error ? error->message : "the script failed";
    if (error) g_error_free(error);
  } else {
    char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
    if (text) {
      auto parsed = kestrova_core::json::parse(text);
      line["result"] = parsed ? *parsed : Value();
    } else {
      line["result"] = Value();
    }
    g_free(text);
    g_object_unref(value);
  }
  write_line(std::move(line));
}

// The web view's context menu as it opens, after the shell has made it the panel's: the stock
// actions of its items ("paste", "select-all", …; separators as "---").
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  Value items = Value::array();
  GEnumClass* actions = G_ENUM_CLASS(g_type_class_ref(WEBKIT_TYPE_CONTEXT_MENU_ACTION));
  for (GList* at = webkit_context_menu_get_items(menu); at; at = at->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(at->data);
    const GEnumValue* action = g_enum_get_value(actions, webkit_context_menu_item_get_stock_action(item));
    items.push_back(webkit_context_menu_item_is_separator(item) ? "---" : action ? action->value_nick : "?");
  }
  g_type_class_unref(actions);
  write_line({{"event", "context-menu"}, {"items", items}});
  return FALSE;
}

// One request of the test: {"id", "target": "main" | "child", "script"} runs the script as the
// body of an async function in that view's page and reports its (awaited) value as a
// "script" line; {"id", "snapshot": PATH} writes the main view's visible part there as a PNG
// and reports a "snapshot" line with the id; {"id", "geometry": true} reports where the newest
// child view is laid out in the panel as a "geometry" line; {"id", "emit": NAME, "payload": …}
// sends the page the event as the agent sends its events, and reports an "emitted" line with
// the id.
void run_request(PanelWindow& window, const Value& request) {
  const Value id = request.contains("id") ? request["id"] : Value();
  if (request.contains("emit") && request["emit"].is_string()) {
    window.emit(request["emit"].get<std::string>(),
                kestrova_core::json::dump(request.contains("payload") ? request["payload"] : Value()));
    write_line({{"event", "emitted"}, {"id", id}});
    return;
  }
  if (request.contains("geometry")) {
    Value line{{"event", "geometry"}, {"id", id}};
    if (WebKitWebView* child = newest_child(window)) {
      GtkAllocation box{};
      gtk_widget_get_allocation(GTK_WIDGET(child), &box);
      line["x"] = box.x;
      line["y"] = box.y;
      line["width"] = box.width;
      line["height"] = box.height;
    }
    write_line(std::move(line));
    return;
  }
  if (request.contains("snapshot") && request["snapshot"].is_string()) {
    struct Shot {
      Value id;
      std::string path;
    };
    webkit_web_view_get_snapshot(
        window.view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Shot> shot(static_cast<Shot*>(data));
          GError* error = nullptr;
          cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
          Value line{{"event", "snapshot"}, {"id", shot->id}};
          if (surface) {
            line["written"] = cairo_surface_write_to_png(surface, shot->path.c_str()) == CAIRO_STATUS_SUCCESS;
            cairo_surface_destroy(surface);
          } else {
            line["error"] = error ? error->message : "no snapshot";
          }
          if (error) g_error_free(error);
          write_line(std::move(line));
        },
        new Shot{id, request["snapshot"].get<std::string>()});
    return;
  }
  const bool child = request.contains("target") && request["target"] == "child";
  WebKitWebView* view = child ? newest_child(window) : window.view();
  if (!view || !request.contains("script") || !request["script"].is_string()) {
    write_line({{"event", "script"}, {"id", id}, {"error", view ? "no script" : "no such view"}});
    return;
  }
  const std::string body = request["script"].get<std::string>();
  webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                 on_script_done, new ScriptCall{id});
}

// Reads the requests the test appended to KESTROVA_PROBE_SCRIPTS since the last look; on each
// write the file's monitor reports, and once a second besides.
gboolean poll_requests(gpointer data) {
  auto* window = static_cast<PanelWindow*>(data);
  static std::streamoff done = 0;
  std::ifstream in(std::getenv("KESTROVA_PROBE_SCRIPTS"), std::ios::binary);
  if (!in) return G_SOURCE_CONTINUE;
  in.seekg(done);
  std::string line;
  while (std::getline(in, line)) {
    if (in.eof()) break;  // a line still being written
    done += std::streamoff(line.size() + 1);
    if (auto request = kestrova_core::json::parse(line)) run_request(*window, *request);
  }
  return G_SOURCE_CONTINUE;
}

void mark(const char* name) { write_line({{"event", "mark"}, {"name", name}}); }

// The program's own code runs once the loader has mapped and linked every library.
[[maybe_unused]] const bool loaded_marked = (mark("loaded"), true);

void on_resource_finished(WebKitWebResource* resource, gpointer) {
  write_line({{"event", "resource"}, {"stage", "finished"}, {"uri", webkit_web_resource_get_uri(resource)}});
}

void on_resource_started(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*, gpointer) {
  write_line({{"event", "resource"}, {"stage", "started"}, {"uri", webkit_web_resource_get_uri(resource)}});
  g_signal_connect(resource, "finished", G_CALLBACK(on_resource_finished), nullptr);
}

void on_main_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  mark(event == WEBKIT_LOAD_STARTED     ? "load-started"
       : event == WEBKIT_LOAD_COMMITTED ? "load-committed"
       : event == WEBKIT_LOAD_FINISHED  ? "load-finished"
                                        : "load-redirected");
}

// Runs `script` at the start of every document of the panel's page; the page's messages to
// `handler` reach `received`.
void add_page_script(WebKitUserContentManager* content, const char* script, const char* handler, GCallback received) {
  WebKitUserScript* user_script = webkit_user_script_new(script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  webkit_user_content_manager_register_script_message_handler(content, handler);
  g_signal_connect(content, (std::string("script-message-received::") + handler).c_str(), received, nullptr);
}

// A step that marks its own end.
template <typename Result, typename... Arguments>
std::function<Result(Arguments...)> marked(std::function<Result(Arguments...)> step, const char* name) {
  return [step = std::move(step), name](Arguments... arguments) -> Result {
    if constexpr (std::is_void_v<Result>) {
      step(arguments...);
      mark(name);
    } else {
      Result result = step(arguments...);
      mark(name);
      return result;
    }
  };
}

}  // namespace

void mark_steps(kestrova_app::run::SetupSteps& steps) {
  steps.log_folder = [next = std::move(steps.log_folder)] {
    mark("setup");
    return next();
  };
  steps.init_logs = marked(std::move(steps.init_logs), "logs");
  steps.start_engine = marked(std::move(steps.start_engine), "engine");
  steps.make_panel = marked(std::move(steps.make_panel), "panel");
  steps.load_page = marked(std::move(steps.load_page), "load");
  steps.create_tray = marked(std::move(steps.create_tray), "tray");
  steps.start_agent = marked(std::move(steps.start_agent), "agent");
  steps.register_power = marked(std::move(steps.register_power), "power");
  steps.start_updater = marked(std::move(steps.start_updater), "updater");
  steps.show_panel = marked(std::move(steps.show_panel), "shown");
}

void mark_view_made() { mark("view"); }

void attach_probe(PanelWindow& window) {
  g_signal_connect(window.view(), "resource-load-started", G_CALLBACK(on_resource_started), nullptr);
  g_signal_connect(window.view(), "load-changed", G_CALLBACK(on_main_load), nullptr);
  started_ms();
  probed = &window;
  webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(window.view()), true);
  window.observe_call = on_call;
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(window.view());
  add_page_script(content, std::getenv("KESTROVA_PROBE_EVENT_COUNTS") ? kPageEventCountsScript : kPageEventsScript,
                  "kestrova_probe", G_CALLBACK(on_page_event));
  add_page_script(content, kDrawnScript, "kestrova_probe_drawn", G_CALLBACK(on_drawn));
  // Emission hooks run before the signal's handlers: every child navigation is seen as it
  // is asked for, the refused ones included.
  g_signal_add_emission_hook(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0, on_decide_hook, nullptr,
                             nullptr);
  g_signal_connect(window.view(), "load-changed", G_CALLBACK(on_load_changed), &window);
  g_signal_connect(window.window(), "map-event", G_CALLBACK(on_map), nullptr);
  // After the shell's own handler, which may have refused the menu or cut it down.
  g_signal_connect(window.view(), "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect(window.view(), "context-menu-dismissed",
                   G_CALLBACK(+[](WebKitWebView*, gpointer) { write_line({{"event", "context-menu-dismissed"}}); }),
                   nullptr);
  g_signal_connect(window.window(), "unmap-event", G_CALLBACK(on_unmap), nullptr);
  g_signal_connect(window.children(), "add", G_CALLBACK(on_child_added), nullptr);
  g_signal_connect(window.children(), "remove", G_CALLBACK(on_child_removed), nullptr);
  if (const char* requests = std::getenv("KESTROVA_PROBE_SCRIPTS")) {
    // The test's writes are picked up as the file's monitor tells of them.
    GFile* file = g_file_new_for_path(requests);
    // The monitor is kept for the life of the process.
    if (GFileMonitor* monitor = g_file_monitor_file(file, G_FILE_MONITOR_NONE, nullptr, nullptr)) {
      g_file_monitor_set_rate_limit(monitor, 0);
      g_signal_connect(monitor, "changed", G_CALLBACK(+[](GFileMonitor*, GFile*, GFile*, GFileMonitorEvent, gpointer data) {
                         poll_requests(data);
                       }),
                       &window);
    }
    g_object_unref(file);
    poll_requests(&window);
    g_timeout_add(kRequestsBackstopMs, poll_requests, &window);
  }
}

}  // namespace kestrova_shell
