// The small page commands that change local settings of the agent: consent, posture actions,
// panel visibility, the page's language and time zone, launch at login. They run on the
// shell's main thread; only switching launch at login can fail, and the page is told why.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "kestrova_app/agent/account.hpp"
#include "kestrova_core/json.hpp"

namespace kestrova_app::agent {

// The error keys of a launch-at-login switch that failed: the system has no launch-agent
// manager to run the agent (no user service manager), or anything else went wrong.
inline constexpr std::string_view kLoginManagerMissing = "login.manager";
inline constexpr std::string_view kLoginFailed = "login.failed";

inline constexpr std::size_t kLanguageLimit = 16;
inline constexpr std::size_t kTimeZoneLimit = 64;
inline constexpr std::string_view kDefaultLanguage = "en";

kestrova_core::json::Value agent_consent();
kestrova_core::json::Value agent_posture(std::string_view action);
void agent_visible(bool visible);
void connect_hello(std::string_view language, std::string_view time_zone);
// Switches launch at login and stores the state the system reports back, which the page's
// switch shows either way. A failure is logged and answered as an error with one of the keys
// above and the system's text.
ViewOrError agent_login_item(bool on);

// Keeps "-", ASCII letters and digits, at most `limit` of them.
std::string sanitize_language(std::string_view text, std::size_t limit);
// Keeps the printable ASCII characters but the space, at most `limit` of them.
std::string sanitize_time_zone(std::string_view text, std::size_t limit);

}  // namespace kestrova_app::agent
