#include "kestrova_core/panic.hpp"

#include <mutex>

namespace kestrova_core {
namespace {

std::mutex& hook_lock() {
  static auto* lock = new std::mutex;
  return *lock;
}

PanicHook& installed_hook() {
  static auto* hook = new PanicHook;
  return *hook;
}

}  // namespace

PanicHook set_panic_hook(PanicHook hook) {
  std::lock_guard lock(hook_lock());
  std::swap(installed_hook(), hook);
  return hook;
}

void panic(std::string_view message) {
  PanicHook hook;
  {
    std::lock_guard lock(hook_lock());
    hook = installed_hook();
  }
  if (hook) hook(message);
  throw Panic{std::string(message)};
}

bool guard_thread(const std::function<void()>& body) {
  try {
    body();
    return true;
  } catch (const Panic&) {
    return false;
  }
}

}  // namespace kestrova_core
