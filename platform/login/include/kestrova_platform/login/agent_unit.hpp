// The launch agent's definition turned into a systemd user unit.
//
// Launch at login writes its agent definition as a property list; on Linux the systemd
// backend reads the label and program arguments back from it and writes a user unit named
// after the label, which the user's service manager starts in the graphical session and
// restarts after a failed exit.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova_platform::login {

// What the unit is built from.
struct AgentUnit {
  std::string label;
  std::vector<std::string> program_arguments;
  // The definition file; the unit only starts while it exists, so removing it switches
  // launch at login off.
  std::filesystem::path definition;
};

// The label and program arguments of an agent definition text; nullopt when either is
// missing or the text is not the property list they are written in.
std::optional<AgentUnit> read_agent_definition(std::string_view plist_text,
                                               const std::filesystem::path& definition);

// Whether `label` can name a unit: letters, digits, ".", "_" and "-", not starting with a
// dot or a dash.
bool valid_label(std::string_view label);

// The unit's text; nullopt when the unit cannot express it (a label that cannot name a unit,
// no program or a relative one, control characters in the definition path).
std::optional<std::string> unit_text(const AgentUnit& unit);

}  // namespace kestrova_platform::login
