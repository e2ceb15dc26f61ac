// The log layer: every event that passes the filter becomes one masked JSON line in the
// rotating file `kestrova.log`, and may be handed to a forwarding channel.
//
// Start-up calls `init` once with the log folder; if the folder or the file cannot be made
// the program runs on without a log file. Events arrive on any thread; recording, masking
// and formatting run on the emitting thread, and the file lock is held only while one line
// is written, so lines never interleave. The file lock is the innermost lock of the program:
// code may log while holding any other lock, and an event raised on a thread that already
// holds the file lock (a failure inside the log path itself) is dropped, never waited for.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova_app/logs/rotating_file.hpp"
#include "kestrova_core/json.hpp"
#include "kestrova_core/log.hpp"
#include "kestrova_core/time.hpp"

namespace kestrova_app::logs {

// The rotating file made by `init`: 10 MiB, `kestrova.log` plus `.1` to `.9`.
inline constexpr std::uint64_t kFileLimitBytes = 10'485'760;
inline constexpr std::size_t kKeepFiles = 10;

// The target whose events carry HTTP bodies; never forwarded.
inline constexpr std::string_view kBodyTarget = "kestrova_body";

// One event as the forwarding channel receives it, masked as in the file line.
struct ForwardRecord {
  kestrova_core::log::Level level;
  std::string message;
  kestrova_core::json::Value fields;
  double time;
};

// The sending end of a forwarding channel. The program installs none.
using ForwardSender = std::function<void(ForwardRecord)>;

// The wall clock the layer stamps lines with.
using Clock = kestrova_core::TimeStamp (*)();

class Sinks {
 public:
  // `file` absent: lines are skipped. `forward` empty: nothing is forwarded.
  Sinks(std::optional<RotatingFile> file, ForwardSender forward, kestrova_core::log::Level file_level,
        kestrova_core::log::Level forward_level, Clock clock = &kestrova_core::wall_now);

  // Records one event that passed the filter: a line in the file at or above the file level,
  // and a forwarded record while the diagnostics switch is on and set by the page, at or
  // above the forward level, for any target but the bodies. Never fails.
  void on_event(const kestrova_core::log::Event& event);

  bool has_file() const { return file_.has_value(); }

 private:
  std::mutex file_lock_;
  std::optional<RotatingFile> file_;
  ForwardSender forward_;
  kestrova_core::log::Level file_level_;
  kestrova_core::log::Level forward_level_;
  Clock clock_;
};

// Sets up the process-wide log layer with its file in `folder` (created with its parents).
// Only the first call does anything; it never reports a failure.
void init(const std::filesystem::path& folder);

// The built-in file switch; off, it also silences the HTTP exchange log.
bool file_enabled();

// Reads a switch text: off for "0", "no", "off" and "false" in any ASCII case, on otherwise
// (the empty text too).
bool switch_on(std::string_view text);

// The page's diagnostics switch: stores `enabled`, then marks the switch as set by the page.
// Records are forwarded only while both are true.
void set_diagnostics_switch(bool enabled);

// Whether this thread is inside the file lock right now.
bool holding_file_lock();

}  // namespace kestrova_app::logs
