// Programming errors stop the thread that hits them.
//
// `panic` runs the installed hook on the current thread (the diagnostics layer logs and
// reports there), then unwinds with `Panic`, which deliberately does not derive from
// std::exception so that no ordinary error handler swallows it. Every thread the program
// starts runs its body through `guard_thread`, so only the panicking thread ends.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kestrova_core {

// What a panic unwinds with.
struct Panic {
  std::string message;
};

// Called with the message before unwinding; the default hook does nothing.
using PanicHook = std::function<void(std::string_view message)>;

// Replaces the hook and returns the previous one. Call during start-up.
PanicHook set_panic_hook(PanicHook hook);

// Runs the hook, then throws Panic{message}.
[[noreturn]] void panic(std::string_view message);

// Runs body; a Panic ending it is caught here so that only this thread's work ends.
// Returns false when the body panicked.
bool guard_thread(const std::function<void()>& body);

}  // namespace kestrova_core
