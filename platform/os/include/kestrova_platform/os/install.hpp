// Installs the Linux backends of the system hooks (kestrova_core::os::imp) for the process:
// the notification server on the session bus and logind on the system bus.
#pragma once

namespace kestrova_platform::os {

// Start-up calls this once; later calls change nothing. Nothing connects until the hooks are
// first used, so a missing bus only shows then (as no permission, or unobserved power changes).
void install();

}  // namespace kestrova_platform::os
