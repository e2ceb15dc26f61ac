// Facts about the computer that the service is told: its hardware model, the name its user gave
// it and the operating system's version.
//
// The platform layer reads them (on Linux from the firmware's product name, the pretty host
// name or host name, and os-release); the engine applies its own fallbacks and filters.
#pragma once

#include <functional>
#include <string>

namespace kestrova_core::os {

struct DeviceFacts {
  // The hardware model; empty when unknown.
  std::string model;
  // The computer's name; empty when unknown.
  std::string name;
  // The operating system's version; empty when unknown.
  std::string os_version;

  friend bool operator==(const DeviceFacts&, const DeviceFacts&) = default;
};

// Reads the facts afresh on each call.
using FactsSource = std::function<DeviceFacts()>;

}  // namespace kestrova_core::os
