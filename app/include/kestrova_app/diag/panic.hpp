// What happens when the program stops on a programming error.
//
// Start-up calls `install_panic_hook` once, before any other thread exists. From then on a
// panic on any thread is logged ("panic: <message>" with its place) and reported as a
// critical "panic" with the stack, before the previous hook writes the message to standard
// error; the thread then unwinds to its `guard_thread` and ends while the process lives on.
// An exception that escapes every handler reaches the terminate handler, which logs and
// reports the same way and aborts. A fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE) writes
// one fixed line to standard error and is raised again. A panic that cannot be handled (one
// raised inside the hook, or while the same thread holds the log file's lock) aborts with a
// fixed line instead of deadlocking.
#pragma once

#include "kestrova_core/panic.hpp"

namespace kestrova_app::diag {

// Stops the calling thread on a programming error; see kestrova_core::panic.
using kestrova_core::panic;

// Installs the hook, keeping the previous one to call after its own work, and the
// terminate and fatal-signal handlers. Only the first call does anything.
void install_panic_hook();

// The hook's own work for one panic: the log line and the report.
void panic_hook(const kestrova_core::PanicInfo& info);

}  // namespace kestrova_app::diag
