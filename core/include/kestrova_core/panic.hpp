// Programming errors stop the thread that hits them.
//
// `panic` runs the installed hook on the current thread (the diagnostics layer logs and
// reports there, then the previous hook writes the message to standard error), then unwinds
// with `Panic`, which deliberately does not derive from std::exception so that no ordinary
// error handler swallows it. Every thread the program starts runs its body through
// `guard_thread`, so only the panicking thread ends. A panic raised while the same thread is
// still running the hook cannot be handled and stops the process with a fixed line.
#pragma once

#include <cstdint>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace kestrova_core {

// What a panic unwinds with.
struct Panic {
  std::string message;
};

// What the hook learns about a panic: its message and where it was raised.
struct PanicInfo {
  std::string_view message;
  std::string_view file;
  std::uint32_t line = 0;
};

// Called with the panic before unwinding.
using PanicHook = std::function<void(const PanicInfo& info)>;

// The hook installed when the process starts: writes "panicked at <file>:<line>:" and the
// message to standard error.
void default_panic_hook(const PanicInfo& info);

// Replaces the hook and returns the previous one. Call during start-up; calling it while this
// thread is handling a panic stops the process.
PanicHook set_panic_hook(PanicHook hook);

// Runs the hook, then throws Panic{message}.
[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());

// Whether this thread is running the panic hook right now.
bool panicking();

// Writes `line` and a line feed to standard error and aborts, using only calls that are safe
// in any state (a broken heap, a held lock, a signal handler).
[[noreturn]] void abort_with_line(std::string_view line);

// Runs body; a Panic ending it is caught here so that only this thread's work ends.
// Returns false when the body panicked.
bool guard_thread(const std::function<void()>& body);

}  // namespace kestrova_core
