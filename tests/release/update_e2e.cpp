// A real update from one release to the next, as a person gets it. scripts/release builds two
// releases, 1.0.1 and 1.0.2, signed with a key made for the run and pointed at the service
// double, which serves their manifest and archives over HTTPS with its own CA. Each case unpacks
// release 1.0.1 into a folder of its own, runs its install step and starts it on the virtual
// display with the private session bus and keyring (with_keyring.sh), with a tray host on the
// bus; the release's first update check comes two seconds after start (a setting of this test's
// build). Then either 1.0.2 arrives and the running program restarts as 1.0.2 in place of the
// old bundle, or a broken update (a signature for another file, an archive cut short, a server
// that stalls, a bundle folder the user cannot write) leaves 1.0.1 installed and running, with
// the error in its log.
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
#include "support/fake_desktop.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/service_double.hpp"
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
constexpr std::string_view kNewBuild = "12";
constexpr std::string_view kManifestPath = "/updates/desktop/latest.json";
constexpr std::string_view kIdentifier = "dalvene.zaviri.kestrova";
// The release's first update check, in seconds after its start.
constexpr int kFirstCheck = 2;

// A start takes seconds alone and much longer on a loaded machine. A stalled download is
// given up after 60 s below 1 KiB/s.
constexpr auto kStartWait = 180s;
constexpr auto kUpdateWait = 240s;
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

// Builds one release with scripts/release into `r.dist`; the build's log goes into the work folder.
std::string make_release(const Releases& r, std::string_view version, std::string_view build) {
  const auto& service = *r.service;
  const fs::path log = r.work->path() / ("release-" + std::string(version) + ".log");
  const int status = kestrova_test::run_program(
      {(kestrova_test::source_dir() / "scripts/release").string(), std::string(version), "--key",
       (r.work->path() / "key/key.sec").string(), "--out", r.dist.string(), "--build-number", std::string(build),
       // A build folder of the test's own, kept from run to run so that only what the settings
       // change is built again.
       "--build-dir", (kestrova_test::binary_dir() / "update-e2e-release").string(),
       "-D", "KESTROVA_SERVICE_URL=" + service.base_url(),
       "-D", "KESTROVA_UPDATE_URL=" + service.base_url() + std::string(kManifestPath),
       "-D", "KESTROVA_SERVICE_CA=" + service.ca_file().string(),
       "-D", "KESTROVA_TEST_FIRST_UPDATE_CHECK=" + std::to_string(kFirstCheck)},
      kestrova_test::environment_with({}), log);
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
    for (const auto& [version, build] : {std::pair{kOld, kOldBuild}, std::pair{kNew, kNewBuild}}) {
      r.failure = make_release(r, version, build);
      if (!r.failure.empty()) return;
    }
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
    for (const char* folder : {"opt", "data", "state", "config"}) fs::create_directories(case_ / folder);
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
  fs::path bundle() const { return opt() / "Kestrova.app"; }
  fs::path program() const { return bundle() / "Contents/MacOS/kestrova"; }
  fs::path log_file() const { return case_ / "state" / kIdentifier / "kestrova.log"; }
  fs::path menu_entry() const { return case_ / "data/applications" / (std::string(kIdentifier) + ".desktop"); }

  std::vector<std::string> environment() const {
    return kestrova_test::environment_with({"XDG_DATA_HOME=" + (case_ / "data").string(),
                                            "XDG_STATE_HOME=" + (case_ / "state").string(),
                                            "XDG_CONFIG_HOME=" + (case_ / "config").string(), "NO_AT_BRIDGE=1",
                                            "no_proxy=127.0.0.1", "NO_PROXY=127.0.0.1"});
  }

  // Unpacks release 1.0.1 into the case's folder and runs its install step, as the README says.
  void install_old() {
    ASSERT_EQ(kestrova_test::run_program(
                  {"/bin/tar", "-xzf", releases().archive(kOld).string(), "-C", opt().string()}, environment()),
              0);
    ASSERT_EQ(kestrova_test::run_program({(bundle() / "install").string()}, environment(), case_ / "install.out"), 0)
        << kestrova_test::read_file(case_ / "install.out");
  }

  // Serves `manifest` as the update site's and starts the installed program. With `bounded`,
  // it runs without the capabilities that let root pass permission bits, which then bind it as
  // they bind any user.
  void start(const Value& manifest, bool bounded = false) {
    releases().service->configure({{"manifest", manifest}});
    std::vector<std::string> argv{program().string()};
    if (bounded && geteuid() == 0)
      argv.insert(argv.begin(), {"/usr/bin/setpriv", "--bounding-set", "-dac_override,-dac_read_search,-fowner", "--"});
    program_ = std::make_unique<Running>(argv, environment());
    ASSERT_GT(program_->pid, 0);
    ASSERT_TRUE(tray_.wait_registrations(1, kStartWait)) << "the program showed no tray icon";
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
  const auto restarted = wait_logged("Kestrova started", 2, kStartWait);
  ASSERT_TRUE(restarted) << "the program did not start again";
  EXPECT_EQ((*restarted)["version"], kNew);
  EXPECT_TRUE(logged("update failed").empty());

  // The same process runs the new program, which now stands at the bundle's path.
  EXPECT_TRUE(running());
  EXPECT_EQ(program_->pid, pid);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"), fs::canonical(program()));
  EXPECT_TRUE(tray_.wait_registrations(2, kStartWait)) << "the new program showed no tray icon";

  EXPECT_EQ(installed_version(), "Kestrova 1.0.2 (12)\n");
  EXPECT_EQ(beside_bundle(), std::vector<std::string>{"Kestrova.app"});
  // The menu entry and the icons are the install step's and still lead into the bundle.
  EXPECT_EQ(kestrova_test::read_file(menu_entry()), entry_before);
  EXPECT_NE(entry_before.find("\nTryExec=" + fs::canonical(program()).string() + "\n"), std::string::npos);
  const fs::path icon = case_ / "data/icons/hicolor/256x256/apps" / (std::string(kIdentifier) + ".png");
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

}  // namespace
