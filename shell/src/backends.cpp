/*
 * Picks the order in which GDK tries its display backends, from the environment and a short
 * question to the Wayland compositor. The compositor is asked over a connection of its own, closed
 * again before the answer is used.
 */
#include "kestrova_shell/backends.hpp"

#include <wayland-client.h>

#include <cstdlib>
#include <cstring>

namespace kestrova_shell {
namespace {

constexpr const char* kX11First = "x11,wayland";
constexpr const char* kWaylandFirst = "wayland,x11";
constexpr const char* kLayerShell = "zwlr_layer_shell_v1";

void on_global(void* offered, wl_registry*, uint32_t, const char* interface, uint32_t) {
  if (std::strcmp(interface, kLayerShell) == 0) *static_cast<bool*>(offered) = true;
}

// libwayland aborts on an event whose listener entry is null, so this one is filled though
// removals don't matter here.
void on_global_remove(void*, wl_registry*, uint32_t) {}

// Whether the compositor of WAYLAND_DISPLAY lists the layer shell among its globals.
bool compositor_offers_layer_shell() {
  wl_display* display = wl_display_connect(nullptr);
  if (!display) return false;
  bool offered = false;
  static const wl_registry_listener listener{on_global, on_global_remove};
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &listener, &offered);
  // The registry's events are dispatched in here: when the roundtrip returns, the globals present
  // at the request have been announced and `offered` is final. A negative result is a broken
  // connection and counts as no layer shell.
  const bool answered = wl_display_roundtrip(display) >= 0;
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  return answered && offered;
}

}  // namespace

const char* allowed_backends() {
  // Without both, GDK takes the one there is.
  if (!std::getenv("WAYLAND_DISPLAY") || !std::getenv("DISPLAY")) return kX11First;
  return compositor_offers_layer_shell() ? kWaylandFirst : kX11First;
}

}  // namespace kestrova_shell
