// A pointer for a Wayland compositor whose seat has none (a headless sway): moves it to a point
// of the screen and clicks there, through the compositor's virtual pointer protocol. A test
// tool, run by the end-to-end tests like xdotool on X11.
//
//   kestrova-virtual-pointer --hold &
//   kestrova-virtual-pointer <screen width> <screen height> <x> <y> [<button> [<clicks>]]
//
// The seat has a pointer only while some virtual pointer exists, and programs take the seat's
// pointer a moment after it appears: events of a pointer made just for them would reach none.
// So one run holds a pointer for the session (`--hold`, until it is ended), and each click is a
// run of its own beside it. Button 1 is the left, 2 the middle and 3 the right one, as on X11;
// without a button the pointer only moves. Exits 0 once the compositor has taken every event.
#include <linux/input-event-codes.h>
#include <wayland-client.h>

#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

namespace {

struct Globals {
  wl_seat* seat = nullptr;
  zwlr_virtual_pointer_manager_v1* pointers = nullptr;
};

void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
  auto* globals = static_cast<Globals*>(data);
  if (std::strcmp(interface, wl_seat_interface.name) == 0 && !globals->seat)
    globals->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  else if (std::strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0)
    globals->pointers = static_cast<zwlr_virtual_pointer_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1));
}

void on_global_remove(void*, wl_registry*, uint32_t) {}

bool number(const char* text, unsigned long& out) {
  char* end = nullptr;
  out = std::strtoul(text, &end, 10);
  return end && *end == '\0' && end != text;
}

}  // namespace

int main(int argc, char** argv) {
  const bool hold = argc == 2 && std::strcmp(argv[1], "--hold") == 0;
  unsigned long width = 0, height = 0, x = 0, y = 0, button = 0, clicks = 1;
  if (!hold && (argc < 5 || argc > 7 || !number(argv[1], width) || !number(argv[2], height) || !number(argv[3], x) ||
      !number(argv[4], y) || (argc > 5 && !number(argv[5], button)) || (argc > 6 && !number(argv[6], clicks)) ||
      button > 3)) {
    std::fprintf(stderr, "usage: %s --hold | <screen width> <screen height> <x> <y> [<button 1-3> [<clicks>]]\n", argv[0]);
    return 2;
  }
  wl_display* display = wl_display_connect(nullptr);
  if (!display) {
    std::fprintf(stderr, "kestrova-virtual-pointer: no Wayland display\n");
    return 1;
  }
  Globals globals;
  static const wl_registry_listener listener{on_global, on_global_remove};
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &listener, &globals);
  wl_display_roundtrip(display);
  if (!globals.pointers) {
    std::fprintf(stderr, "kestrova-virtual-pointer: the compositor offers no virtual pointer\n");
    return 1;
  }
  zwlr_virtual_pointer_v1* pointer = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(globals.pointers, globals.seat);
  if (hold) {
    while (wl_display_dispatch(display) >= 0) {
    }
    return 1;
  }
  // Event times in ms of the monotonic clock, as input devices stamp them, so that clicks of
  // separate runs never seem to come before one another.
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  auto time = uint32_t(now.tv_sec * 1000 + now.tv_nsec / 1000000);
  zwlr_virtual_pointer_v1_motion_absolute(pointer, time, uint32_t(x), uint32_t(y), uint32_t(width), uint32_t(height));
  zwlr_virtual_pointer_v1_frame(pointer);
  const uint32_t codes[] = {0, BTN_LEFT, BTN_MIDDLE, BTN_RIGHT};
  for (unsigned long i = 0; button && i < clicks; ++i) {
    for (const uint32_t state : {WL_POINTER_BUTTON_STATE_PRESSED, WL_POINTER_BUTTON_STATE_RELEASED}) {
      zwlr_virtual_pointer_v1_button(pointer, time += 10, codes[button], state);
      zwlr_virtual_pointer_v1_frame(pointer);
    }
  }
  const bool taken = wl_display_roundtrip(display) >= 0;
  zwlr_virtual_pointer_v1_destroy(pointer);
  zwlr_virtual_pointer_manager_v1_destroy(globals.pointers);
  if (globals.seat) wl_seat_destroy(globals.seat);
  wl_registry_destroy(registry);
  wl_display_roundtrip(display);
  wl_display_disconnect(display);
  return taken ? 0 : 1;
}
