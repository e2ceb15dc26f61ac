// The shell's services as the page calls them: events, the settings store, notifications,
// the URL opener and the window's drag region (web/BRIDGE.md lists the calls).
//
// The settings store only ever opens "settings.json" in the data folder; any other path is
// refused. The file is read and written by the rules of the program's state files
// (agent/state_file.hpp), on the main thread since the read is bounded: a settings file that
// does not parse (cut short, a member twice, bytes that are not UTF-8, a NUL, nesting past the
// state files' limit, anything but an object) or is too large opens empty after it is renamed
// "settings.json.bad" and logged; one that cannot be read (no permission, a folder, a FIFO, a
// device) opens empty, stays where it is, and is renamed so before the next save writes.
// Notifications go to the desktop's notification server (libnotify) off the main thread,
// since showing one is a blocking call. The opener opens only addresses of its scope,
// through GIO and never through a shell. Service commands the page does not use are granted
// by the permission table but answer that they are not available.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>

#include "kestrova_app/agent/state_file.hpp"
#include "kestrova_app/commands/dispatch.hpp"
#include "kestrova_shell/window.hpp"

namespace kestrova_shell {

// The one file the settings store opens.
inline constexpr std::string_view kSettingsFile = "settings.json";

class PageServices {
 public:
  PageServices(const std::filesystem::path& data_folder, PanelWindow*& window);

  // Answers one service command; main thread.
  void handle(kestrova_app::commands::Invocation& call);

  // Shows one notification; a failure text, or none. Blocks on the notification server.
  static std::optional<std::string> notify(const std::string& title, const std::string& body);

 private:
  void store(kestrova_app::commands::Invocation& call, std::string_view command);
  void notification(kestrova_app::commands::Invocation& call, std::string_view command);
  void window(kestrova_app::commands::Invocation& call, std::string_view command);

  kestrova_app::agent::StateFile settings_;  // the settings file; main thread
  PanelWindow*& window_;
  // Open stores by resource id: the settings file's members.
  std::map<std::int64_t, kestrova_core::json::Value> stores_;
  std::int64_t next_resource_ = 1;
};

}  // namespace kestrova_shell
