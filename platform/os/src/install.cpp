#include "kestrova_platform/os/install.hpp"

#include <mutex>

#include "kestrova_platform/os/logind.hpp"
#include "kestrova_platform/os/notifications.hpp"

namespace kestrova_platform::os {

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Process-wide backends live until the process ends.
    kestrova_core::os::imp::install({new BusNotificationCenter(), new LogindWorkspace()});
  });
}

}  // namespace kestrova_platform::os
