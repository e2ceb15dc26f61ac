#include "kestrova_app/diag/panic.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <string>

#include <fmt/format.h>

#include "kestrova_app/diag/backtrace.hpp"
#include "kestrova_app/diag/report.hpp"
#include "kestrova_app/logs/sinks.hpp"
#include "kestrova_core/log.hpp"

namespace kestrova_app::diag {
namespace {

constexpr std::string_view kTarget = "kestrova_app::diag";
constexpr std::string_view kPanicType = "panic";
// The payload text of a failure that carries no text of its own.
constexpr std::string_view kNoText = "panic";
constexpr std::string_view kNoPlace = "<unknown>";
constexpr std::string_view kPanicUnderLogLock = "kestrova: panicked while writing the log, aborting";
constexpr std::string_view kInstallWhilePanicking = "kestrova: panic hook installed while panicking, aborting";

// Enough for the handler of a signal raised by a stack overflow on the installing thread.
constexpr std::size_t kSignalStackBytes = 64 * 1024;

struct FatalSignal {
  int number;
  std::string_view line;
};
constexpr FatalSignal kFatalSignals[] = {
    {SIGSEGV, "kestrova: fatal signal SIGSEGV\n"},
    {SIGBUS, "kestrova: fatal signal SIGBUS\n"},
    {SIGILL, "kestrova: fatal signal SIGILL\n"},
    {SIGFPE, "kestrova: fatal signal SIGFPE\n"},
};

// The hook that was installed before ours; process-wide and never destroyed.
kestrova_core::PanicHook& previous_hook() {
  static auto* hook = new kestrova_core::PanicHook;
  return *hook;
}

void run_hooks(const kestrova_core::PanicInfo& info) {
  panic_hook(info);
  if (previous_hook()) previous_hook()(info);
}

// Only async-signal-safe calls: write the fixed line, then let the signal take its default
// course. A library may have put its own handler in front of this one and call it for the
// faults it does not handle (JavaScriptCore does, in the desktop shell): the signal's handler
// is then still the library's, and a signal raised from here would go back to it, round and
// round. So the default action is restored and the signal unblocked before it is raised.
void on_fatal_signal(int number) {
  for (const auto& fatal : kFatalSignals)
    if (fatal.number == number) (void)!::write(STDERR_FILENO, fatal.line.data(), fatal.line.size());
  ::signal(number, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, number);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(number);
}

void on_terminate() {
  if (kestrova_core::panicking() || logs::holding_file_lock()) kestrova_core::abort_with_line(kPanicUnderLogLock);
  std::string payload(kNoText);
  bool already_reported = false;
  if (const std::exception_ptr escaped = std::current_exception()) {
    try {
      std::rethrow_exception(escaped);
    } catch (const kestrova_core::Panic&) {
      // Its hook ran when it was raised; it only failed to stop at a thread's guard.
      already_reported = true;
    } catch (const std::exception& e) {
      payload = e.what();
    } catch (...) {
    }
  }
  if (!already_reported) run_hooks(kestrova_core::PanicInfo{payload, kNoPlace, 0});
  std::abort();
}

void install_signal_handlers() {
  static auto* signal_stack = new char[kSignalStackBytes];
  stack_t alternate{};
  alternate.ss_sp = signal_stack;
  alternate.ss_size = kSignalStackBytes;
  ::sigaltstack(&alternate, nullptr);
  struct sigaction action {};
  action.sa_handler = &on_fatal_signal;
  action.sa_flags = SA_RESETHAND | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (const auto& fatal : kFatalSignals) ::sigaction(fatal.number, &action, nullptr);
}

}  // namespace

void panic_hook(const kestrova_core::PanicInfo& info) {
  // The log layer would drop our line anyway; a panic there means its state is unknown.
  if (logs::holding_file_lock()) kestrova_core::abort_with_line(kPanicUnderLogLock);
  const std::string payload(info.message);
  const std::string place = info.line == 0 && info.file == kNoPlace
                                ? std::string(kNoPlace)
                                : fmt::format("{}:{}", info.file, info.line);
  KLOG_ERROR(kTarget, "panic: " + payload, {"place", place});
  report_exception(kPanicType, payload + " (" + place + ")", capture_backtrace(), true, kOriginShell);
}

void install_panic_hook() {
  static std::atomic<bool> installed{false};
  if (kestrova_core::panicking()) kestrova_core::abort_with_line(kInstallWhilePanicking);
  if (installed.exchange(true)) return;
  previous_hook() = kestrova_core::set_panic_hook(&run_hooks);
  std::set_terminate(&on_terminate);
  install_signal_handlers();
}

}  // namespace kestrova_app::diag
