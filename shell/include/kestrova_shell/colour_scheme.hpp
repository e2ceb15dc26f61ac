// Whether the desktop's panels are dark, so that the tray icon's pixmap can be drawn in a
// colour that stands out on them.
//
// The desktop's own preference comes first: the settings portal's "color-scheme" in the
// namespace "org.freedesktop.appearance" (1 prefers dark, 2 prefers light). Where no portal
// answers, or it states no preference, the GTK theme decides: dark when its window background
// is darker than its text. `ColourScheme` reads both at start, the portal without blocking,
// and tells its listener whenever the answer changes (the portal's SettingChanged signal, a
// new GTK theme or dark variant from the desktop's settings).
//
// The program's own windows follow the portal's preference too: GTK's dark variant
// (gtk-application-prefer-dark-theme) is switched on for "prefer dark" and off for "prefer
// light", and left as the desktop set it without a preference. WebKit takes the page's
// "prefers-color-scheme" from it, so the page's "system" appearance is the desktop's.
//
//   ColourScheme scheme(session_bus, [&](bool dark) { tray.set_dark(dark); });
//   tray.set_dark(scheme.dark());
//
// Main thread only.
#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <optional>

namespace kestrova_shell {

enum class Preference { none, dark, light };

// The portal's colour-scheme value as a preference: 1 dark, 2 light, anything else none.
Preference portal_preference(std::uint32_t value);

// Whether a theme with this window background and text colour is dark.
bool dark_theme(const GdkRGBA& background, const GdkRGBA& text);

// Whether the panels are dark: the preference when there is one, else the theme.
bool panels_dark(Preference preference, bool theme_dark);

class ColourScheme {
 public:
  // `bus`: the session bus the portal is asked on (none: the GTK theme alone decides).
  ColourScheme(GDBusConnection* bus, std::function<void(bool dark)> on_change);
  ~ColourScheme();
  ColourScheme(const ColourScheme&) = delete;
  ColourScheme& operator=(const ColourScheme&) = delete;

  bool dark() const { return dark_; }

 private:
  void update();
  void take_portal_value(GVariant* value);
  // Sets GTK's dark variant from the preference.
  void follow_in_views();
  static bool theme_is_dark();

  std::function<void(bool)> on_change_;
  GDBusConnection* connection_ = nullptr;
  GCancellable* cancellable_ = nullptr;
  guint subscription_ = 0;
  Preference preference_ = Preference::none;
  // The dark variant as the desktop's settings had it before the preference changed it.
  std::optional<bool> theme_prefers_dark_;
  bool dark_ = false;
  // The look at the new GTK theme, once GTK has loaded it.
  guint pending_ = 0;
};

}  // namespace kestrova_shell
