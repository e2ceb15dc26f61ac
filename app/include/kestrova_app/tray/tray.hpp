// The tray icon's texts and the refresh that keeps its title, tooltip and menu in step with
// the agent's view.
//
// `labels` picks the menu and status texts of the page language; `refresh` reads whether the
// device is paired and the current listening level from a view and applies the title, tooltip
// and menu through the application handle. A refresh that would show what the last applied one
// showed changes nothing, so it is cheap to call on every published view:
//
//   tray::refresh(app, agent::view(), tray::labels(engine_language));
//
// The icon itself, its click and menu handlers are the shell's.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova_app/run/application.hpp"
#include "kestrova_core/json.hpp"

namespace kestrova_app::tray {

// Ids of the menu items.
inline constexpr std::string_view kStatusId = "status";
inline constexpr std::string_view kOpenId = "open";
inline constexpr std::string_view kUpdateId = "update";
inline constexpr std::string_view kQuitId = "quit";

// The tooltip before the first refresh, and the start of every later one.
inline constexpr std::string_view kTooltip = "Kestrova";
inline constexpr std::string_view kTooltipSeparator = " \u00b7 ";

// The five tray texts of one language; they refer to constants of the program.
struct Labels {
  std::string_view open;
  std::string_view update;
  std::string_view quit;
  std::string_view not_paired;
  std::string_view standby;

  friend bool operator==(const Labels&, const Labels&) = default;
};

// The texts for a page language, chosen by the part before its first "-": "ja", "tr", "de",
// "fr", "it", "pt" and "es" (exact, case-sensitive) have their own; anything else is English.
Labels labels(std::string_view language);

// The menu: the disabled status line, a separator, "open", "update" when an update is
// pending, a separator, "quit".
run::TrayMenu build_menu(std::string_view status, const Labels& labels, bool update_pending);

// What the tray shows for a view: the title beside the icon (none when there is no level or
// the device is not paired) and the status line.
struct Shown {
  std::optional<std::string> title;
  std::string status;
  friend bool operator==(const Shown&, const Shown&) = default;
};
Shown shown(const kestrova_core::json::Value& view, const Labels& labels);

// The key of the last refresh that was applied, behind its own lock.
struct LastKey {
  std::mutex lock;
  std::string key;
};

// Brings the tray in step with `view`, unless the last applied refresh already showed the
// same title, status, language and update item. Errors of the tray calls are dropped; a change
// that failed is not retried until what the tray should show changes again. Any thread: the
// comparison and the hand-over to the application run under the key's lock, so the tray ends
// showing the view compared last whichever threads refresh it.
void refresh(const run::ApplicationHandle& app, const kestrova_core::json::Value& view,
             const Labels& labels);

// `refresh` with its key store and the update flag given.
void refresh(const run::ApplicationHandle& app, const kestrova_core::json::Value& view,
             const Labels& labels, LastKey& last, bool update_pending);

}  // namespace kestrova_app::tray
