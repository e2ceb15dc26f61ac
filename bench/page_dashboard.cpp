// The panel open on the dashboard while posture and level change (bench/page.sh runs it under
// a virtual display with a private bus and keyring): the whole program (probe build) paired
// with the service double, its default output a pair of Bluetooth headphones playing a tone on
// a private sound server, head motion replayed from the looping desk scenario after a
// calibration. What the program's processes take then, and what each view the page receives
// costs its web process, shown and hidden:
//
//   figure page.dashboard_open_cpu_pct      percent of one core over 60 s with the panel shown,
//                                           all the program's processes together (also by kind:
//                                           page.dashboard_open_cpu_{ui,web,network}_pct)
//   figure page.dashboard_views_per_min     views ("agent" events) the page received meanwhile
//   figure page.update_web_cpu_ms           the web process's processor time over those 60 s,
//                                           per view received
//   figure page.update_hidden_web_cpu_ms    the same over 30 s with the panel hidden
//   figure page.update_floor_web_cpu_ms     the bare WebKitGTK window (bench/bare_window.cpp,
//                                           --ticking) over 60 s once the program has ended,
//                                           its page changing one number every second: what
//                                           one drawn change costs a web process here at least
//   figure page.update_web_cpu_ratio_vs_floor  the program's cost per view over the floor's
#include <gio/gio.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "figure.hpp"  // IWYU pragma: keep
#include "support/app_run.hpp"
#include "support/process.hpp"
#include "support/pulse_daemon.hpp"
#include "support/service_double.hpp"
#include "support/temp_dir.hpp"

namespace {

using kestrova_bench::figure;
using kestrova_core::json::Value;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kStartWait = 180s;
constexpr auto kEventWait = 90s;
// Long enough for the looping desk scenario to come round to a still stretch, where a
// calibration can finish.
constexpr auto kTrackingWait = 400s;
constexpr auto kSettle = 5s;
constexpr auto kOpenPeriod = 60s;
constexpr auto kHiddenPeriod = 30s;
constexpr double kVolume = 0.35;
// How often the floor's page changes, and how long its web process is watched.
constexpr double kFloorChangesPerSecond = 1;
constexpr auto kFloorPeriod = 60s;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "page dashboard bench: %s\n", why.c_str());
  std::exit(1);
}

void require(bool ok, const std::string& what) {
  if (!ok) fail(what);
}

std::string posture_is(std::string_view status) {
  return "return document.querySelector('[data-posture=\"" + std::string(status) + "\"]') !== null";
}

// The program and every process below it, from the kernel's lists of children.
std::vector<pid_t> family(pid_t pid) {
  std::vector<pid_t> found{pid};
  for (std::size_t at = 0; at < found.size(); ++at) {
    std::ifstream children("/proc/" + std::to_string(found[at]) + "/task/" + std::to_string(found[at]) + "/children");
    for (pid_t child = 0; children >> child;) found.push_back(child);
  }
  return found;
}

// "ui", "web" or "network": which of the program's processes this is.
std::string role(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  if (name.starts_with("WebKitWebProces")) return "web";
  if (name.starts_with("WebKitNetworkPr")) return "network";
  return "ui";
}

// Processor time of every thread of the processes so far, in nanoseconds by process and
// thread, from the scheduler's own account (exact, where clock ticks come in 10 ms steps).
using CpuTimes = std::map<std::pair<pid_t, std::string>, double>;

CpuTimes cpu_ns(const std::vector<pid_t>& processes) {
  CpuTimes times;
  for (pid_t pid : processes) {
    std::error_code error;
    for (const auto& thread : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
      std::ifstream schedstat(thread.path() / "schedstat");
      double ns = 0;
      if (schedstat >> ns) times[{pid, thread.path().filename().string()}] = ns;
    }
  }
  return times;
}

// What each kind of process used between two readings; a thread that ended meanwhile takes its
// share with it, one that began counts whole.
std::map<std::string, double> used_ns(const CpuTimes& before, const CpuTimes& after) {
  std::map<std::string, double> used{{"ui", 0}, {"web", 0}, {"network", 0}};
  for (const auto& [key, ns] : after) {
    const auto earlier = before.find(key);
    used[role(key.first)] += ns - (earlier == before.end() ? 0 : earlier->second);
  }
  return used;
}

// How many "agent" events the page has received so far, as the probe counts them.
std::size_t views_received(kestrova_test::AppProgram& program) {
  const auto count = program.script("return window.__KESTROVA_PROBE_EVENTS__.agent ?? 0");
  require(count && count->is_number(), "the page's count of views could not be read");
  return count->get<std::size_t>();
}

struct Period {
  std::map<std::string, double> used_ns;
  std::size_t views = 0;
};

// Lets `period` pass and answers what the program's processes used and the views the page got.
Period measure(kestrova_test::AppProgram& program, std::chrono::seconds period) {
  const std::size_t views_before = views_received(program);
  const auto processes = family(program.pid());
  const CpuTimes before = cpu_ns(processes);
  std::this_thread::sleep_for(period);
  Period out{used_ns(before, cpu_ns(family(program.pid()))), 0};
  out.views = views_received(program) - views_before;
  return out;
}

double percent_of_core(double ns, std::chrono::seconds period) { return 100.0 * ns / 1e9 / double(period.count()); }

// The web process's processor time per change of the bare window's ticking page.
double floor_ms_per_change(const fs::path& folder) {
  const fs::path probe = folder / "floor.jsonl";
  const pid_t peer = kestrova_test::start_program(
      {(kestrova_test::binary_dir() / "bench" / "kestrova-bare-window").string(), "--ticking"},
      kestrova_test::environment_with({"KESTROVA_PROBE_FILE=" + probe.string()}));
  require(peer > 0, "the bare window did not start");
  const auto drawn = [&] {
    for (const auto& line : kestrova_test::read_lines(probe))
      if (line.find("\"event\":\"drawn\"") != std::string::npos) return true;
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + kStartWait;
  while (!drawn()) {
    require(std::chrono::steady_clock::now() < deadline, "the bare window drew nothing");
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(kSettle);
  const auto processes = family(peer);
  const CpuTimes before = cpu_ns(processes);
  std::this_thread::sleep_for(kFloorPeriod);
  const double web_ns = used_ns(before, cpu_ns(family(peer))).at("web");
  kestrova_test::end_process(peer, 10s);
  return web_ns / 1e6 / (kFloorChangesPerSecond * double(kFloorPeriod.count()));
}

// Answers a call to the bus itself; null when it fails.
GVariant* ask_bus(GDBusConnection* bus, const char* method, GVariant* parameters, const char* type) {
  return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     method, parameters, G_VARIANT_TYPE(type), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                                     nullptr);
}

// A connection that belongs to the program but serves no tray item may take calls without
// answering them (one kept by a thread of its own): each is given this long to answer a first click.
constexpr int kFindItemMs = 3000;

bool activate(GDBusConnection* bus, const std::string& item, int wait_ms) {
  GVariant* reply = g_dbus_connection_call_sync(bus, item.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                                "Activate", g_variant_new("(ii)", 1000, 0), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, wait_ms, nullptr, nullptr);
  if (reply) g_variant_unref(reply);
  return reply != nullptr;
}

// The connection of process `pid` that serves the tray item, tried in the order the bus named
// them (the program's main connection is its first); empty when none answers.
std::string tray_item_of(GDBusConnection* bus, pid_t pid) {
  GVariant* names = ask_bus(bus, "ListNames", nullptr, "(as)");
  require(names != nullptr, "the bus did not list its names");
  std::vector<std::pair<std::vector<int>, std::string>> connections;
  GVariantIter* iter = nullptr;
  g_variant_get(names, "(as)", &iter);
  for (const gchar* name = nullptr; g_variant_iter_next(iter, "&s", &name);) {
    if (name[0] != ':') continue;
    std::vector<int> order;
    std::istringstream parts(name + 1);
    for (std::string part; std::getline(parts, part, '.');) order.push_back(std::atoi(part.c_str()));
    connections.emplace_back(std::move(order), name);
  }
  g_variant_iter_free(iter);
  g_variant_unref(names);
  std::sort(connections.begin(), connections.end());
  for (const auto& [order, name] : connections) {
    GVariant* owner = ask_bus(bus, "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), "(u)");
    if (!owner) continue;
    guint32 owner_pid = 0;
    g_variant_get(owner, "(u)", &owner_pid);
    g_variant_unref(owner);
    if (pid_t(owner_pid) == pid && activate(bus, name, kFindItemMs)) return name;
  }
  return {};
}

// A click on the tray icon, as a tray host sends it: shows or hides the panel. The item is
// served under the program's own connection, found by its process at the first click.
void click_tray(pid_t pid) {
  static std::string item;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  require(bus != nullptr, "no session bus");
  bool clicked = false;
  if (item.empty()) {
    item = tray_item_of(bus, pid);
    clicked = !item.empty();
  } else {
    clicked = activate(bus, item, -1);
  }
  g_object_unref(bus);
  require(clicked, "the tray icon could not be clicked");
}

}  // namespace

int main() {
  require(std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr, "run under bench/page.sh (a private bus)");
  kestrova_test::TempDir folder;
  kestrova_test::ServiceDouble service;
  kestrova_test::PulseDaemon sound(kestrova_test::headphone_sink_script(kVolume));
  const fs::path upright = folder / "upright.csv";
  const fs::path desk = folder / "desk.csv";
  kestrova_test::write_scenario(upright, "upright", 3);
  kestrova_test::write_scenario(desk, "desk", 5);

  // Paired and calibrated sitting upright; the calibration is kept for the next start.
  {
    kestrova_test::AppProgram program(folder.path(), kestrova_test::app_environment(service, sound, upright));
    require(program.wait_page(kestrova_test::screen_is("pairing"), kStartWait), "the pairing screen did not show");
    if (const auto failed = kestrova_test::pair_to_dashboard(program, service.pairing_code(), kEventWait)) fail(*failed);
    require(program.wait_page(posture_is("needsCalibration"), kEventWait), "posture did not ask for a calibration");
    require(program.script(kestrova_test::click_last_button("[data-posture=\"needsCalibration\"]")).has_value(),
            "calibrate failed");
    require(program.wait_page(posture_is("tracking"), kTrackingWait), "posture was not tracked after calibrating");
  }

  // The desk scenario with the panel open on the dashboard: posture tracked, a level measured.
  // The probe only counts the views the page receives: a report of each would cost its own work.
  std::vector<std::string> environment = kestrova_test::app_environment(service, sound, desk);
  environment.push_back("KESTROVA_PROBE_EVENT_COUNTS=1");
  kestrova_test::AppProgram program(folder.path(), environment);
  require(program.wait_page(kestrova_test::screen_is("dashboard"), kStartWait), "the dashboard did not show");
  require(program.wait_page(posture_is("tracking"), kEventWait), "posture was not tracked");
  require(program.wait_page("const l = document.querySelector('[data-level]')?.dataset.level;"
                            "return l !== undefined && l !== 'none'",
                            kEventWait),
          "no level was shown");
  require(program.wait_page("return document.visibilityState === 'visible'", kEventWait), "the panel is not shown");
  std::this_thread::sleep_for(kSettle);

  const Period open = measure(program, kOpenPeriod);
  double all = 0;
  for (const auto& [kind, ns] : open.used_ns) {
    all += ns;
    figure("page.dashboard_open_cpu_" + kind + "_pct", percent_of_core(ns, kOpenPeriod), "%");
  }
  figure("page.dashboard_open_cpu_pct", percent_of_core(all, kOpenPeriod), "%");
  figure("page.dashboard_views_per_min", double(open.views) * 60.0 / double(kOpenPeriod.count()), "views");
  require(open.views > 0, "the page received no view while open");
  figure("page.update_web_cpu_ms", open.used_ns.at("web") / 1e6 / double(open.views), "ms");

  const std::size_t hidings = program.lines("unmapped");
  click_tray(program.pid());
  require(program.wait_line("unmapped", hidings, kEventWait).has_value(), "the panel did not hide");
  std::this_thread::sleep_for(kSettle);
  const Period hidden = measure(program, kHiddenPeriod);
  figure("page.dashboard_hidden_views_per_min", double(hidden.views) * 60.0 / double(kHiddenPeriod.count()), "views");
  require(hidden.views > 0, "the page received no view while hidden");
  figure("page.update_hidden_web_cpu_ms", hidden.used_ns.at("web") / 1e6 / double(hidden.views), "ms");

  program.kill_now();
  const double floor = floor_ms_per_change(folder.path());
  figure("page.update_floor_web_cpu_ms", floor, "ms");
  figure("page.update_web_cpu_ratio_vs_floor", open.used_ns.at("web") / 1e6 / double(open.views) / floor, "x");
  return 0;
}
