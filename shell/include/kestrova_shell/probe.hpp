// A window into the running program for the end-to-end tests and the benchmarks, built only
// into their variant of the executable (compile definition KESTROVA_PROBE).
//
// With KESTROVA_PROBE_FILE set, the probe appends one JSON line per observation to that
// file: {"event":"page","text":…,"ms":…} once the page has drawn text after a load,
// {"event":"mapped","x":…,"y":…,"width":…,"height":…,"ms":…} and {"event":"unmapped","ms":…}
// as the panel shows and hides, {"event":"child-added","ms":…} and {"event":"child-removed",
// "ms":…} as a child view (a captcha window) enters and leaves the panel, where "ms" counts
// from the process's start (and "monotonicMs" is the monotonic clock's reading), and
// {"event":"context-menu","items":[…]} and {"event":"context-menu-dismissed"} as the web
// view's context menu opens (its items' stock actions, "---" for a separator) and closes. With KESTROVA_PROBE_SNAPSHOT set, it also writes the page's first
// drawing as a PNG there.
//
// Start-up is marked on the way: {"event":"mark","name":"loaded"} when the program's own code
// first runs (every library mapped and linked), "view" as the panel's web view has been made
// (`mark_view_made`), the end of each set-up step (see `mark_steps`), then the main view's
// "load-started", "load-committed" and "load-finished"; {"event":"drawn","screen":…} at the
// first frame that draws a screen's ([data-screen]) text;
// {"event":"resource","stage":"started"|"finished","uri":…} for each file the main view loads.
//
// What crosses the page's boundaries is reported too: {"event":"call","cmd":…,"id":…} for
// every message that reaches the command bridge, {"event":"page-event","name":…,"payload":…}
// for every event the page's receiver took, {"event":"child-load","stage":…,"uri":…} for a
// child's loads, {"event":"child-navigation","uri":…,"kind":"navigation"|"new-window"} for
// every navigation a child asks for (before its handler decides), then {"event":
// "child-settled","requested":…,"uri":…,"location":…,"loading":…,"main":…,"toplevels":…}
// once the decision has reached the child. With KESTROVA_PROBE_CHILD_ATTEMPT set, a script
// runs in each child once its challenge page has loaded and tries every way to a command
// handler, a new window and a navigation to a host it may not go to; its findings come as
// {"event":"child-attempt","handler":…,"posted":[…],"opened":…,"elsewhere":…}.
//
// With KESTROVA_PROBE_SCRIPTS set, the test drives the page through that file: it appends one
// JSON line per request, which the probe picks up within a moment and answers in the probe file.
//   {"id":7,"script":"return document.title"}            the body of an async function, run in
//                                                          the main view's page; answered with
//   {"event":"script","id":7,"result":…}                  its awaited value (or "error": text)
//   {"id":8,"target":"child","script":"…"}               the same in the newest child view
//   {"id":9,"snapshot":"/tmp/shot.png"}                   the main view's visible part as a
//   {"event":"snapshot","id":9,"written":true}            PNG
//   {"id":10,"geometry":true}                             where the newest child view is laid
//   {"event":"geometry","id":10,"x":…,"y":…,              out in the panel's content (no
//    "width":…,"height":…}                                place without a child)
//   {"id":11,"emit":"notify","payload":{…}}               the event sent to the page as the
//   {"event":"emitted","id":11}                           agent sends it
#pragma once

#include "kestrova_app/run/setup.hpp"
#include "kestrova_shell/window.hpp"

namespace kestrova_shell {

void attach_probe(PanelWindow& window);

// Writes the mark "view": the panel's web view has just been made.
void mark_view_made();

// Makes each set-up step report its end as a {"event":"mark","name":…} line ("setup" as the
// set-up begins, then "logs", "engine", "panel", "load", "tray", "agent", "power",
// "updater", "shown").
void mark_steps(kestrova_app::run::SetupSteps& steps);

}  // namespace kestrova_shell
