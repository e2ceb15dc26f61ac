// A window into the running program for the end-to-end tests and the benchmarks, built only
// into their variant of the executable (compile definition KESTROVA_PROBE).
//
// With KESTROVA_PROBE_FILE set, the probe appends one JSON line per observation to that
// file: {"event":"page","text":…,"ms":…} once the page has drawn text after a load,
// {"event":"mapped","x":…,"y":…,"width":…,"height":…,"ms":…} and {"event":"unmapped","ms":…}
// as the panel shows and hides, {"event":"child-added","ms":…} and {"event":"child-removed",
// "ms":…} as a child view (a captcha window) enters and leaves the panel, where "ms" counts from the process's start. With
// KESTROVA_PROBE_SNAPSHOT set, it also writes the page's first drawing as a PNG there.
#pragma once

#include "kestrova_shell/window.hpp"

namespace kestrova_shell {

void attach_probe(PanelWindow& window);

}  // namespace kestrova_shell
