// Whether a found update waits for an administrator to install it.
//
// The updater sets it and calls `agent::emit` afterwards; the tray reads it to show its
// "install update" item. Always read and written atomically.
#pragma once

#include <atomic>

namespace kestrova_app::updater {

inline std::atomic<bool> PENDING{false};

}  // namespace kestrova_app::updater
