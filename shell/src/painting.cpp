#include "kestrova_shell/painting.hpp"

#include <EGL/egl.h>

#include <cstdlib>
#include <string_view>
#include <system_error>

namespace kestrova_shell {
namespace {

constexpr std::string_view kRenderNodePrefix = "renderD";
// WebKit's switch from OpenGL painting to painting on the CPU.
constexpr const char* kCpuPaintingVariable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
// WebKit's switch that turns compositing off in every view.
constexpr const char* kNoCompositingVariable = "WEBKIT_DISABLE_COMPOSITING_MODE";
// WebKit's switch that keeps the UI process from sharing painted frames through DMA-BUF
// buffers, which it sets up through OpenGL even for pages that are not composited.
constexpr const char* kDmaBufRendererVariable = "WEBKIT_DISABLE_DMABUF_RENDERER";
// GTK's switch for its own use of OpenGL.
constexpr const char* kGdkGlVariable = "GDK_GL";
// Where the OpenGL dispatch library (libglvnd) looks for the EGL drivers it may load: files,
// then folders.
constexpr const char* kEglDriverFilesVariable = "__EGL_VENDOR_LIBRARY_FILENAMES";
constexpr const char* kEglDriverFoldersVariable = "__EGL_VENDOR_LIBRARY_DIRS";
// The WebKit feature behind `document.startViewTransition`.
constexpr std::string_view kViewTransitions = "ViewTransitions";

// Whether the user set WebKit's switch `variable` to turn something off.
bool switched_off(const char* variable) {
  const char* value = std::getenv(variable);
  return value && std::string_view(value) != "0";
}

// Turns WebKit's view transitions off in `settings` (none: only asks whether this WebKit has
// the switch); whether it has.
bool turn_off_view_transitions(WebKitSettings* settings) {
  bool found = false;
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (webkit_feature_get_identifier(feature) != kViewTransitions) continue;
    if (settings) webkit_settings_set_feature_enabled(settings, feature, false);
    found = true;
  }
  webkit_feature_list_unref(features);
  return found;
}

// Keeps Mesa's software OpenGL out of this process; the web processes keep theirs. GTK would
// load it only to pick a window format, and WebKit's UI process only to share composited frames
// with its web processes; loading it costs about 50 MB (its compiler, LLVM, most of all) and
// 100 to 200 ms at start. The dispatch library reads its list of drivers once, the first time it
// is asked: asked now with an empty list, it keeps none for this process, and the list goes
// back to what it was before any web process starts with it.
void keep_opengl_out() {
  setenv(kGdkGlVariable, "disable", 0);
  if (std::getenv(kEglDriverFilesVariable) || std::getenv(kEglDriverFoldersVariable)) return;
  setenv(kEglDriverFilesVariable, "", 1);
  eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  unsetenv(kEglDriverFilesVariable);
}

}  // namespace

bool has_render_node(const std::filesystem::path& folder) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error))
    if (entry.path().filename().string().starts_with(kRenderNodePrefix)) return true;
  return false;
}

Painting choose_painting(const std::filesystem::path& render_nodes) {
  // A user who turned compositing or the DMA-BUF renderer off gets the rest of this painting
  // too: with either off, WebKitGTK ends the program at the page's first view transition.
  if (!switched_off(kNoCompositingVariable) && !switched_off(kDmaBufRendererVariable) &&
      has_render_node(render_nodes))
    return {};
  setenv(kCpuPaintingVariable, "1", 0);
  // Without compositing WebKitGTK shows a page that starts a view transition blank, or ends
  // the program: a WebKit whose view transitions cannot be turned off keeps compositing.
  if (!turn_off_view_transitions(nullptr)) return {};
  setenv(kDmaBufRendererVariable, "1", 0);
  keep_opengl_out();
  return {.composited = false};
}

void paint_view(WebKitSettings* settings, const Painting& painting) {
  if (painting.composited) return;
  // The page checks for view transitions and changes screens without them.
  turn_off_view_transitions(settings);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

Painting painting_of(WebKitSettings* settings) {
  return {.composited = webkit_settings_get_hardware_acceleration_policy(settings) !=
                        WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER};
}

}  // namespace kestrova_shell
