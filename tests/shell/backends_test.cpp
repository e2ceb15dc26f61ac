// Which display backend the program asks GDK for: Wayland first only in a Wayland session whose
// compositor offers the layer shell, told by a compositor of the test's own that lists globals.
#include "kestrova_shell/backends.hpp"

#include <gtest/gtest.h>
#include <wayland-server.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

using kestrova_test::ScopedEnv;

// A compositor that offers one global, named `interface`, on a socket in `folder`, serving its
// clients on a thread of its own.
class Compositor {
 public:
  Compositor(const kestrova_test::TempDir& folder, const char* interface) : runtime_("XDG_RUNTIME_DIR", folder.path().string()) {
    interface_.name = interface;
    interface_.version = 1;
    display_ = wl_display_create();
    socket_ = wl_display_add_socket_auto(display_);
    wl_global_create(display_, &interface_, 1, nullptr, [](wl_client*, void*, uint32_t, uint32_t) {});
    thread_ = std::thread([this] {
      wl_event_loop* loop = wl_display_get_event_loop(display_);
      while (!stop_) {
        wl_event_loop_dispatch(loop, 20);
        wl_display_flush_clients(display_);
      }
    });
  }
  ~Compositor() {
    stop_ = true;
    thread_.join();
    // A client whose hang-up the loop had not yet read when it stopped is still the display's.
    wl_display_destroy_clients(display_);
    wl_display_destroy(display_);
  }
  const char* socket() const { return socket_; }

 private:
  ScopedEnv runtime_;
  wl_interface interface_{};
  wl_display* display_ = nullptr;
  const char* socket_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(AllowedBackends, WaylandFirstOnlyWhereTheCompositorOffersTheLayerShell) {
  kestrova_test::TempDir folder;
  const struct {
    const char* name;
    std::optional<const char*> global;  // the compositor's, none without a compositor
    bool display;                       // DISPLAY set (Xwayland or an X server)
    const char* backends;
  } cases[] = {
      {"a layer-shell compositor with Xwayland (sway)", "zwlr_layer_shell_v1", true, "wayland,x11"},
      {"a compositor without it (mutter) keeps Xwayland first", "gtk_shell1", true, "x11,wayland"},
      {"no compositor at the socket named", std::nullopt, true, "x11,wayland"},
      {"without DISPLAY GDK takes Wayland anyway", "zwlr_layer_shell_v1", false, "x11,wayland"},
  };
  for (const auto& c : cases) {
    std::optional<Compositor> compositor;
    if (c.global) compositor.emplace(folder, *c.global);
    ScopedEnv runtime("XDG_RUNTIME_DIR", folder.path().string());
    ScopedEnv wayland("WAYLAND_DISPLAY", compositor ? std::string(compositor->socket()) : "wayland-none");
    ScopedEnv x11("DISPLAY", c.display ? std::optional<std::string>(":99") : std::nullopt);
    EXPECT_STREQ(kestrova_shell::allowed_backends(), c.backends) << c.name;
  }
  // Outside a Wayland session nothing is asked.
  ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  ScopedEnv x11("DISPLAY", ":99");
  EXPECT_STREQ(kestrova_shell::allowed_backends(), "x11,wayland");
}

}  // namespace
