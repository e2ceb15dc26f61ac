// The shell benchmark's peer: the least a GTK 3 + WebKitGTK program needs to show the panel's
// page. One 400 × 640 window with one web view, the built page served from its folder under
// the same custom scheme and origin as the program's, and nothing else: no command bridge (the
// page runs in its preview mode), no tray, no engine.
//
//   kestrova-bare-window [--defaults] [--tiny | --ticking] DIST
//
// By default it paints the way a careful WebKitGTK program would on a computer without a GPU,
// as the program does: compositing off, the DMA-BUF renderer off, CPU painting, no OpenGL in
// its own process (GTK's off, and an empty list of EGL drivers while the dispatch library reads
// it), and WebKit's view transitions off (without compositing WebKitGTK cannot show a page that
// starts one). --defaults leaves every choice to WebKit. --tiny shows a two-line page instead of
// the panel's: the floor. --ticking shows the tiny page with a number that changes every second:
// the floor of a live page.
//
// Like the program's probe, with KESTROVA_PROBE_FILE set it appends JSON lines there:
// {"event":"page","ms":…} once the page has drawn text, {"event":"mark","name":"view"} as the
// web view has been made, {"event":"drawn"} at the first frame that draws the page's text (a
// screen's, [data-screen], on the panel's page; the body's on the tiny page), {"event":"mapped"}
// and {"event":"unmapped"} as the window shows and hides, "ms" counting from the process's
// start and "monotonicMs" on the monotonic clock. SIGUSR1 shows or hides the window, as a click
// on the program's tray icon does.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <EGL/egl.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

constexpr int kWidth = 400;
constexpr int kHeight = 640;
constexpr const char* kScheme = "kestrova";
constexpr const char* kOrigin = "kestrova://app/";
constexpr guint kPollMs = 20;
constexpr const char* kTinyPage = "<!doctype html><p>Kestrova</p><p>A bare window.</p>";
constexpr const char* kTickingPage =
    "<!doctype html><p>Kestrova</p><p id=n>0</p>"
    "<script>let n = 0; setInterval(() => { document.getElementById('n').textContent = ++n; }, 1000);</script>";
// Tells the "drawn" handler at the animation frame after the page first holds text: the frame
// that draws it. The program's probe watches the panel's screens the same way.
constexpr const char* kDrawnScript = R"(
(() => {
  const observer = new MutationObserver(() => {
    const shown = document.querySelector("[data-screen]") ?? document.body;
    if (!shown || !shown.textContent.trim()) return;
    observer.disconnect();
    requestAnimationFrame(() => window.webkit.messageHandlers.drawn.postMessage(""));
  });
  observer.observe(document, { childList: true, subtree: true, characterData: true });
})();
)";

std::filesystem::path dist;

double now_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1e6;
}

// The process's start on the monotonic clock: field 22 of /proc/self/stat, in clock ticks.
double started_ms() {
  static const double start = [] {
    char buffer[1024] = {};
    std::FILE* stat = std::fopen("/proc/self/stat", "r");
    const std::size_t n = stat ? std::fread(buffer, 1, sizeof buffer - 1, stat) : 0;
    if (stat) std::fclose(stat);
    const char* field = std::strrchr(buffer, ')');
    for (int i = 2; field && i < 22; ++i) field = std::strchr(field + 1, ' ');
    const double ticks = field && buffer + n > field ? std::strtod(field + 1, nullptr) : 0;
    return 1000.0 * ticks / double(sysconf(_SC_CLK_TCK));
  }();
  return start;
}

void write_line(const char* event, const char* name = nullptr) {
  const char* path = std::getenv("KESTROVA_PROBE_FILE");
  if (!path) return;
  if (std::FILE* out = std::fopen(path, "a")) {
    std::fprintf(out, "{\"event\":\"%s\",", event);
    if (name) std::fprintf(out, "\"name\":\"%s\",", name);
    std::fprintf(out, "\"ms\":%.3f,\"monotonicMs\":%.3f}\n", now_ms() - started_ms(), now_ms());
    std::fclose(out);
  }
}

const char* content_type(const std::filesystem::path& file) {
  const std::string ending = file.extension().string();
  if (ending == ".html") return "text/html";
  if (ending == ".js") return "text/javascript";
  if (ending == ".css") return "text/css";
  if (ending == ".woff2") return "font/woff2";
  if (ending == ".png") return "image/png";
  if (ending == ".json") return "application/json";
  return "application/octet-stream";
}

// A file of the built page; a path that names none (a route such as /settings) gets the
// entry document, as the program's asset table answers.
void serve(WebKitURISchemeRequest* request, gpointer) {
  std::filesystem::path file = dist / std::filesystem::path(webkit_uri_scheme_request_get_path(request)).relative_path();
  if (!std::filesystem::is_regular_file(file)) file = dist / "index.html";
  gchar* body = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  if (!g_file_get_contents(file.c_str(), &body, &size, &error)) {
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(body, gssize(size), g_free);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(size));
  webkit_uri_scheme_response_set_content_type(response, content_type(file));
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Reads the page's text until it has some, then reports it once.
gboolean poll_text(gpointer view) {
  webkit_web_view_evaluate_javascript(
      WEBKIT_WEB_VIEW(view), "document.body ? document.body.innerText : ''", -1, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer) {
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        gchar* text = value && jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
        if (text && *text)
          write_line("page");
        else
          g_timeout_add(kPollMs, poll_text, source);
        g_free(text);
        if (value) g_object_unref(value);
      },
      nullptr);
  return G_SOURCE_REMOVE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) poll_text(view);
}

gboolean toggle(gpointer window) {
  if (gtk_widget_get_visible(GTK_WIDGET(window)))
    gtk_widget_hide(GTK_WIDGET(window));
  else
    gtk_widget_show(GTK_WIDGET(window));
  return G_SOURCE_CONTINUE;
}

bool has_render_node() {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", error))
    if (entry.path().filename().string().starts_with("renderD")) return true;
  return false;
}

// Keeps software OpenGL out of this process (its web processes keep theirs): GTK's own use is
// turned off, and the EGL dispatch library, which reads its list of drivers once, reads an
// empty one; the list is back before any web process starts.
void keep_opengl_out() {
  setenv("GDK_GL", "disable", 0);
  if (std::getenv("__EGL_VENDOR_LIBRARY_FILENAMES") || std::getenv("__EGL_VENDOR_LIBRARY_DIRS")) return;
  setenv("__EGL_VENDOR_LIBRARY_FILENAMES", "", 1);
  eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  unsetenv("__EGL_VENDOR_LIBRARY_FILENAMES");
}

}  // namespace

int main(int argc, char** argv) {
  bool careful = true;
  const char* tiny = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--defaults")
      careful = false;
    else if (argument == "--tiny")
      tiny = kTinyPage;
    else if (argument == "--ticking")
      tiny = kTickingPage;
    else
      dist = argument;
  }
  if (dist.empty() && !tiny) {
    std::fputs("usage: kestrova-bare-window [--defaults] [--tiny | --ticking] DIST\n", stderr);
    return 2;
  }
  started_ms();
  if (careful) {
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    if (!has_render_node()) {
      setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
      keep_opengl_out();
    }
  }
  gtk_init(&argc, &argv);

  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, kScheme, serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  write_line("mark", "view");
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  WebKitUserScript* drawn = webkit_user_script_new(kDrawnScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, drawn);
  webkit_user_script_unref(drawn);
  webkit_user_content_manager_register_script_message_handler(content, "drawn");
  g_signal_connect(content, "script-message-received::drawn",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) { write_line("drawn"); }),
                   nullptr);
  if (careful) {
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
      WebKitFeature* feature = webkit_feature_list_get(features, i);
      if (std::string_view(webkit_feature_get_identifier(feature)) == "ViewTransitions")
        webkit_settings_set_feature_enabled(settings, feature, false);
    }
    webkit_feature_list_unref(features);
  }
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) {
                     write_line("mapped");
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(window, "unmap-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) {
                     write_line("unmapped");
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_unix_signal_add(SIGUSR1, toggle, window);
  gtk_widget_show_all(window);

  if (tiny)
    webkit_web_view_load_html(view, tiny, kOrigin);
  else
    webkit_web_view_load_uri(view, kOrigin);
  gtk_main();
  return 0;
}
