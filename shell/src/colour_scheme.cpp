/*
 * Decides whether the panels are dark and reports when that changes. A preference from the
 * desktop's settings portal wins; without one, the GTK theme's window colours are compared. The
 * constructor starts from the theme, then listens for changes and asks the portal without waiting.
 * Both sources end in update(), which calls `on_change_` only when the result differs from
 * `dark_`. The callbacks hold a bare `this`, so the destructor must take them all back.
 */
#include "kestrova_shell/colour_scheme.hpp"

#include <cmath>
#include <string>

#include "kestrova_core/log.hpp"
#include "kestrova_core/panic.hpp"

namespace kestrova_shell {
namespace {

constexpr std::string_view kTarget = "kestrova_app::tray";
constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColourScheme = "color-scheme";
constexpr std::uint32_t kPrefersDark = 1;
constexpr std::uint32_t kPrefersLight = 2;
// GTK's switch to the dark variant of its theme; WebKit's "prefers-color-scheme" follows it.
constexpr const char* kPreferDark = "gtk-application-prefer-dark-theme";
// A portal that is started for the question may take a moment; the GTK theme stands meanwhile.
constexpr int kPortalWaitMs = 10000;

// WCAG's relative luminance of one sRGB channel.
double linear(double channel) {
  // For example, 0.04 gives 0.0031 by the straight part and 0.5 gives about 0.214 by the curve.
  return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

double luminance(const GdkRGBA& colour) {
  // The weights add up to 1, so black gives 0 and white 1. Alpha is not looked at.
  return 0.2126 * linear(colour.red) + 0.7152 * linear(colour.green) + 0.0722 * linear(colour.blue);
}

}  // namespace

Preference portal_preference(std::uint32_t value) {
  if (value == kPrefersDark) return Preference::dark;
  if (value == kPrefersLight) return Preference::light;
  // Anything but 1 and 2, 0 for instance, leaves the choice to the theme.
  return Preference::none;
}

// No fixed threshold: a mid grey of 0.5 (luminance 0.214) is dark under white text (1) and light
// under black text (0). Equal luminances count as light.
bool dark_theme(const GdkRGBA& background, const GdkRGBA& text) { return luminance(background) < luminance(text); }

bool panels_dark(Preference preference, bool theme_dark) {
  if (preference == Preference::none) return theme_dark;
  return preference == Preference::dark;
}

ColourScheme::ColourScheme(GDBusConnection* bus, std::function<void(bool dark)> on_change)
    : on_change_(std::move(on_change)) {
  // Set directly rather than through update(), so the starting value causes no call of
  // `on_change_`.
  dark_ = theme_is_dark();
  if (GtkSettings* settings = gtk_settings_get_default()) {
    const auto changed = G_CALLBACK(+[](GtkSettings*, GParamSpec*, gpointer self) {
      auto* scheme = static_cast<ColourScheme*>(self);
      // One theme switch can change both settings; a single idle call covers them, and reads the
      // colours after the notifications are over.
      if (scheme->pending_) return;
      scheme->pending_ = g_idle_add(
          +[](gpointer self) {
            auto* scheme = static_cast<ColourScheme*>(self);
            // Cleared first: the source ends with this call, so the destructor must not remove it,
            // and a change made during update() can queue a new one.
            scheme->pending_ = 0;
            kestrova_core::guard_thread([&] { scheme->update(); });
            return G_SOURCE_REMOVE;
          },
          self);
    });
    g_signal_connect(settings, "notify::gtk-theme-name", changed, this);
    g_signal_connect(settings, (std::string("notify::") + kPreferDark).c_str(), changed, this);
  }

  if (!bus) return;
  connection_ = G_DBUS_CONNECTION(g_object_ref(bus));
  // Subscribed before the value is read below, so a change in between is not missed. The namespace
  // filters on the signal's first argument, which leaves only the key to check.
  subscription_ = g_dbus_connection_signal_subscribe(
      connection_, kPortalName, kSettingsInterface, "SettingChanged", kPortalPath, kAppearance,
      G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
          gpointer self) {
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        // The key is borrowed from `parameters`; the value is a new reference, released below.
        g_variant_get(parameters, "(&s&sv)", nullptr, &key, &value);
        if (std::string_view(key) == kColourScheme)
          kestrova_core::guard_thread([&] { static_cast<ColourScheme*>(self)->take_portal_value(value); });
        g_variant_unref(value);
      },
      this, nullptr);
  cancellable_ = g_cancellable_new();
  g_dbus_connection_call(
      connection_, kPortalName, kPortalPath, kSettingsInterface, "Read", g_variant_new("(ss)", kAppearance, kColourScheme),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kPortalWaitMs, cancellable_,
      +[](GObject* source, GAsyncResult* result, gpointer self) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (!reply) {
          // No portal on this desktop (or the object is gone): the GTK theme decides.
          if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
            KLOG_DEBUG(kTarget, "no colour scheme from the settings portal", {"error", error->message});
          g_error_free(error);
          return;
        }
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        kestrova_core::guard_thread([&] { static_cast<ColourScheme*>(self)->take_portal_value(value); });
        g_variant_unref(value);
        g_variant_unref(reply);
      },
      this);
}

ColourScheme::~ColourScheme() {
  // Both handlers were connected with `this` as data, so one call removes them.
  if (GtkSettings* settings = gtk_settings_get_default()) g_signal_handlers_disconnect_by_data(settings, this);
  if (pending_) g_source_remove(pending_);
  if (cancellable_) {
    // The callback of "Read" still runs after this, with a cancelled error even if the reply had
    // already come, and returns without touching the object.
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
  }
  if (subscription_) g_dbus_connection_signal_unsubscribe(connection_, subscription_);
  if (connection_) g_object_unref(connection_);
}

void ColourScheme::take_portal_value(GVariant* value) {
  // Older portals wrap the value in a second variant.
  GVariant* inner = g_variant_ref(value);
  // A wrapped uint32 1 takes one turn and means dark; a bare uint32 2 takes none and means light.
  // Each turn drops the outer reference, and the one taken above keeps the caller's `value`
  // untouched.
  while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
    GVariant* next = g_variant_get_variant(inner);
    g_variant_unref(inner);
    inner = next;
  }
  // A value of another type counts as no preference.
  preference_ = g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32) ? portal_preference(g_variant_get_uint32(inner))
                                                                    : Preference::none;
  g_variant_unref(inner);
  // Before update(): switching the dark variant can change the very colours that theme_is_dark()
  // reads.
  follow_in_views();
  update();
}

void ColourScheme::follow_in_views() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return;
  // The program's own windows, and with them the page's "prefers-color-scheme", take the
  // desktop's preference; without one, the dark variant is as the desktop's settings left it.
  if (!theme_prefers_dark_) {
    // Read once, before the first write below, so it holds the desktop's setting and not ours.
    // With false found here, a dark preference sets true, and a later return to none sets false
    // again.
    gboolean dark = false;
    g_object_get(settings, kPreferDark, &dark, nullptr);
    theme_prefers_dark_ = dark != 0;
  }
  const bool dark = preference_ == Preference::none ? *theme_prefers_dark_ : preference_ == Preference::dark;
  gboolean now = false;
  g_object_get(settings, kPreferDark, &now, nullptr);
  // Written only on a difference, since setting it notifies the handler above and queues another
  // update.
  if ((now != 0) != dark) g_object_set(settings, kPreferDark, gboolean(dark), nullptr);
}

void ColourScheme::update() {
  const bool dark = panels_dark(preference_, theme_is_dark());
  if (dark == dark_) return;
  dark_ = dark;
  if (on_change_) on_change_(dark);
}

bool ColourScheme::theme_is_dark() {
  GdkScreen* screen = gdk_screen_get_default();
  if (!screen) return false;
  // The path describes a window to the theme's CSS, so its colours can be looked up without
  // creating one.
  GtkWidgetPath* path = gtk_widget_path_new();
  gtk_widget_path_append_type(path, GTK_TYPE_WINDOW);
  // Position -1 is the element just appended; the name makes the theme's rules for `window` match.
  gtk_widget_path_iter_set_object_name(path, -1, "window");
  GtkStyleContext* style = gtk_style_context_new();
  gtk_style_context_set_path(style, path);
  gtk_style_context_set_screen(style, screen);
  // As a window's own context: themes colour windows through this class.
  gtk_style_context_add_class(style, GTK_STYLE_CLASS_BACKGROUND);
  GdkRGBA text{};
  gtk_style_context_get_color(style, GTK_STATE_FLAG_NORMAL, &text);
  GdkRGBA* background = nullptr;
  gtk_style_context_get(style, GTK_STATE_FLAG_NORMAL, GTK_STYLE_PROPERTY_BACKGROUND_COLOR, &background, nullptr);
  // Without a background colour, as without a screen, the theme counts as light.
  const bool dark = background && dark_theme(*background, text);
  if (background) gdk_rgba_free(background);
  g_object_unref(style);
  gtk_widget_path_unref(path);
  return dark;
}

}  // namespace kestrova_shell
