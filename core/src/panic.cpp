/*
 * Reports a failure through a replaceable process-wide hook, then unwinds the thread by throwing
 * Panic, which guard_thread turns into a false result. The mutex guards only the hook; a
 * per-thread flag marks that the hook is running, and a panic or hook change on that thread
 * meanwhile aborts the process.
 */
#include "kestrova_core/panic.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace kestrova_core {
namespace {

constexpr std::string_view kPanicInHook = "kestrova: panicked while handling a panic, aborting";
constexpr std::string_view kHookChangedWhilePanicking = "kestrova: panic hook changed while panicking, aborting";

std::mutex& hook_lock() {
  // Never deleted, so a panic during static destruction still finds a live mutex.
  static auto* lock = new std::mutex;
  return *lock;
}

PanicHook& installed_hook() {
  static auto* hook = new PanicHook(&default_panic_hook);
  return *hook;
}

thread_local bool in_hook = false;

}  // namespace

void default_panic_hook(const PanicInfo& info) {
  std::fprintf(stderr, "panicked at %.*s:%u:\n%.*s\n", int(info.file.size()), info.file.data(), info.line,
               int(info.message.size()), info.message.data());
  std::fflush(stderr);
}

PanicHook set_panic_hook(PanicHook hook) {
  if (in_hook) abort_with_line(kHookChangedWhilePanicking);
  std::lock_guard lock(hook_lock());
  std::swap(installed_hook(), hook);
  return hook;
}

void panic(std::string_view message, std::source_location where) {
  if (in_hook) abort_with_line(kPanicInHook);
  PanicHook hook;
  {
    // The hook is copied out and runs without the lock, so a slow one does not hold up panics on
    // other threads.
    std::lock_guard lock(hook_lock());
    hook = installed_hook();
  }
  if (hook) {
    in_hook = true;
    try {
      hook(PanicInfo{message, where.file_name(), where.line()});
    } catch (...) {
      abort_with_line(kPanicInHook);
    }
    in_hook = false;
  }
  throw Panic{std::string(message)};
}

bool panicking() { return in_hook; }

void abort_with_line(std::string_view line) {
  // write(2) and abort(3) only: this may run with the heap or a lock in any state.
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  (void)!::write(STDERR_FILENO, "\n", 1);
  std::abort();
}

// Exceptions other than Panic pass through to the caller.
bool guard_thread(const std::function<void()>& body) {
  try {
    body();
    return true;
  } catch (const Panic&) {
    return false;
  }
}

}  // namespace kestrova_core
