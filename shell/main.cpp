// The program's entry: `main` and `run`.
//
// `run` prepares the process (the allocator, error stacks, the panic hook), hands the launch
// over to the login agent when it should, builds the application context on a thread with an
// 8 MiB stack, registers the single instance on the session bus and enters the GTK main loop.
// Everything afterwards happens in handlers: the set-up hook (run once inside the loop), the
// second-launch and reopen handlers, the window's events, the tray and the page's commands.
//
// `kestrova --version` prints the version and build ("Kestrova 1.0.1 (11)") and ends.
//
// Exit statuses: 0 quit, hand-over, second launch or --version; 101 the context or the shell
// could not be built; 1 a failed set-up. Every exit after start-up leaves through `_exit`, so no static
// destructor runs while the program's threads still use what it would destroy.
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kestrova_app/agent/account.hpp"
#include "kestrova_app/agent/agent.hpp"
#include "kestrova_app/agent/commands.hpp"
#include "kestrova_app/agent/power.hpp"
#include "kestrova_app/agent/view.hpp"
#include "kestrova_app/captcha/captcha.hpp"
#include "kestrova_app/commands/dispatch.hpp"
#include "kestrova_app/config/context.hpp"
#include "kestrova_app/diag/panic.hpp"
#include "kestrova_app/diag/report.hpp"
#include "kestrova_app/engine/engine.hpp"
#include "kestrova_app/logs/sinks.hpp"
#include "kestrova_app/run/events.hpp"
#include "kestrova_app/run/setup.hpp"
#include "kestrova_app/tray/menu.hpp"
#include "kestrova_app/tray/panel.hpp"
#include "kestrova_app/tray/tray.hpp"
#include "kestrova_app/updater/updater.hpp"
#include "kestrova_core/listen/output.hpp"
#include "kestrova_core/log.hpp"
#include "kestrova_core/login/agent.hpp"
#include "kestrova_core/login/login.hpp"
#include "kestrova_core/os/imp.hpp"
#include "kestrova_core/panic.hpp"
#include "kestrova_core/posture/motion.hpp"
#include "kestrova_platform/audio/pulse.hpp"
#include "kestrova_platform/keychain/secret_service.hpp"
#include "kestrova_platform/login/systemd_launcher.hpp"
#include "kestrova_platform/motion/replay.hpp"
#include "kestrova_platform/os/facts.hpp"
#include "kestrova_platform/os/install.hpp"
#include "kestrova_shell/application.hpp"
#include "kestrova_shell/backends.hpp"
#include "kestrova_shell/captcha_views.hpp"
#include "kestrova_shell/painting.hpp"
#include "kestrova_shell/colour_scheme.hpp"
#include "kestrova_shell/memory.hpp"
#include "kestrova_shell/service_trust.hpp"
#include "kestrova_shell/services.hpp"
#include "kestrova_shell/single_instance.hpp"
#include "kestrova_shell/tray_item.hpp"
#include "kestrova_shell/window.hpp"
#ifdef KESTROVA_PROBE
#include "kestrova_shell/probe.hpp"
#endif

// The tray icon's PNG, packed into the executable by the build.
std::span<const std::uint8_t> kestrova_tray_icon_png();

namespace {

namespace config = kestrova_app::config;
namespace run = kestrova_app::run;
namespace tray = kestrova_app::tray;
using kestrova_core::Result;

// The switch that makes error values record their stack; left as it is when already set.
constexpr const char* kBacktraceVariable = "KESTROVA_BACKTRACE";
constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
constexpr int kContextFailedStatus = 101;
constexpr int kSetupFailedStatus = 1;

// The argument that prints the version instead of starting.
constexpr std::string_view kVersionArgument = "--version";

// The tray's texts before the page has told its language.
constexpr std::string_view kStartLanguage = "en";

// Flushes what the log holds and ends the process without running static destructors.
[[noreturn]] void leave(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

// The process-wide pieces of the running shell, made once and never destroyed.
struct Running {
  config::Context context;
  GtkApplication* application = nullptr;
  std::vector<std::string> arguments;
  std::filesystem::path data_folder;
  kestrova_shell::PanelWindow* window = nullptr;
  kestrova_shell::TrayItem* tray = nullptr;
  // Whether the desktop's panels are dark, for the tray icon's pixmap.
  kestrova_shell::ColourScheme* colour_scheme = nullptr;
  kestrova_shell::PageServices* services = nullptr;
  // The captcha window's views and state; they outlive every child view.
  kestrova_shell::CaptchaViews* captcha_views = nullptr;
  // The service's own CA for the service's host in the panel's web views.
  kestrova_shell::ServiceTrust* service_trust = nullptr;
  kestrova_app::captcha::Captcha* captcha = nullptr;
  std::shared_ptr<kestrova_shell::ShellApplication> handle = std::make_shared<kestrova_shell::ShellApplication>();
  // How the panel's page and its child views are painted on this computer.
  kestrova_shell::Painting painting;
  // The panel's web view, made as GTK starts, with its web process already launching.
  WebKitWebView* web_view = nullptr;
  bool set_up = false;
};

Running& running() {
  static Running* const state = new Running();
  return *state;
}

std::optional<std::filesystem::path> xdg_folder(const char* variable, const char* fallback) {
  if (const char* value = std::getenv(variable); value && value[0] == '/') return std::filesystem::path(value);
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') return std::nullopt;
  return std::filesystem::path(home) / fallback;
}

std::optional<std::filesystem::path> log_folder() {
  auto base = xdg_folder("XDG_STATE_HOME", ".local/state");
  if (!base) return std::nullopt;
  return *base / config::kIdentifier;
}

std::optional<std::filesystem::path> data_folder() {
  auto base = xdg_folder("XDG_DATA_HOME", ".local/share");
  if (!base) return std::nullopt;
  return *base / config::kIdentifier;
}

namespace agent = kestrova_app::agent;
namespace engine = kestrova_app::engine;

kestrova_app::commands::Bodies bodies() {
  kestrova_app::commands::Bodies bodies;
  bodies.engine_url = engine::installed().base_url();
  bodies.agent_state = [] { return agent::view(); };
  bodies.agent_pair = [](std::string code, std::string token) { return agent::redeem_code(code, token); };
  bodies.agent_sync = [] { return kestrova_app::commands::ViewOrError(agent::sync_now()); };
  bodies.agent_holder = [] { return agent::read_holder(); };
  bodies.agent_unpair = [] { return agent::unpair_device(); };
  bodies.agent_accept = [] { return agent::create_acceptance(); };
  bodies.agent_withdraw = [] { return agent::delete_acceptance(); };
  bodies.agent_consent = [] { return agent::agent_consent(); };
  bodies.agent_posture = [](std::string action) { return agent::agent_posture(action); };
  bodies.agent_visible = [](bool visible) { agent::agent_visible(visible); };
  bodies.agent_login_item = [](bool on) { return agent::agent_login_item(on); };
  bodies.connect_hello = [](std::string language, std::string zone) { agent::connect_hello(language, zone); };
  bodies.captcha_request = [] { return running().captcha->request().generation; };
  bodies.captcha_open = [](std::uint64_t ticket, std::string url, std::optional<kestrova_app::commands::Slot> slot) {
    return running().captcha->captcha_open({ticket}, url, slot);
  };
  bodies.captcha_place = [](kestrova_app::commands::Slot slot, bool visible) {
    running().captcha->captcha_place(slot, visible);
  };
  bodies.captcha_close = [] { running().captcha->captcha_close(); };
  return bodies;
}

Result<void> start_engine() {
  engine::System system{kestrova_platform::keychain::secret_service(), [] { return kestrova_platform::os::device_facts(); }};
#ifdef KESTROVA_PROBE
  // The probe's runs talk to a service double on loopback, named by the test.
  if (const char* url = std::getenv("KESTROVA_PROBE_SERVICE_URL")) {
    engine::Settings settings = engine::built_in_settings(std::move(system));
    settings.base_url = url;
    if (const char* ca = std::getenv("KESTROVA_PROBE_SERVICE_CA")) settings.ca_file = ca;
    settings.no_proxy = true;
    auto made = engine::Engine::create(std::move(settings));
    if (!made) return std::unexpected(std::move(made).error());
    engine::install(std::move(*made));
    return {};
  }
#endif
  return engine::init(std::move(system));
}

// The updater thread; an installed update restarts this program with the same arguments.
void start_updater(const std::vector<std::string>& arguments) {
  kestrova_app::updater::Host host;
  host.running_version = std::string(config::kVersion);
  host.under_launchd = [] { return kestrova_core::login::under_launchd(); };
  host.emit = [] { agent::emit(); };
  host.restart = [rest = std::vector<std::string>(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end())](
                     const std::filesystem::path& executable) {
    std::fflush(stdout);
    std::fflush(stderr);
    kestrova_app::updater::exec_program(executable, rest);
  };
  host.exit_now = [](int code) { leave(code); };
#ifdef KESTROVA_TEST_FIRST_UPDATE_CHECK
  // A test build checks this many seconds after start rather than two minutes after.
  host.sleep = [](std::chrono::seconds period) {
    if (period == kestrova_app::updater::kFirstCheckDelay) period = std::chrono::seconds(KESTROVA_TEST_FIRST_UPDATE_CHECK);
    return kestrova_app::updater::sleep_fully(period);
  };
#endif
  kestrova_app::updater::start(std::move(host));
}

// The captcha window's views and state, the page's services and the panel window.
void make_panel(const std::filesystem::path& folder) {
  Running& state = running();
  state.data_folder = folder;
  // The captcha window stays on the origin the engine talks to.
  state.captcha_views = new kestrova_shell::CaptchaViews();
  state.captcha = new kestrova_app::captcha::Captcha(
      *state.captcha_views,
      kestrova_app::captcha::Pages{engine::installed().base_url(), std::string(kestrova_app::captcha::kChallengeHost)});
  state.services = new kestrova_shell::PageServices(state.data_folder, state.window);
  state.window = new kestrova_shell::PanelWindow(
      state.application, state.web_view, state.context, bodies(),
      [](kestrova_app::commands::Invocation& call) { running().services->handle(call); });
  state.window->exit = leave;
  // WebKit trusts the engine's CA file for the service's host, and for nothing else.
  state.service_trust =
      new kestrova_shell::ServiceTrust(engine::installed().base_url(), engine::installed().ca_file());
  state.service_trust->watch(state.window->view());
  state.captcha_views->attach(state.window, state.service_trust);
  state.handle->window = state.window;
#ifdef KESTROVA_PROBE
  kestrova_shell::attach_probe(*state.window);
#endif
}

// The tray icon with its click and menu handlers and the first menu.
std::optional<std::string> create_tray() {
  Running& state = running();
  state.tray = new kestrova_shell::TrayItem(
      kestrova_tray_icon_png(), kestrova_shell::bundled_icon_theme(), std::string(tray::kTooltip),
      [](std::optional<std::pair<int, int>> point) {
        tray::IconEvent click;
        click.rect = running().window->icon_rect_at(point);
        tray::on_icon_click(*running().window, click);
      },
      [](const std::string& id) {
        tray::on_menu(*running().window, id,
                      [] { std::thread([] { kestrova_app::updater::run(kestrova_app::updater::installed_host(), true); }).detach(); });
      });
  GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (auto failure = state.tray->start(session)) return failure;
  state.colour_scheme =
      new kestrova_shell::ColourScheme(session, [](bool dark) { running().tray->set_dark(dark); });
  state.tray->set_dark(state.colour_scheme->dark());
  const tray::Labels english = tray::labels(kStartLanguage);
  state.tray->set_menu(tray::build_menu(english.not_paired, english, kestrova_app::updater::PENDING.load()));
  state.handle->tray = state.tray;
  return std::nullopt;
}

// The set-up hook's steps as this program takes them; run once inside the main loop.
Result<void> setup() {
  Running& state = running();
  run::SetupSteps steps;
  steps.arguments = state.arguments;
  steps.log_folder = log_folder;
  steps.data_folder = data_folder;
  steps.init_logs = [](const std::filesystem::path& folder) { kestrova_app::logs::init(folder); };
  steps.start_engine = start_engine;
  steps.report_engine_error = run::on_engine_start_error;
  steps.make_panel = make_panel;
  steps.create_tray = create_tray;
  steps.start_agent = [](const std::filesystem::path& folder) {
    // The monitor reads the default output from the sound server and head motion from the
    // trace replay; both stay for the life of the process.
    kestrova_core::listen::install_output_properties(*new kestrova_platform::audio::PulseProperties());
    kestrova_core::posture::motion::install_service(
        *new kestrova_platform::motion::TraceMotionService(kestrova_platform::motion::trace_path_from_environment()));
    agent::start(kestrova_app::run::ApplicationHandle(running().handle), folder, agent::Options{});
  };
  steps.register_power = [] {
    kestrova_core::os::imp::on_power([](std::string_view why) { agent::goodbye(why); }, [] { agent::on_wake(); });
  };
  steps.start_updater = [] { start_updater(running().arguments); };
  steps.paired = [] { return engine::installed().paired(); };
  steps.tray_hosted = [] { return running().tray->host_present(); };
  steps.show_panel = [] { tray::show_window(*running().window); };
  steps.load_page = [] { running().window->load(); };
#ifdef KESTROVA_PROBE
  kestrova_shell::mark_steps(steps);
#endif
  return run::setup(steps);
}

gboolean run_setup(gpointer) {
  auto result = setup();
  if (!result) {
    const std::string text = "Failed to setup app: " + result.error().to_string();
    kestrova_core::guard_thread([&] { kestrova_core::panic(text); });
    leave(kSetupFailedStatus);
  }
  return G_SOURCE_REMOVE;
}

int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer) {
  Running& state = running();
  if (g_application_command_line_get_is_remote(command_line)) {
    // A second launch: the running copy shows its panel, whatever the arguments say.
    if (state.window) run::on_second_instance(*state.window, {}, {});
    return 0;
  }
  if (!state.set_up) {
    state.set_up = true;
    g_idle_add(run_setup, nullptr);
  }
  return 0;
}

// The first program's GTK has started: the panel's web view is made, painted the way this
// computer allows, and its web process launches while the set-up runs.
void on_startup(GApplication*, gpointer) {
  running().web_view = kestrova_shell::prewarmed_web_view(running().painting);
#ifdef KESTROVA_PROBE
  kestrova_shell::mark_view_made();
#endif
}

void on_activate(GApplication*, gpointer) {
  if (running().window) run::on_event(*running().window, {run::RunEventKind::reopen, std::nullopt});
}

void* build_context_thread(void* out) {
  kestrova_core::guard_thread([&] {
    static_cast<std::optional<config::Context>*>(out)->emplace(config::build_context(config::embedded_assets()));
  });
  return nullptr;
}

// Builds the context on a thread with an 8 MiB stack and waits for it.
config::Context build_context() {
  std::optional<config::Context> context;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStackBytes);
  pthread_t thread;
  if (pthread_create(&thread, &attributes, build_context_thread, &context) != 0) {
    kestrova_core::guard_thread([] { kestrova_core::panic("unable to create thread with 8MiB stack"); });
    leave(kContextFailedStatus);
  }
  pthread_attr_destroy(&attributes);
  pthread_join(thread, nullptr);
  if (!context) {
    std::fputs("Kestrova: creating the generated application context failed\n", stderr);
    leave(kContextFailedStatus);
  }
  return std::move(*context);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == kVersionArgument) {
      std::printf("%s %s (%s)\n", std::string(config::kProductName).c_str(), std::string(config::kVersion).c_str(),
                  std::string(config::kBuild).c_str());
      return 0;
    }
  }
  kestrova_shell::shape_allocator();
  // The program's own sockets write with MSG_NOSIGNAL; a library that writes to one with write()
  // must not end the process either when the peer went away.
  std::signal(SIGPIPE, SIG_IGN);
  setenv(kBacktraceVariable, "1", 0);
  running().painting = kestrova_shell::choose_painting();
  kestrova_shell::skip_system_memory_watch();
  kestrova_shell::skip_optimising_compilers();
  kestrova_core::set_error_stacks(std::string_view(std::getenv(kBacktraceVariable)) != "0");
  kestrova_app::diag::install_panic_hook();

  kestrova_core::login::install(kestrova_core::login::process_host(
      std::make_shared<kestrova_platform::login::SystemdLauncher>(kestrova_platform::login::systemd_settings()), argc,
      argv));
  if (kestrova_core::login::hand_over()) return 0;

  Running& state = running();
  state.context = build_context();
  for (int i = 0; i < argc; ++i) state.arguments.emplace_back(argv[i]);
  kestrova_platform::os::install();

  gdk_set_allowed_backends(kestrova_shell::allowed_backends());
  // The windows carry the desktop entry's id (WM_CLASS on X11, the application id on Wayland),
  // so that a desktop ties them to the entry's name and icon. The name is set before GTK starts;
  // the class after, for GTK's start-up makes it the name with a capital first letter.
  const std::string identifier(config::kIdentifier);
  g_set_prgname(identifier.c_str());
  state.application = gtk_application_new(identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect_after(state.application, "startup", G_CALLBACK(+[](GApplication*, gpointer) {
                           gdk_set_program_class(std::string(config::kIdentifier).c_str());
                         }),
                         nullptr);
  g_signal_connect(state.application, "command-line", G_CALLBACK(on_command_line), nullptr);
  g_signal_connect(state.application, "activate", G_CALLBACK(on_activate), nullptr);
  g_signal_connect(state.application, "startup", G_CALLBACK(on_startup), nullptr);
  GError* error = nullptr;
  // The single-instance decision comes before any log, window or tray exists.
  if (!kestrova_shell::register_single_instance(G_APPLICATION(state.application), kestrova_shell::kRegisterAttempts,
                                                &error)) {
    const std::string text = std::string("Kestrova could not start: ") + (error ? error->message : "unknown error");
    kestrova_core::guard_thread([&] { kestrova_core::panic(text); });
    leave(kContextFailedStatus);
  }
  if (g_application_get_is_remote(G_APPLICATION(state.application)))
    leave(g_application_run(G_APPLICATION(state.application), argc, argv));
  g_application_hold(G_APPLICATION(state.application));
  leave(g_application_run(G_APPLICATION(state.application), argc, argv));
}
