/*
 * Runs SystemdLauncher, which answers launchctl-style requests by calling `systemctl --user`,
 * against a script placed first on PATH. A test sets the script's answers, makes a request, then
 * compares the result and the logged calls; some also look at the unit file written under the
 * fixture's folder. The last two tests drive login::set and login::enabled over the same backend
 * through login_host. PATH belongs to the whole process, so the fixture changes it on construction
 * and puts it back on destruction.
 */
#include "kestrova_platform/login/systemd_launcher.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "kestrova_core/login/agent.hpp"
#include "kestrova_core/login/login.hpp"
#include "kestrova_platform/login/agent_unit.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace login = kestrova_core::login;
using kestrova_platform::login::SystemdLauncher;
using kestrova_platform::login::SystemdSettings;
using kestrova_test::TempDir;
using Lines = std::vector<std::string>;

namespace {

// The unit name is the label plus ".service", and the label is the one agent_definition writes, so
// these have to change together.
constexpr std::string_view kLabel = "dalvene.zaviri.kestrova.login";
constexpr std::string_view kUnit = "dalvene.zaviri.kestrova.login.service";

// A file that cannot be opened reads as an empty string, which lets a test poll for output that
// does not exist yet.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A stand-in `systemctl` first on PATH. It writes each call's arguments on a line of its
// log, prints out.<verb> when that file exists and exits with the status in rc.<verb>.
class Systemd : public ::testing::Test {
 public:
  Systemd() {
    std::filesystem::create_directories(bin_);
    // The verb is the script's second argument because the first is --user. With no files for a
    // verb the script prints nothing and exits 0, so an unprepared call counts as a success.
    kestrova_test::write_script(bin_ / "systemctl",
                                "#!/bin/sh\n"
                                "printf '%s\\n' \"$*\" >> '" + log_.native() + "'\n"
                                "dir='" + bin_.native() + "'\n"
                                "[ -f \"$dir/out.$2\" ] && cat \"$dir/out.$2\"\n"
                                "[ -f \"$dir/rc.$2\" ] && exit $(cat \"$dir/rc.$2\")\n"
                                "exit 0\n");
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "/usr/bin:/bin";
    ::setenv("PATH", (bin_.native() + ":" + saved_path_).c_str(), 1);
  }
  // This also undoes the narrower PATH that WithoutAUserManagerEveryVerbFails sets, so later tests
  // in the process can find their programs again.
  ~Systemd() override { ::setenv("PATH", saved_path_.c_str(), 1); }

  // Both files are overwritten, so a new answer replaces the earlier one for that verb and then
  // stays in force until the next. The temporary streams close at the end of their statements, so
  // the script finds complete files.
  void answer(const std::string& verb, const std::string& output, int status = 0) {
    std::ofstream(bin_ / ("out." + verb)) << output;
    std::ofstream(bin_ / ("rc." + verb)) << status;
  }
  Lines calls() const { return kestrova_test::read_lines(log_); }
  void forget_calls() { std::filesystem::remove(log_); }

  std::string domain() const { return "gui/" + std::to_string(::getuid()); }
  // The login logic's host over this backend, with `home` (made here) as its home folder and
  // an executable inside a bundle.
  login::Host login_host(const std::filesystem::path& home) const {
    std::filesystem::create_directories(home);
    login::Host host;
    host.launcher = std::make_shared<SystemdLauncher>(SystemdSettings{.unit_folder = units_, .user = ::getuid()});
    // Knows nothing but HOME, so the real environment cannot move the agent definition out of the
    // test's folder. The lambda holds its own copy of the path and can outlive the argument.
    host.env = [home](const std::string& name) -> std::optional<std::string> {
      if (name == "HOME") return home.native();
      return std::nullopt;
    };
    host.executable = [bundle = dir_ / "Kestrova.app"]() -> kestrova_core::Result<std::filesystem::path> {
      return bundle / "Contents/MacOS/kestrova";
    };
    host.now = kestrova_core::wall_now;
    return host;
  }
  std::string target() const { return domain() + "/" + std::string(kLabel); }

  // Declared first because the paths below are built from it, and members are initialized in
  // declaration order. launcher_ is also built before the constructor body writes the script, so
  // systemctl must not be looked up when the launcher is constructed.
  TempDir dir_;
  std::filesystem::path bin_ = dir_ / "bin";
  std::filesystem::path log_ = dir_ / "systemctl.log";
  std::filesystem::path units_ = dir_ / "config/systemd/user";
  std::string saved_path_;
  SystemdLauncher launcher_{SystemdSettings{.unit_folder = units_, .user = ::getuid()}};
};

TEST_F(Systemd, VerbsBecomeSystemctlCallsOnTheUserManager) {
  const std::string unit(kUnit);
  const std::string other_user = "gui/" + std::to_string(::getuid() + 1);
  // An empty string as the answer means success without output, while nullopt means refusal or
  // failure; "print not loaded" gives nullopt although systemctl itself exits 0. In the
  // print-disabled case the .service suffix is dropped, the socket is left out, masked counts as
  // disabled and static as enabled. Where the expected calls are empty, the request must be turned
  // down before systemctl runs: another user's domain, a user id that is not decimal, a bad label,
  // an unknown verb or a missing argument.
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::pair<std::string, std::string>> outputs;
    Lines calls;
    std::optional<std::string> answer;
  } cases[] = {
      {"enable", {"enable", target()}, {}, {"--user enable " + unit}, ""},
      {"bootout", {"bootout", target()}, {}, {"--user stop " + unit}, ""},
      {"print loaded", {"print", target()}, {{"show", "LoadState=loaded\n"}},
       {"--user show --property=LoadState " + unit}, "LoadState=loaded\n"},
      {"print not loaded", {"print", target()}, {{"show", "LoadState=not-found\n"}},
       {"--user show --property=LoadState " + unit}, std::nullopt},
      {"print-disabled", {"print-disabled", domain()},
       {{"list-unit-files", "a.service enabled enabled\n" + unit + " disabled enabled\nb.socket disabled enabled\n"
                                "c.service masked enabled\nd.service static -\n"}},
       {"--user list-unit-files --type=service --no-legend"},
       "disabled services = {\n\t\"a\" => enabled\n\t\"" + std::string(kLabel) +
           "\" => disabled\n\t\"c\" => disabled\n\t\"d\" => enabled\n}\n"},
      {"another user's job", {"enable", other_user + "/" + std::string(kLabel)}, {}, {}, std::nullopt},
      {"another user's list", {"print-disabled", other_user}, {}, {}, std::nullopt},
      {"another user's domain", {"bootstrap", other_user, "/nowhere.plist"}, {}, {}, std::nullopt},
      {"no domain", {"enable", std::string(kLabel)}, {}, {}, std::nullopt},
      {"not a number", {"enable", "gui/0x1/" + std::string(kLabel)}, {}, {}, std::nullopt},
      {"label that names no unit", {"enable", domain() + "/a b;reboot"}, {}, {}, std::nullopt},
      {"unknown verb", {"kickstart", target()}, {}, {}, std::nullopt},
      {"missing argument", {"print"}, {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    for (const auto& [verb, output] : c.outputs) answer(verb, output);
    // The log is cleared for each case so that it holds the calls of this request alone; the
    // answers of earlier cases stay in place.
    forget_calls();
    EXPECT_EQ(launcher_.launchctl(c.arguments), c.answer) << c.name;
    EXPECT_EQ(calls(), c.calls) << c.name;
  }
}

TEST_F(Systemd, BootstrapWritesTheUnitReloadsAndEnablesIt) {
  const auto plist = dir_ / "home/Library/LaunchAgents/dalvene.zaviri.kestrova.login.plist";
  std::filesystem::create_directories(plist.parent_path());
  const std::string text = login::agent_definition("/opt/my apps/Kestrova.app/Contents/MacOS/kestrova");
  std::ofstream(plist) << text;

  ASSERT_TRUE(launcher_.launchctl({"bootstrap", domain(), plist.native()}));
  // The reload has to come first, since the manager must have read the new unit file before it is
  // asked to enable it.
  EXPECT_EQ(calls(), (Lines{"--user daemon-reload", "--user enable " + std::string(kUnit)}));
  const auto expected = kestrova_platform::login::unit_text(*kestrova_platform::login::read_agent_definition(text, plist));
  EXPECT_EQ(slurp(units_ / kUnit), *expected);
  // The expected text comes from the same functions the launcher relies on, so this literal checks
  // the quoting of a path with a space independently of them.
  EXPECT_NE(expected->find("ExecStart=\"/opt/my apps/Kestrova.app/Contents/MacOS/kestrova\" \"--hidden\"\n"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(units_ / (std::string(kUnit) + ".tmp")));

  forget_calls();
  answer("daemon-reload", "", 1);
  EXPECT_FALSE(launcher_.launchctl({"bootstrap", domain(), plist.native()}));
  EXPECT_EQ(calls(), (Lines{"--user daemon-reload"})) << "not enabled when the manager did not load it";

  forget_calls();
  // A missing file and a directory cannot be read as definitions, and bad.plist parses but has a
  // label with a slash, which no unit can carry. The log is cleared once before the three, so the
  // empty log afterwards shows that none reached systemctl.
  for (const auto& unreadable : {dir_ / "missing.plist", dir_ / "bin"}) {
    EXPECT_FALSE(launcher_.launchctl({"bootstrap", domain(), unreadable.native()})) << unreadable;
  }
  std::ofstream(dir_ / "bad.plist") << "<key>Label</key><string>x/y</string><key>ProgramArguments</key>"
                                       "<array><string>/k</string></array>";
  EXPECT_FALSE(launcher_.launchctl({"bootstrap", domain(), (dir_ / "bad.plist").native()}));
  EXPECT_TRUE(calls().empty());

  // With an empty unit folder there is nowhere to write the unit, so even a good definition is
  // refused.
  SystemdLauncher homeless(SystemdSettings{.unit_folder = {}, .user = ::getuid()});
  EXPECT_FALSE(homeless.launchctl({"bootstrap", domain(), plist.native()}));
}

TEST_F(Systemd, WithoutAUserManagerEveryVerbFails) {
  const auto plist = dir_ / "agent.plist";
  std::ofstream(plist) << login::agent_definition("/opt/Kestrova.app/Contents/MacOS/kestrova");
  const std::vector<std::vector<std::string>> verbs = {
      {"enable", target()},          {"bootout", target()},
      {"print", target()},           {"print-disabled", domain()},
      {"bootstrap", domain(), plist.native()},
  };
  // These are systemctl's verbs, not launchctl's: bootout arrives as stop, print as show,
  // print-disabled as list-unit-files, and bootstrap begins with daemon-reload.
  for (const char* verb : {"enable", "stop", "show", "list-unit-files", "daemon-reload"}) answer(verb, "", 1);
  for (const auto& arguments : verbs) EXPECT_FALSE(launcher_.launchctl(arguments)) << arguments[0];
  EXPECT_EQ(launcher_.manager_unavailable(), kestrova_platform::login::kNoUserManager);

  // Now systemctl cannot be found, where before it ran and exited 1. PATH is cut down to the
  // emptied folder so that an installed systemctl is not picked up, and both situations must give
  // the same outcome.
  std::filesystem::remove(bin_ / "systemctl");
  ::setenv("PATH", bin_.c_str(), 1);
  for (const auto& arguments : verbs) EXPECT_FALSE(launcher_.launchctl(arguments)) << arguments[0] << " (no systemctl)";
  EXPECT_EQ(launcher_.manager_unavailable(), kestrova_platform::login::kNoUserManager) << "no systemctl";
}

TEST_F(Systemd, TheManagerAnswersWithItsVersion) {
  answer("show", "Version=252.31-1~deb12u1\n");
  EXPECT_EQ(launcher_.manager_unavailable(), std::nullopt);
  EXPECT_EQ(calls(), (Lines{"--user show --property=Version"}));
  // A zero exit status is not enough: without a version in the output the manager still counts as
  // unavailable.
  answer("show", "", 0);
  EXPECT_EQ(launcher_.manager_unavailable(), kestrova_platform::login::kNoUserManager) << "an answer without a version";
}

TEST_F(Systemd, HandOverStartsTheUnitAndOpensTheExecutableAgain) {
  EXPECT_EQ(launcher_.kickstart_command(target()), (Lines{"systemctl", "--user", "start", std::string(kUnit)}));
  EXPECT_EQ(launcher_.opener_command("/opt/Kestrova.app/Contents/MacOS/kestrova"),
            (Lines{"/opt/Kestrova.app/Contents/MacOS/kestrova"}));
}

TEST_F(Systemd, ThereIsNoLoginItemService) {
  EXPECT_EQ(launcher_.login_item_status(), login::LoginItemStatus::not_found);
  const auto registered = launcher_.register_login_item(true);
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error().message(), "The login-item service is not available on this system.");
}

TEST_F(Systemd, StartsADetachedProgramWithoutWaitingForIt) {
  const auto gate = dir_ / "gate";
  const auto out = dir_ / "out";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  // The program blocks on the gate until the test opens it, so a launcher that waited for
  // it would never return.
  ASSERT_TRUE(launcher_.start_detached(
      {"/bin/sh", "-c", "read word < \"$0\"; printf '%s' \"$word\" > \"$1\"", gate.native(), out.native()}));
  // Opening the gate without blocking fails until the program is reading it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int writer = -1;
  while ((writer = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK)) < 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(writer, 0) << "the program never opened its gate";
  // The newline completes the shell's `read`, so it goes on without waiting for the gate to close.
  // Its printf adds no newline, which is why four bytes go in and "ran" comes out.
  ASSERT_EQ(::write(writer, "ran\n", 4), 4);
  ::close(writer);
  while (slurp(out) != "ran" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(slurp(out), "ran");

  // Although the launcher does not wait for a program to finish, a program that cannot be started
  // must still be reported to the caller.
  EXPECT_FALSE(launcher_.start_detached({(dir_ / "no such program").native()}));
}

// The login logic over this backend: switching on leaves an enabled unit behind, and the
// disabled list the manager reports decides whether it is on.
TEST_F(Systemd, LaunchAtLoginDrivesTheUserUnit) {
  const auto home = dir_ / "home";
  const login::Host host = login_host(home);

  answer("show", "Version=252\n");
  ASSERT_TRUE(login::set(true, host));
  // The version query comes first, so that nothing is touched when there is no manager. The first
  // enable answers the login logic's own enable request; the reload and second enable are the pair
  // that bootstrap makes.
  EXPECT_EQ(calls(), (Lines{"--user show --property=Version", "--user enable " + std::string(kUnit),
                            "--user daemon-reload", "--user enable " + std::string(kUnit)}));
  const std::string unit = slurp(units_ / kUnit);
  // Ties the unit to the agent definition: systemd skips starting the unit once that file is gone.
  EXPECT_NE(unit.find("ConditionPathExists=" + login::plist_path(host)->native() + "\n"), std::string::npos);
  EXPECT_NE(unit.find("Environment=XPC_SERVICE_NAME=dalvene.zaviri.kestrova.login\n"), std::string::npos);

  answer("list-unit-files", std::string(kUnit) + " enabled enabled\n");
  EXPECT_TRUE(login::enabled(host));
  // The second column is the unit's state and the third its preset, so "disabled enabled" has to
  // read as off.
  answer("list-unit-files", std::string(kUnit) + " disabled enabled\n");
  EXPECT_FALSE(login::enabled(host));
}

// Without a user manager switching on is refused with the reason, and neither the agent
// definition nor the unit (nor a folder for them) is written.
TEST_F(Systemd, WithoutAUserManagerLaunchAtLoginLeavesNothingBehind) {
  const auto home = dir_ / "home";
  const login::Host host = login_host(home);
  for (const char* verb : {"show", "enable", "daemon-reload"}) answer(verb, "", 1);

  const auto result = login::set(true, host);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), kestrova_platform::login::kNoUserManager);
  // The root cause has a type of its own, so callers can recognize this failure without comparing
  // message text.
  EXPECT_NE(result.error().root_as<login::ManagerUnavailable>(), nullptr);
  EXPECT_EQ(calls(), (Lines{"--user show --property=Version"}));
  EXPECT_TRUE(std::filesystem::is_empty(home));
  // config is the topmost folder of units_, so its absence shows that no parent folder was created
  // either.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "config"));
  EXPECT_FALSE(login::enabled(host));
}

}  // namespace
