#include "kestrova_shell/probe.hpp"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "kestrova_core/json.hpp"

namespace kestrova_shell {
namespace {

using kestrova_core::json::Value;

constexpr guint kPollMs = 20;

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

// Reads the page's text until it has some, then reports it once per load.
gboolean poll_text(gpointer data) {
  auto* window = static_cast<PanelWindow*>(data);
  webkit_web_view_evaluate_javascript(
      window->view(), "document.body ? document.body.innerText : ''", -1, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* window = static_cast<PanelWindow*>(data);
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        std::string text;
        if (value && jsc_value_is_string(value)) {
          char* chars = jsc_value_to_string(value);
          text = chars ? chars : "";
          g_free(chars);
        }
        if (value) g_object_unref(value);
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

gboolean on_map(GtkWidget* widget, GdkEvent*, gpointer) {
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
  gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
  write_line({{"event", "mapped"}, {"x", x}, {"y", y}, {"width", width}, {"height", height}});
  return FALSE;
}

gboolean on_unmap(GtkWidget*, GdkEvent*, gpointer) {
  write_line({{"event", "unmapped"}});
  return FALSE;
}

void on_child_added(GtkContainer*, GtkWidget*, gpointer) { write_line({{"event", "child-added"}}); }
void on_child_removed(GtkContainer*, GtkWidget*, gpointer) { write_line({{"event", "child-removed"}}); }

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

// One request of the test: {"id", "target": "main" | "child", "script"} runs the script as the
// body of an async function in that view's page and reports its (awaited) value as a
// "script" line; {"id", "snapshot": PATH} writes the main view's visible part there as a PNG
// and reports a "snapshot" line with the id.
void run_request(PanelWindow& window, const Value& request) {
  const Value id = request.contains("id") ? request["id"] : Value();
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

// Reads the requests the test appended to KESTROVA_PROBE_SCRIPTS since the last look.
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

}  // namespace

void attach_probe(PanelWindow& window) {
  started_ms();
  webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(window.view()), true);
  g_signal_connect(window.view(), "load-changed", G_CALLBACK(on_load_changed), &window);
  g_signal_connect(window.window(), "map-event", G_CALLBACK(on_map), nullptr);
  g_signal_connect(window.window(), "unmap-event", G_CALLBACK(on_unmap), nullptr);
  g_signal_connect(window.children(), "add", G_CALLBACK(on_child_added), nullptr);
  g_signal_connect(window.children(), "remove", G_CALLBACK(on_child_removed), nullptr);
  if (std::getenv("KESTROVA_PROBE_SCRIPTS")) g_timeout_add(kPollMs, poll_requests, &window);
}

}  // namespace kestrova_shell
