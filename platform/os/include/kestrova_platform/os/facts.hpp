// The device facts on Linux: the firmware's product name (or the device tree's model), the
// pretty host name (or the host name) and the os-release VERSION_ID.
//
// Readers take the root folder, so tests run them over a fixture tree:
//
//   auto facts = kestrova_platform::os::read_device_facts("/", "myhost");
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "kestrova_core/os/facts.hpp"

namespace kestrova_platform::os {

// The facts below `root`; `host_name` is the kernel's host name, the name's last fallback.
// A fact that cannot be found is empty. Placeholder product names of unset firmware ("To Be
// Filled By O.E.M.", "System Product Name", "Default string", "None") count as unknown.
kestrova_core::os::DeviceFacts read_device_facts(const std::filesystem::path& root, std::string_view host_name);

// The facts of this computer.
kestrova_core::os::DeviceFacts device_facts();

// A value of a shell-style assignment file (os-release, machine-info): quotes removed and
// backslash escapes resolved.
std::string shell_value(std::string_view text);

}  // namespace kestrova_platform::os
