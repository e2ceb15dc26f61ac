#include "kestrova_app/logs/sinks.hpp"

#include <array>
#include <atomic>
#include <system_error>

#include "kestrova_app/diag/text.hpp"
#include "kestrova_app/logs/filter.hpp"
#include "kestrova_app/logs/line.hpp"

namespace kestrova_app::logs {
namespace log = kestrova_core::log;
namespace {

// Built-in settings: the file switch and the lowest levels written and forwarded.
constexpr std::string_view kFileSwitch = "true";
constexpr std::string_view kFileLevel = "debug";
constexpr std::string_view kForwardLevel = "info";

// A thread's line buffer grown past this by a long line is given back after it.
constexpr std::size_t kKeptLineBytes = 16 * 1024;

std::atomic<bool> diagnostics_enabled{true};
std::atomic<bool> diagnostics_set_by_page{false};

thread_local bool inside_file_lock = false;

std::atomic<Sinks*> installed_sinks{nullptr};

double seconds_of(kestrova_core::TimeStamp t) {
  if (t.seconds < 0) return 0;
  return static_cast<double>(t.seconds) + static_cast<double>(t.nanos) / 1e9;
}

// What the logging facade talks to: the filter decides, the sinks record.
class Layer final : public log::Subscriber {
 public:
  Layer(Filter filter, Sinks& sinks) : filter_(std::move(filter)), sinks_(sinks) {}
  bool enabled(log::Level level, std::string_view target) const override {
    return filter_.passes(level, target);
  }
  log::Level max_level() const override { return filter_.max_level(); }
  void on_event(const log::Event& event) override { sinks_.on_event(event); }

 private:
  Filter filter_;
  Sinks& sinks_;
};

}  // namespace

Sinks::Sinks(std::optional<RotatingFile> file, ForwardSender forward, log::Level file_level,
             log::Level forward_level, Clock clock)
    : file_(std::move(file)),
      forward_(std::move(forward)),
      file_level_(file_level),
      forward_level_(forward_level),
      clock_(clock) {}

void Sinks::on_event(const log::Event& event) {
  if (inside_file_lock) return;
  const bool to_file = file_ && event.level >= file_level_;
  const bool to_forward = forward_ && diagnostics_enabled.load() && diagnostics_set_by_page.load() &&
                          event.level >= forward_level_ && event.target != kBodyTarget;
  if (!to_file && !to_forward) return;

  const double time = seconds_of(clock_());

  if (to_file) {
    // Each thread writes its lines in a buffer of its own, kept from line to line.
    thread_local std::string line;
    line.clear();
    append_line(line, event, time);
    {
      std::lock_guard lock(file_lock_);
      inside_file_lock = true;
      // A line that cannot be written is dropped; the next event tries again.
      (void)file_->line(line);
      inside_file_lock = false;
    }
    if (line.capacity() > kKeptLineBytes) std::string().swap(line);
  }
  if (to_forward) {
    Fields fields = masked_fields(event);
    forward_(ForwardRecord{event.level, std::move(fields.message), fields_json(fields), time});
  }
}

void init(const std::filesystem::path& folder) {
  if (installed_sinks.load()) return;
  const log::Level file_level = log::parse_level(kFileLevel).value_or(log::Level::debug);
  const log::Level forward_level = log::parse_level(kForwardLevel).value_or(log::Level::info);

  std::optional<RotatingFile> file;
  if (file_enabled()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (!ec) {
      RotatingFile opened(folder, kFileLimitBytes, kKeepFiles);
      if (opened.reopen()) file.emplace(std::move(opened));
    }
  }

  // Process-wide and never destroyed: threads may log until the process ends.
  auto* sinks = new Sinks(std::move(file), nullptr, file_level, forward_level);
  Sinks* expected = nullptr;
  if (!installed_sinks.compare_exchange_strong(expected, sinks)) {
    delete sinks;
    return;
  }
  log::set_subscriber(new Layer(program_filter(file_level, forward_level), *sinks));
}

bool switch_on(std::string_view text) {
  static constexpr std::array<std::string_view, 4> kOff = {"0", "no", "off", "false"};
  const std::string lower = diag::ascii_lower(text);
  for (std::string_view off : kOff)
    if (lower == off) return false;
  return true;
}

bool file_enabled() { return switch_on(kFileSwitch); }

void set_diagnostics_switch(bool enabled) {
  diagnostics_enabled.store(enabled);
  diagnostics_set_by_page.store(true);
}

bool holding_file_lock() { return inside_file_lock; }

}  // namespace kestrova_app::logs
