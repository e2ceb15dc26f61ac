// A real update from one release to the next, as a person gets it. scripts/release builds two
// releases, 1.0.1 and 1.0.2, signed with a key made for the run and pointed at the service
// double, which serves their manifest and archives over HTTPS with its own CA (which the
// releases carry in their bundles). Each case unpacks release 1.0.1 into a folder of its own,
// runs its install step and starts it, with a home folder of its own, on the virtual display
// with the private session bus and keyring (with_keyring.sh), with a tray host on the bus; the
// release's first update check comes two seconds after start (a setting of this test's build).
// Then either 1.0.2 arrives and the running program restarts as 1.0.2 in place of the old
// bundle, with the arguments it was started with (a login start, paired, stays hidden, whether
// the program restarts itself or the login unit starts it again), or a broken update (a
// signature for another file, an archive cut short, a server that stalls, a bundle folder the
// user cannot write) leaves 1.0.1 installed and running, with the error in its log. One case
// takes a paired installation through the update to its removal and purge, after which nothing
// of Kestrova is left in its home folder or the keyring; another looks at what the release
// itself holds: no path of the machine it was built on, and its debug information beside it.
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestrova_core/json.hpp"
#include "kestrova_core/login/agent.hpp"
#include "kestrova_platform/login/agent_unit.hpp"
#include "support/desktop_screen.hpp"
#include "support/fake_desktop.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/service_double.hpp"
#include "support/slowdown.hpp"
#include "support/temp_dir.hpp"
#include "support/update_kit.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrova_core::json::Value;
using kestrova_test::TempDir;

constexpr std::string_view kOld = "1.0.1";
constexpr std::string_view kOldBuild = "11";
constexpr std::string_view kNew = "1.0.2";
// scripts/release numbers the next release one more than the last in its folder.
constexpr std::string_view kNewBuild = "12";
constexpr std::string_view kManifestPath = "/updates/desktop/latest.json";
constexpr std::string_view kIdentifier = "dalvene.zaviri.kestrova";
// The keyring item the releases and the pairing helper keep the device's secrets in.
constexpr std::string_view kVaultService = "Kestrova device";
// The release's first update check, in seconds after its start.
constexpr int kFirstCheck = 2;

// A start takes seconds alone and much longer on a loaded machine, longer still while a
// sanitizer build of the suite runs beside it. A stalled download is given up after 60 s below
// 1 KiB/s.
constexpr auto kStartWait = kestrova_test::scaled_wait(180s);
constexpr auto kUpdateWait = kestrova_test::scaled_wait(240s);
constexpr auto kPoll = 100ms;
constexpr auto kEndGrace = 10s;

// This machine's architecture as the releases name it: "x86_64" or "aarch64".
std::string arch() {
  utsname names{};
  uname(&names);
  return names.machine;
}

// What the suite's cases share: the double and the two releases, made once.
struct Releases {
  std::unique_ptr<TempDir> work;
  std::unique_ptr<kestrova_test::ServiceDouble> service;
  std::unique_ptr<kestrova_test::SigningKey> key;
  fs::path dist;
  Value manifest;
  // Why making them failed; empty once they are there.
  std::string failure = "the releases were not made";

  fs::path archive(std::string_view version) const {
    return dist / ("Kestrova-" + std::string(version) + "-linux-" + arch() + ".tar.gz");
  }
  // The program's debug information, published beside the archive.
  fs::path debug_file(std::string_view version) const {
    return dist / ("Kestrova-" + std::string(version) + "-linux-" + arch() + ".debug");
  }
};

Releases& releases() {
  static Releases* made = new Releases();
  return *made;
}

std::string tail_of(const fs::path& file, std::size_t lines) {
  const auto all = kestrova_test::read_lines(file);
  std::string out;
  for (std::size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) out += all[i] + "\n";
  return out;
}

// The release builds' own folder, kept from run to run so that only what the settings change is
// built again.
fs::path release_build_dir() { return kestrova_test::binary_dir() / "update-e2e-release"; }

// Builds one release with scripts/release into `r.dist`, with this build number or, when none,
// the one the script gives it; the build's log goes into the work folder.
std::string make_release(const Releases& r, std::string_view version, std::optional<std::string_view> build) {
  const auto& service = *r.service;
  const fs::path log = r.work->path() / ("release-" + std::string(version) + ".log");
  std::vector<std::string> numbered;
  if (build) numbered = {"--build-number", std::string(*build)};
  // The suite runs beside it: half the machine's cores.
  const unsigned jobs = std::max(1u, std::thread::hardware_concurrency() / 2);
  std::vector<std::string> argv{(kestrova_test::source_dir() / "scripts/release").string(), std::string(version), "--key",
       (r.work->path() / "key/key.sec").string(), "--out", r.dist.string(), "--build-dir", release_build_dir().string(),
       "--jobs", std::to_string(jobs),
       "-D", "KESTROVA_SERVICE_URL=" + service.base_url(),
       "-D", "KESTROVA_UPDATE_URL=" + service.base_url() + std::string(kManifestPath),
       "-D", "KESTROVA_SERVICE_CA=" + service.ca_file().string(),
       "-D", "KESTROVA_TEST_FIRST_UPDATE_CHECK=" + std::to_string(kFirstCheck)};
  argv.insert(argv.end(), numbered.begin(), numbered.end());
  const int status = kestrova_test::run_program(argv, kestrova_test::environment_with({}), log);
  if (status != 0) return "scripts/release " + std::string(version) + " failed:\n" + tail_of(log, 40);
  return "";
}

class UpdateEndToEnd : public testing::Test {
 public:
  static void SetUpTestSuite() {
    Releases& r = releases();
    if (r.service) return;
    r.work = std::make_unique<TempDir>();
    r.dist = r.work->path() / "dist";
    // The CA stays in the same place from run to run, so the release build's CA setting does too.
    kestrova_test::ServiceDouble::Options options;
    options.arguments = {"--dir", (kestrova_test::binary_dir() / "update-e2e-service").string()};
    r.service = std::make_unique<kestrova_test::ServiceDouble>(options);
    r.key = std::make_unique<kestrova_test::SigningKey>(r.work->path() / "key");
    r.failure = make_release(r, kOld, kOldBuild);
    if (r.failure.empty()) r.failure = make_release(r, kNew, std::nullopt);
    if (!r.failure.empty()) return;
    auto manifest = kestrova_core::json::parse(kestrova_test::read_file(r.dist / "latest.json"));
    if (!manifest) {
      r.failure = "scripts/release wrote no readable manifest";
      return;
    }
    r.manifest = *manifest;
    Value files = Value::object();
    for (auto version : {kOld, kNew})
      files["/updates/desktop/" + r.archive(version).filename().string()] = r.archive(version).string();
    r.service->configure({{"files", files}, {"manifest", nullptr}});
  }

 protected:
  void SetUp() override {
    ASSERT_EQ(releases().failure, "");
    for (const auto& folder : {opt(), home()}) fs::create_directories(folder);
  }

  void TearDown() override {
    if (HasFailure()) std::cout << "the program's log ends:\n" << tail_of(log_file(), 30);
    program_.reset();
    // A folder the user could not write is given back, so that it can go.
    std::error_code ignored;
    fs::permissions(opt(), fs::perms::owner_all, fs::perm_options::add, ignored);
    if (!releases().failure.empty()) return;
    releases().service->clear_faults();
    releases().service->configure({{"manifest", nullptr}});
  }

  fs::path opt() const { return case_ / "opt"; }
  fs::path home() const { return case_ / "home"; }
  fs::path bundle() const { return opt() / "Kestrova.app"; }
  fs::path program() const { return bundle() / "Contents/MacOS/kestrova"; }
  fs::path log_file() const { return home() / ".local/state" / kIdentifier / "kestrova.log"; }
  fs::path menu_entry() const { return home() / ".local/share/applications" / (std::string(kIdentifier) + ".desktop"); }

  // This process's environment with the case's own home folder, where every XDG folder takes
  // its default place, and `more` put in.
  std::vector<std::string> environment(const std::vector<std::string>& more = {}) const {
    std::vector<std::string> changes{"HOME=" + home().string(), "NO_AT_BRIDGE=1", "no_proxy=127.0.0.1",
                                     "NO_PROXY=127.0.0.1"};
    changes.insert(changes.end(), more.begin(), more.end());
    std::vector<std::string> out;
    for (auto& entry : kestrova_test::environment_with(changes)) {
      const bool xdg_folder = entry.starts_with("XDG_DATA_HOME=") || entry.starts_with("XDG_STATE_HOME=") ||
                              entry.starts_with("XDG_CONFIG_HOME=") || entry.starts_with("XDG_CACHE_HOME=");
      if (!xdg_folder) out.push_back(std::move(entry));
    }
    return out;
  }

  // Unpacks release 1.0.1 into the case's folder and runs its install step, as the README says.
  void install_old() {
    ASSERT_EQ(kestrova_test::run_program(
                  {"/bin/tar", "-xzf", releases().archive(kOld).string(), "-C", opt().string()}, environment()),
              0);
    ASSERT_EQ(kestrova_test::run_program({(bundle() / "install").string()}, environment(), case_ / "install.out"), 0)
        << kestrova_test::read_file(case_ / "install.out");
  }

  // Pairs the computer as the pairing screen does, through the engine's own code, with a fresh
  // code of the double: the session lands in the keyring, where the program finds it.
  void pair() {
    const auto& service = *releases().service;
    ASSERT_EQ(kestrova_test::run_program({KESTROVA_PAIR_DEVICE, service.base_url(), service.ca_file().string(),
                                          service.pairing_code()},
                                         environment(), case_ / "pair.out"),
              0)
        << kestrova_test::read_file(case_ / "pair.out");
  }

  // Serves `manifest` as the update site's and starts the installed program with `arguments`
  // and `more` in its environment. With `bounded`, it runs without the capabilities that let
  // root pass permission bits, which then bind it as they bind any user.
  void start(const Value& manifest, bool bounded = false, const std::vector<std::string>& arguments = {},
             const std::vector<std::string>& more = {}) {
    releases().service->configure({{"manifest", manifest}});
    std::vector<std::string> argv{program().string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    if (bounded && geteuid() == 0)
      argv.insert(argv.begin(), {"/usr/bin/setpriv", "--bounding-set", "-dac_override,-dac_read_search,-fowner", "--"});
    program_ = std::make_unique<Running>(argv, environment(more));
    ASSERT_GT(program_->pid, 0);
    ASSERT_TRUE(tray_.wait_registrations(tray_.registrations() + 1, kStartWait)) << "the program showed no tray icon";
  }

  // Waits until the running program's set-up is over, where it shows its panel or not: its
  // tray answers a reading of the menu, which its main loop does only after set-up.
  bool set_up_done() {
    return wait_until([&] { return !tray_.menu_labels().empty(); }, kStartWait);
  }
  bool panel_shown() const { return screen_.shows_window_of(program_->pid); }

  // After "installing update": the program that starts next says it is the new release.
  void expect_restarted_as_new() {
    const auto restarted = wait_logged("Kestrova started", 2, kStartWait);
    ASSERT_TRUE(restarted) << "the program did not start again";
    EXPECT_EQ((*restarted)["version"], kNew);
    EXPECT_TRUE(logged("update failed").empty());
    ASSERT_TRUE(tray_.wait_registrations(2, kStartWait)) << "the new program showed no tray icon";
  }

  // The log lines with this message, in order.
  std::vector<Value> logged(std::string_view message) const {
    std::vector<Value> found;
    for (const auto& text : kestrova_test::read_lines(log_file())) {
      auto line = kestrova_core::json::parse(text);
      if (line && line->is_object() && (*line)["message"] == message) found.push_back(*line);
    }
    return found;
  }

  // Waits for the `count`-th line with this message; the line.
  std::optional<Value> wait_logged(std::string_view message, std::size_t count, std::chrono::seconds wait) const {
    return wait_until([&]() -> std::optional<Value> {
      auto found = logged(message);
      if (found.size() >= count) return found[count - 1];
      return std::nullopt;
    }, wait);
  }

  template <typename Check>
  static auto wait_until(Check check, std::chrono::seconds wait) -> decltype(check()) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
      auto result = check();
      if (result || std::chrono::steady_clock::now() >= deadline) return result;
      std::this_thread::sleep_for(kPoll);
    }
  }

  bool running() const { return program_ && kestrova_test::wait_for_exit(program_->pid, 0s) == -1; }

  // What the installed program says of itself.
  std::string installed_version() const {
    const fs::path said = case_ / "version.out";
    if (kestrova_test::run_program({program().string(), "--version"}, environment(), said) != 0) return "";
    return kestrova_test::read_file(said);
  }

  // The folder that holds the bundle holds nothing else: no old bundle, no staging folder.
  std::vector<std::string> beside_bundle() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(opt())) names.push_back(entry.path().filename().string());
    return names;
  }

  // After a failed update: 1.0.1 is installed as it was, runs, and no download is left.
  void expect_old_installed_and_running() {
    EXPECT_TRUE(running());
    EXPECT_EQ(installed_version(), "Kestrova 1.0.1 (11)\n");
    EXPECT_EQ(beside_bundle(), std::vector<std::string>{"Kestrova.app"});
    EXPECT_EQ(logged("Kestrova started").size(), 1u);
  }

  // The update failed with an error holding `fragment`.
  void expect_update_failed(std::string_view fragment) {
    const auto failed = wait_logged("update failed", 1, kUpdateWait);
    ASSERT_TRUE(failed) << "no failed update was logged";
    EXPECT_EQ((*failed)["target"], "kestrova_app::updater");
    EXPECT_NE((*failed)["error"].get<std::string>().find(fragment), std::string::npos) << (*failed)["error"];
  }

  // The manifest with this platform's entry changed.
  static Value manifest_with(const std::function<void(Value& entry)>& change) {
    Value manifest = releases().manifest;
    change(manifest["platforms"]["linux-" + arch() + "-app"]);
    return manifest;
  }

  // The started program, ended with the object.
  struct Running {
    Running(const std::vector<std::string>& argv, const std::vector<std::string>& environment)
        : pid(kestrova_test::start_program(argv, environment)) {}
    ~Running() { kestrova_test::end_process(pid, kEndGrace); }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    pid_t pid;
  };

  TempDir case_;
  kestrova_test::FakeTrayHost tray_{std::getenv("DBUS_SESSION_BUS_ADDRESS")};
  kestrova_test::Screen screen_;
  std::unique_ptr<Running> program_;
};

TEST_F(UpdateEndToEnd, ReleaseNextIsInstalledAndRunsInPlaceOfTheOld) {
  install_old();
  const std::string entry_before = kestrova_test::read_file(menu_entry());
  start(releases().manifest);
  const pid_t pid = program_->pid;

  const auto installing = wait_logged("installing update", 1, kUpdateWait);
  ASSERT_TRUE(installing) << "the update was not installed";
  EXPECT_EQ((*installing)["version"], kNew);
  expect_restarted_as_new();

  // The same process runs the new program, which now stands at the bundle's path, and, started
  // as from the menu on a computer that is not paired, shows its panel as any such start does.
  EXPECT_TRUE(running());
  EXPECT_EQ(program_->pid, pid);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"), fs::canonical(program()));
  EXPECT_TRUE(wait_until([&] { return panel_shown(); }, kStartWait)) << "the new program showed no panel";

  EXPECT_EQ(installed_version(), "Kestrova 1.0.2 (12)\n");
  EXPECT_EQ(beside_bundle(), std::vector<std::string>{"Kestrova.app"});
  // The menu entry and the icons are the install step's and still lead into the bundle.
  EXPECT_EQ(kestrova_test::read_file(menu_entry()), entry_before);
  EXPECT_NE(entry_before.find("\nTryExec=" + fs::canonical(program()).string() + "\n"), std::string::npos);
  const fs::path icon = home() / ".local/share/icons/hicolor/256x256/apps" / (std::string(kIdentifier) + ".png");
  EXPECT_TRUE(fs::is_symlink(icon));
  EXPECT_TRUE(fs::is_regular_file(icon));
}

TEST_F(UpdateEndToEnd, AManifestSignatureForAnotherFileIsRefused) {
  install_old();
  // A good signature, by the right key and for the right version, of other bytes.
  const std::string other = releases().key->sign(releases().archive(kOld), "version:" + std::string(kNew));
  start(manifest_with([&](Value& entry) { entry["signature"] = other; }));
  expect_update_failed("does not match its signature");
  expect_old_installed_and_running();
}

TEST_F(UpdateEndToEnd, AnArchiveCutShortIsRefused) {
  install_old();
  const std::string path = "/updates/desktop/" + releases().archive(kNew).filename().string();
  releases().service->script(path, {{"kind", "cut"}});
  start(releases().manifest);
  expect_update_failed("downloading the update");
  expect_old_installed_and_running();
}

TEST_F(UpdateEndToEnd, AServerThatStallsMidDownloadIsGivenUp) {
  install_old();
  const std::string path = "/updates/desktop/" + releases().archive(kNew).filename().string();
  releases().service->script(path, {{"kind", "stall"}, {"seconds", 600}});
  start(releases().manifest);
  expect_update_failed("downloading the update");
  expect_old_installed_and_running();
}

TEST_F(UpdateEndToEnd, ABundleFolderTheUserCannotWriteWaitsForTheTrayItem) {
  install_old();
  fs::permissions(opt(), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  start(releases().manifest, true);

  const auto waiting = wait_logged("update waits for an administrator", 1, kUpdateWait);
  ASSERT_TRUE(waiting) << "the timed check did not hold the update back";
  EXPECT_EQ((*waiting)["version"], kNew);
  const bool offered = wait_until([&] {
    const auto labels = tray_.menu_labels();
    return std::find(labels.begin(), labels.end(), "Install update") != labels.end();
  }, kStartWait);
  ASSERT_TRUE(offered) << "the tray menu does not offer the update: " << tray_.layout_error();
  EXPECT_TRUE(logged("installing update").empty());

  // The user asks for it; it cannot be installed without an administrator.
  ASSERT_TRUE(tray_.click("Install update"));
  expect_update_failed("this update needs an administrator");
  expect_old_installed_and_running();
}

// What `program` answers, run to its end in `environment` with its output in `file`; empty when
// it failed.
std::string output_of(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                      const fs::path& file) {
  if (kestrova_test::run_program(argv, environment, file) != 0) return "";
  return kestrova_test::read_file(file);
}

// The keyring's answer to a search for the device's items, as gdbus prints it:
// "([objectpath '/…'], @ao [])" with one unlocked item, "(@ao [], @ao [])" with none.
std::string keyring_items(const std::vector<std::string>& environment, const fs::path& file) {
  return output_of({"/usr/bin/gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                    "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.SearchItems",
                    "{'service': '" + std::string(kVaultService) + "', 'account': 'state'}"},
                   environment, file);
}

// The log-in start, paired, restarts hidden after its update: the program restarts itself with
// its own arguments. Then the person quits it and takes it out: a removal that keeps the data,
// finished later by the step it leaves beside the data. Nothing of Kestrova stays in its home
// folder, and the keyring holds none of its items.
TEST_F(UpdateEndToEnd, AHiddenStartIsUpdatedHiddenThenRemovedAndPurged) {
  install_old();
  pair();
  const auto env = environment();
  const std::string paired = keyring_items(env, case_ / "keyring-paired.out");
  EXPECT_NE(paired.find("objectpath '/"), std::string::npos) << "pairing left no keyring item: " << paired;

  start(releases().manifest, false, {std::string(kestrova_core::login::kHiddenArgument)});
  ASSERT_TRUE(set_up_done()) << "the program's tray did not answer: " << tray_.layout_error();
  EXPECT_FALSE(panel_shown()) << "a paired start with --hidden showed its panel";
  const auto installing = wait_logged("installing update", 1, kUpdateWait);
  ASSERT_TRUE(installing) << "the update was not installed";
  expect_restarted_as_new();
  ASSERT_TRUE(set_up_done()) << "the new program's tray did not answer: " << tray_.layout_error();
  EXPECT_FALSE(panel_shown()) << "the restart after the update showed the panel";
  EXPECT_EQ(kestrova_test::read_file("/proc/" + std::to_string(program_->pid) + "/cmdline"),
            program().string() + '\0' + std::string(kestrova_core::login::kHiddenArgument) + '\0');

  // Quit from the tray, as a person does before removing it; the program may end before it
  // answers the click.
  const bool answered = tray_.click("Quit Kestrova");
  const int quit = kestrova_test::wait_for_exit(program_->pid, kStartWait);
  EXPECT_EQ(quit, 0) << "the program did not end after \"Quit Kestrova\" (the click was "
                     << (answered ? "answered)" : "not answered: " + tray_.layout_error() + ")");
  // Reaped: nothing is left to end. One still running is ended with the case, so that the next
  // case's program does not find it and hand its start over.
  if (quit != -1) program_->pid = -1;
  EXPECT_TRUE(fs::exists(home() / ".local/share" / kIdentifier)) << "the program wrote no data";

  const fs::path removed = case_ / "remove.out";
  ASSERT_EQ(kestrova_test::run_program({(bundle() / "install").string(), "--remove"}, env, removed), 0)
      << kestrova_test::read_file(removed);
  EXPECT_FALSE(fs::exists(bundle()));
  const fs::path kept = home() / ".local/share" / kIdentifier / "remove";
  EXPECT_NE(kestrova_test::read_file(removed).find(kept.string() + " --remove --purge"), std::string::npos)
      << kestrova_test::read_file(removed);
  EXPECT_EQ(keyring_items(env, case_ / "keyring-removed.out"), paired) << "a removal that keeps the data took the keyring item";

  const fs::path purged = case_ / "purge.out";
  ASSERT_EQ(kestrova_test::run_program({kept.string(), "--remove", "--purge"}, env, purged), 0)
      << kestrova_test::read_file(purged);
  const std::string left = output_of({"/usr/bin/find", home().string(), "-mindepth", "1"}, env, case_ / "find.out");
  const std::string items = keyring_items(env, case_ / "keyring-purged.out");
  std::cout << "after the purge, find " << home().string() << " -mindepth 1 lists:\n"
            << left << "(end)\nthe keyring's answer to a search for \"" << kVaultService << "\": " << items
            << "(paired, before the removal: " << paired.substr(0, paired.find('\n')) << ")\n";
  EXPECT_EQ(left, "") << "the purge left files in the home folder";
  EXPECT_EQ(items, "(@ao [], @ao [])\n");
}

// Under the login unit the program ends with status 1 after the update, and the unit starts it
// again with the words and the environment it always starts it with, which hold "--hidden":
// here the test does what the service manager would. The new program stays hidden.
TEST_F(UpdateEndToEnd, UnderTheLoginUnitTheRestartedProgramStaysHidden) {
  install_old();
  pair();
  const auto unit = kestrova_platform::login::read_agent_definition(
      kestrova_core::login::agent_definition(program()), home() / "Library/LaunchAgents/unit.plist");
  ASSERT_TRUE(unit);
  ASSERT_EQ(unit->program_arguments.front(), program().string());
  const std::vector<std::string> words(unit->program_arguments.begin() + 1, unit->program_arguments.end());
  const std::vector<std::string> under_unit{"XPC_SERVICE_NAME=" + unit->label};

  start(releases().manifest, false, words, under_unit);
  ASSERT_TRUE(wait_logged("installing update", 1, kUpdateWait)) << "the update was not installed";
  const int ended = kestrova_test::wait_for_exit(program_->pid, kUpdateWait);
  EXPECT_EQ(ended, 1) << "under the unit an update ends with 1";
  if (ended != -1) program_->pid = -1;  // reaped: nothing is left to end

  start(releases().manifest, false, words, under_unit);
  expect_restarted_as_new();
  ASSERT_TRUE(set_up_done()) << "the new program's tray did not answer: " << tray_.layout_error();
  EXPECT_FALSE(panel_shown()) << "the unit's restart after the update showed the panel";
}

// What a release holds: a program that names no folder of the machine it was built on (the
// build's paths are recorded under /kestrova, the service's CA travels in the bundle)
// and keeps its symbol table, so its reports still name its own functions; its debug
// information in a file beside the archive, which reads the program's addresses as lines of
// its sources.
TEST_F(UpdateEndToEnd, TheReleasedProgramNamesNoPathOfTheBuildMachine) {
  ASSERT_EQ(kestrova_test::run_program({"/bin/tar", "-xzf", releases().archive(kNew).string(), "-C", opt().string()},
                                       environment()),
            0);
  const auto env = environment();
  const std::string strings = output_of({"/usr/bin/strings", "-a", program().string()}, env, case_ / "strings.out");
  ASSERT_FALSE(strings.empty());
  const fs::path ca = releases().service->ca_file();
  std::size_t named = 0;
  for (const fs::path& place : {kestrova_test::source_dir(), kestrova_test::binary_dir(), release_build_dir(), ca}) {
    for (const auto& line : kestrova_test::read_lines(case_ / "strings.out")) {
      if (line.find(place.string()) == std::string::npos) continue;
      ++named;
      ADD_FAILURE() << "the program names " << place << ": " << line;
    }
  }
  std::cout << "strings -a " << program().string() << ": " << kestrova_test::read_lines(case_ / "strings.out").size()
            << " texts, " << named << " naming " << kestrova_test::source_dir().string() << " (the sources), "
            << release_build_dir().string() << " (the build) or " << ca.string() << " (the CA); the program is "
            << fs::file_size(program()) << " bytes, its debug information "
            << fs::file_size(releases().debug_file(kNew)) << " bytes\n";
  EXPECT_EQ(kestrova_test::read_file(bundle() / "Contents/Resources/service-ca.pem"), kestrova_test::read_file(ca));

  // The symbol table stays: the program's own functions by name, with their addresses.
  ASSERT_FALSE(output_of({"/usr/bin/nm", "-C", program().string()}, env, case_ / "nm.out").empty());
  std::string address;
  for (const auto& symbol : kestrova_test::read_lines(case_ / "nm.out")) {
    if (symbol.find(" T kestrova_app::run::setup(") != std::string::npos) address = symbol.substr(0, symbol.find(' '));
  }
  ASSERT_FALSE(address.empty()) << "the program's symbol table does not name kestrova_app::run::setup";
  // The program links to its debug information by the name it is published under.
  const std::string link =
      output_of({"/usr/bin/readelf", "--string-dump=.gnu_debuglink", program().string()}, env, case_ / "link.out");
  EXPECT_NE(link.find(releases().debug_file(kNew).filename().string()), std::string::npos) << link;
  // The debug information reads the address as a line of the function's source, under the
  // sources' recorded root.
  const std::string line = output_of({"/usr/bin/addr2line", "-f", "-C", "-e", releases().debug_file(kNew).string(),
                                      "0x" + address},
                                     env, case_ / "addr2line.out");
  EXPECT_NE(line.find("kestrova_app::run::setup("), std::string::npos) << line;
  EXPECT_NE(line.find("\n/kestrova/app/src/run/setup.cpp:"), std::string::npos) << line;
  EXPECT_EQ(line.find(kestrova_test::source_dir().string()), std::string::npos) << line;
}

}  // namespace
