/*
 * Drives a tray icon and its menu through blocking D-Bus calls, each given up to kCallMs to
 * answer. Property reads go through one helper that unwraps the reply, and menu work starts from a
 * fresh read of the layout, so ids are looked up by label rather than remembered. Failures come
 * back as false, an empty optional or an empty list; only a failed layout read keeps its message.
 */
#include "support/tray_item_client.hpp"

#include <chrono>
#include <cmath>
#include <thread>

namespace kestrova_test {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
// A busy machine can keep the program's main loop from answering for a while.
constexpr int kCallMs = 30000;

}  // namespace

TrayItemClient::TrayItemClient(GDBusConnection* connection, std::string item)
    : connection_(connection), item_(std::move(item)) {}

bool TrayItemClient::activate(int x, int y) {
  GVariant* reply = g_dbus_connection_call_sync(connection_, item_.c_str(), kItemPath, kItemInterface, "Activate",
                                                g_variant_new("(ii)", x, y), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallMs,
                                                nullptr, nullptr);
  if (reply) g_variant_unref(reply);
  // Any reply counts as success, whatever it holds; an error or a timeout gives null.
  return reply != nullptr;
}

// Answers a reference the caller must release, or null when the call failed. The reply is a tuple
// around a variant, and the inner value is what comes back.
GVariant* TrayItemClient::property(const std::string& name) {
  GVariant* reply = g_dbus_connection_call_sync(connection_, item_.c_str(), kItemPath, "org.freedesktop.DBus.Properties",
                                                "Get", g_variant_new("(ss)", kItemInterface, name.c_str()),
                                                G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr, nullptr);
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

std::optional<std::string> TrayItemClient::text_property(const std::string& name) {
  GVariant* value = property(name);
  if (!value) return std::nullopt;
  std::optional<std::string> text;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
    text = g_variant_get_string(value, nullptr);
  } else if (g_variant_is_of_type(value, G_VARIANT_TYPE("(sa(iiay)ss)"))) {
    const gchar* title = nullptr;
    g_variant_get_child(value, 2, "&s", &title);
    // `title` points into `value`, so it is copied before the unref below.
    text = title;
  }
  g_variant_unref(value);
  return text;
}

std::optional<TrayItemClient::Pixmap> TrayItemClient::pixmap() {
  GVariant* value = property("IconPixmap");
  if (!value) return std::nullopt;
  std::optional<Pixmap> pixmap;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE("a(iiay)")) && g_variant_n_children(value) > 0) {
    GVariant* first = g_variant_get_child_value(value, 0);
    GVariant* bytes = g_variant_get_child_value(first, 2);
    gint32 width = 0;
    gint32 height = 0;
    g_variant_get_child(first, 0, "i", &width);
    g_variant_get_child(first, 1, "i", &height);
    gsize size = 0;
    const auto* argb = static_cast<const guint8*>(g_variant_get_fixed_array(bytes, &size, 1));
    // Take the picture only if the bytes match its stated size: 22 by 22 needs 22 * 22 * 4 = 1936.
    // Widening to gsize first keeps the product out of int arithmetic, and later indexing relies
    // on this match.
    if (width > 0 && height > 0 && size == gsize(width) * gsize(height) * 4)
      pixmap = Pixmap{width, height, std::vector<std::uint8_t>(argb, argb + size)};
    g_variant_unref(bytes);
    g_variant_unref(first);
  }
  g_variant_unref(value);
  return pixmap;
}

std::optional<Rgb> TrayItemClient::pixmap_colour() {
  const auto picture = pixmap();
  if (!picture) return std::nullopt;
  // Offset of the middle pixel's alpha byte: for 22 by 22 it is (11 * 22 + 11) * 4 = 1012, with
  // red, green and blue in the three bytes after it.
  const std::size_t at = (std::size_t(picture->height / 2) * std::size_t(picture->width) + std::size_t(picture->width / 2)) * 4;
  // Only alpha 0 counts as transparent; a partly transparent pixel still gives its colour bytes as
  // sent.
  if (picture->argb[at] == 0) return std::nullopt;
  return Rgb{picture->argb[at + 1], picture->argb[at + 2], picture->argb[at + 3]};
}

int TrayItemClient::Pixmap::opaque_pixels(Rgb colour, int tolerance) const {
  int count = 0;
  for (std::size_t at = 0; at + 3 < argb.size(); at += 4)
    if (argb[at] == 0xff && near(Rgb{argb[at + 1], argb[at + 2], argb[at + 3]}, colour, tolerance)) ++count;
  return count;
}

// Reads the menu from the root (0) to full depth (-1) with an empty property filter, which asks
// for all properties. Only the root's direct children become entries, so items of submenus are not
// listed.
std::vector<TrayItemClient::Entry> TrayItemClient::layout() {
  std::vector<Entry> entries;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, item_.c_str(), kMenuPath, kMenuInterface, "GetLayout",
      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), G_VARIANT_TYPE("(u(ia{sv}av))"),
      G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr, &error);
  if (!reply) {
    layout_error_ = error ? error->message : "no reply";
    if (error) g_error_free(error);
    return entries;
  }
  // Cleared only once a reply has come, so an empty list with an empty error means a menu without
  // items.
  layout_error_.clear();
  GVariant* root = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    // Each child is boxed in a variant of its own and has to be unwrapped before its fields can be
    // read.
    GVariant* child = g_variant_get_variant(boxed);
    // Zeroed, so an item without a label or type property ends up as an ordinary entry with an
    // empty label.
    Entry entry{};
    GVariant* properties = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &entry.id, &properties, nullptr);
    const gchar* label = nullptr;
    const gchar* type = nullptr;
    if (g_variant_lookup(properties, "label", "&s", &label)) entry.label = label;
    if (g_variant_lookup(properties, "type", "&s", &type)) entry.separator = std::string_view(type) == "separator";
    entries.push_back(entry);
    g_variant_unref(properties);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(reply);
  return entries;
}

std::vector<std::string> TrayItemClient::menu_labels() {
  std::vector<std::string> labels;
  for (const auto& entry : layout()) labels.push_back(entry.separator ? "---" : entry.label);
  return labels;
}

bool TrayItemClient::click(const std::string& label) {
  // The menu is rebuilt after every view; a layout read between two rebuilds can miss the
  // item, so look again until it shows or the bound runs out.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCallMs);
  do {
    // Only the lookup is repeated: once the label is found, the result of that one click is final,
    // even if it failed.
    if (const auto id = menu_id(label)) return click_id(*id);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

std::optional<int> TrayItemClient::menu_id(const std::string& label) {
  // With duplicate labels the first in menu order wins, and separators never match.
  for (const auto& entry : layout())
    if (!entry.separator && entry.label == label) return entry.id;
  return std::nullopt;
}

bool TrayItemClient::click_id(int id) {
  // The event carries the item id, the event name, a placeholder integer as data and a timestamp
  // of 0. A reply shows that the event was answered, not that the item's action has finished.
  GVariant* reply = g_dbus_connection_call_sync(connection_, item_.c_str(), kMenuPath, kMenuInterface, "Event",
                                                g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u),
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr, nullptr);
  if (reply) g_variant_unref(reply);
  return reply != nullptr;
}

}  // namespace kestrova_test
