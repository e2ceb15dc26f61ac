// The program's state files (agent.json, monitor.json and the page's settings.json): how they
// are read and rewritten, so that what a user had is never lost.
//
// A state file is read whole when its owner starts (the settings each time the page opens its
// store) and rewritten whole, atomically (`vault::write`), after each change. Reading never
// waits and never holds more than kMaxStateBytes: only a regular file is read, opened without
// blocking, so a FIFO or a device put in its place cannot stall the reader. What the reader
// finds decides the rest:
//
//   missing                     the owner's default
//   read and parsed             its record
//   not parsed, or too large    renamed "<name>.bad" (replacing an older one), logged "state
//                               file not parsed, kept aside"; the default
//   there but not readable      (no permission, another user's file, a folder, a FIFO, a
//                               device) logged "state file not read" with the error and left
//                               where it is; the default. The next write first renames it
//                               "<name>.bad" ("state file not read, kept aside"), and writes
//                               nothing when that fails; a load that reads it meanwhile
//                               takes it in instead.
//
//   agent::StateFile file(data_folder / "agent.json");
//   Saved saved = file.load<Saved>(parse_saved).value_or(Saved{});
//   (void)file.write(json::dump(to_json(saved)));
//
// Loads and writes of one StateFile are serialised by its owner.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova_core/error.hpp"
#include "kestrova_core/json.hpp"

namespace kestrova_app::agent {

// Appended to the name of a state file that was kept aside.
inline constexpr std::string_view kBadSuffix = ".bad";
// Deepest nesting a state file may have; deeper text is refused before it is parsed.
inline constexpr std::size_t kMaxStateDepth = 512;
// The largest state file that is read; a larger one is kept aside unread.
inline constexpr std::size_t kMaxStateBytes = 1024 * 1024;

// Parses the text of a state file: refuses a NUL byte and nesting deeper than kMaxStateDepth,
// then reads one JSON value with nothing but white space after it.
kestrova_core::Result<kestrova_core::json::Value> parse_state_text(std::string_view text);

class StateFile {
 public:
  explicit StateFile(std::filesystem::path path) : path_(std::move(path)) {}

  const std::filesystem::path& path() const { return path_; }

  // The file's record as `parse` reads it; nullopt when it is missing, cannot be read, is too
  // large or does not parse (see the table above for what happens to the file then).
  template <class T>
  std::optional<T> load(const std::function<kestrova_core::Result<T>(std::string_view)>& parse) {
    auto text = read();
    if (!text) return std::nullopt;
    auto parsed = parse(*text);
    if (parsed) return std::move(*parsed);
    keep_aside(parsed.error());
    return std::nullopt;
  }

  // Replaces the file with `bytes` atomically. A file the last load found but could not take
  // in is renamed "<name>.bad" first; when it cannot be, nothing is written and the error
  // says why.
  kestrova_core::Result<void> write(std::string_view bytes);

 private:
  // Why the file at the path was not taken in and is still there, to keep aside before the
  // next write.
  struct Held {
    bool unreadable;  // not read at all; otherwise read but not parsed
    std::string error;
  };

  // The file's text when it could be read and is not too large.
  std::optional<std::string> read();
  // Renames a file that does not parse or is too large to "<name>.bad" and logs it; holds it
  // for the next write when it cannot be renamed.
  void keep_aside(const kestrova_core::Error& why);
  // Renames the file at the path to "<name>.bad" and logs why it was not taken in; false when
  // it is still there.
  bool move_aside(const Held& why);

  std::filesystem::path path_;
  std::optional<Held> held_;
};

}  // namespace kestrova_app::agent
