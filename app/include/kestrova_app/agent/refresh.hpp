// Keeping the page's picture of the service current: the version notice and the member's
// listening summary and level limit.
#pragma once

#include <string_view>

namespace kestrova_app::agent {

// Unforced refreshes closer together than this many whole seconds are skipped.
inline constexpr double kRefreshSpacingSeconds = 60;

// Asks the service whether this version may still be used and keeps the answer as the update
// notice (emitting when it changed). A failure changes nothing unless `forced` (a reply with
// status 426 was seen), which makes the notice {"update":"force"}. Any thread.
void check_version(bool forced);

// Fetches the member's listening summary and, unless the session is device-scoped, the level
// limit. Unforced refreshes within 60 s of the previous one are skipped. Agent thread.
void refresh(bool force);

}  // namespace kestrova_app::agent
