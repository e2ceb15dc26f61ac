/*
 * Checks switching the login agent on and off and handing a manual start over to launchd. The
 * Login fixture builds a host from a temporary home, a fake launcher, an environment map and a
 * clock; a test arranges these, calls a login function, then reads back the files and the
 * launcher's recorded calls. A hand-over goes through its reasons to refuse, records its time in a
 * marker file, gets the job loaded and starts a detached shell. One test runs that shell command
 * for real, and the last uses the process-wide host, which can be installed only once.
 */
#include "kestrova_core/login/login.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "kestrova_core/login/agent.hpp"
#include "kestrova_core/panic.hpp"
#include "support/fake_launcher.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace login = kestrova_core::login;
using kestrova_core::TimeStamp;
using kestrova_test::FakeLauncher;
using kestrova_test::TempDir;
using Calls = std::vector<std::vector<std::string>>;

namespace {

// The quarter second leaves room to move a nanosecond either way without changing the whole
// seconds.
constexpr TimeStamp kNow{1'700'000'000, 250'000'000};

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A file that cannot be read gives an empty time stamp, so a missing marker can be compared before
// and after a call like a present one.
TimeStamp modified(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  return {info.st_mtim.tv_sec, static_cast<std::int32_t>(info.st_mtim.tv_nsec)};
}

void set_modified(const std::filesystem::path& path, TimeStamp when) {
  // utimensat takes the access time first and the modification time second; both get the same
  // value.
  const timespec times[2] = {{when.seconds, when.nanos}, {when.seconds, when.nanos}};
  // A failed ASSERT leaves only this helper, so the calling test is marked failed but still runs
  // on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A temporary home, a fake launcher and a clock the test moves by hand.
class Login : public ::testing::Test {
 public:
  Login() {
    // The folder has to exist before the stat below, because the user id in the launchd domain is
    // taken from its owner.
    std::filesystem::create_directories(home_);
    env_["HOME"] = home_.native();
    struct stat info {};
    ::stat(home_.c_str(), &info);
    domain_ = "gui/" + std::to_string(info.st_uid);
    target_ = domain_ + "/dalvene.zaviri.kestrova.login";
  }

  // Environment, executable and clock are looked up through the fixture at the moment of each
  // call, so later changes to env_, executable_ or now_ are seen by a host already made. The
  // launcher and arguments are taken when host() runs. The lambdas hold this, so a host must not
  // outlive its fixture.
  login::Host host() {
    login::Host host;
    host.launcher = launcher_;
    host.env = [this](const std::string& name) -> std::optional<std::string> {
      const auto found = env_.find(name);
      if (found == env_.end()) return std::nullopt;
      return found->second;
    };
    host.arguments = arguments_;
    host.executable = [this]() -> kestrova_core::Result<std::filesystem::path> {
      // An unset executable_ plays a failed lookup; the tests expect this message to come back
      // unchanged.
      if (!executable_) return kestrova_core::fail("No such file or directory");
      return *executable_;
    };
    host.now = [this] { return now_; };
    return host;
  }

  std::filesystem::path plist() const {
    return home_ / "Library/LaunchAgents/dalvene.zaviri.kestrova.login.plist";
  }
  std::filesystem::path marker() const {
    return home_ / "Library/LaunchAgents/dalvene.zaviri.kestrova.login.handover";
  }

  void write_plist(const std::string& text) {
    std::filesystem::create_directories(plist().parent_path());
    std::ofstream(plist(), std::ios::binary) << text;
  }
  // Dereferences executable_, so it must be set. It also has to be called after a change of
  // executable_, or the definition on disk counts as an old one.
  void write_current_plist() { write_plist(login::agent_definition(*executable_)); }

  // The command a hand-over of this host starts through the shell.
  std::string expected_command(bool with_opener) const {
    auto kickstart = launcher_->kickstart_command(target_);
    // An empty opener is how a hidden start asks for no window to be brought forward.
    auto opener = with_opener ? launcher_->opener_command(*executable_) : std::vector<std::string>{};
    return login::hand_over_command(kickstart, opener, *executable_);
  }

  // Public, so the cases' arrange functions can reach them.
  TempDir dir_;
  // Spaces, an ampersand and both kinds of quotes make each test cope with an awkward home path.
  std::filesystem::path home_ = dir_ / "home of r&d's \"user\"";
  std::map<std::string, std::string> env_;
  std::vector<std::string> arguments_;
  // The fixture creates no file at this path: the bundle rule looks at the path's text alone.
  std::optional<std::filesystem::path> executable_ = dir_ / "Kestrova.app/Contents/MacOS/kestrova";
  TimeStamp now_ = kNow;
  std::shared_ptr<FakeLauncher> launcher_ = std::make_shared<FakeLauncher>();
  std::string domain_;
  std::string target_;
};

// The match is exact: a trailing space, the shorter name and an extra invalid byte all count as
// not being under the agent.
TEST_F(Login, UnderLaunchdOnlyWithExactlyTheAgentLabel) {
  const struct {
    std::optional<std::string> value;
    bool under;
  } cases[] = {
      {std::nullopt, false},
      {"dalvene.zaviri.kestrova.login", true},
      {"dalvene.zaviri.kestrova.login ", false},
      {"dalvene.zaviri.kestrova", false},
      {"", false},
      {"dalvene.zaviri.kestrova.login\xFF", false},
  };
  for (const auto& c : cases) {
    env_.erase("XPC_SERVICE_NAME");
    if (c.value) env_["XPC_SERVICE_NAME"] = *c.value;
    EXPECT_EQ(login::under_launchd(host()), c.under) << c.value.value_or("(unset)");
  }
}

TEST_F(Login, WithoutAHomeFolderSwitchingFailsAndNothingIsOn) {
  for (const char* home : {"", "relative/home"}) {
    env_.erase("HOME");
    // The empty entry leaves HOME unset, so the two rows cover a missing home and a relative one.
    if (*home) env_["HOME"] = home;
    for (bool on : {true, false}) {
      const auto result = login::set(on, host());
      ASSERT_FALSE(result) << home;
      EXPECT_EQ(result.error().message(), "No home folder.");
    }
    EXPECT_FALSE(login::enabled(host()));
    EXPECT_FALSE(login::plist_path(host()));
    EXPECT_FALSE(login::gui_domain(host()));
  }
  // The home is needed for the definition's path and the domain, so each call gives up before it
  // reaches the launcher.
  EXPECT_TRUE(launcher_->calls.empty());
}

TEST_F(Login, SwitchingOnWritesTheDefinitionAndLoadsIt) {
  write_plist("an older definition, replaced even when unchanged");
  ASSERT_TRUE(login::set(true, host()));
  EXPECT_EQ(slurp(plist()), login::agent_definition(*executable_));
  // The temporary file next to the definition must be gone once switching on has succeeded.
  EXPECT_FALSE(std::filesystem::exists(home_ / "Library/LaunchAgents/dalvene.zaviri.kestrova.login.plist.tmp"));
  // Enable comes before bootstrap because launchd refuses to load a service that is marked
  // disabled.
  EXPECT_EQ(launcher_->calls, (Calls{{"launchctl", "enable", target_},
                                     {"launchctl", "bootstrap", domain_, plist().native()}}));
}

TEST_F(Login, SwitchingOnOutsideABundleFailsAndWritesNothing) {
  executable_ = dir_ / "bin/kestrova";
  const auto result = login::set(true, host());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Kestrova is not running from an app bundle.");
  // The bundle check comes first, so not even the folders for the definition are created.
  EXPECT_FALSE(std::filesystem::exists(home_ / "Library"));
  EXPECT_TRUE(launcher_->calls.empty());
}

TEST_F(Login, SwitchingOnWithoutAManagerFailsAndWritesNothing) {
  launcher_->manager_missing = "no manager answers";
  const auto result = login::set(true, host());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "no manager answers");
  // The error's type tells callers that no manager is there, without comparing message text.
  EXPECT_NE(result.error().root_as<login::ManagerUnavailable>(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(home_ / "Library"));
  EXPECT_TRUE(launcher_->calls.empty());
  // The failed call left no definition behind, so the agent must not read as on.
  EXPECT_FALSE(login::enabled(host()));
  ASSERT_TRUE(login::set(false, host())) << "switching off needs no manager";
}

TEST_F(Login, SwitchingOnAnswersFileAndExecutableFailures) {
  executable_.reset();
  auto result = login::set(true, host());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "No such file or directory");

  executable_ = dir_ / "Kestrova.app/Contents/MacOS/kestrova";
  // With a plain file at Library, the folder below it cannot be created and the system answers
  // ENOTDIR, number 20.
  std::ofstream(home_ / "Library") << "a file where the folder belongs";
  result = login::set(true, host());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Not a directory (os error 20)");
  // The definition is written before the manager is told, so a failed write reaches no launcher
  // call.
  EXPECT_TRUE(launcher_->calls.empty());
}

TEST_F(Login, SwitchingOffRemovesTheDefinitionAndTellsTheManagerNothing) {
  ASSERT_TRUE(login::set(false, host())) << "no definition is no error";
  write_current_plist();
  ASSERT_TRUE(login::set(false, host()));
  EXPECT_FALSE(std::filesystem::exists(plist()));
  EXPECT_FALSE(login::enabled(host()));
  EXPECT_TRUE(launcher_->calls.empty());

  // A folder with an entry in it stands at the definition's path. It cannot be removed like a
  // file, and the system's own error, EISDIR with number 21, comes back to the caller.
  std::filesystem::create_directories(plist() / "occupied");
  const auto result = login::set(false, host());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Is a directory (os error 21)");
}

TEST_F(Login, EnabledFollowsTheDefinitionAndTheDisabledList) {
  const struct {
    const char* name;
    bool definition;
    std::optional<std::string> disabled_list;
    bool enabled;
  } cases[] = {
      {"no definition", false, "", false},
      {"manager cannot be asked", true, std::nullopt, true},
      {"not listed", true, "disabled services = {\n}\n", true},
      {"listed disabled", true, "\t\"dalvene.zaviri.kestrova.login\" => disabled\n", false},
      {"listed true", true, "\t\"dalvene.zaviri.kestrova.login\" => true\n", false},
      {"listed enabled", true, "\t\"dalvene.zaviri.kestrova.login\" => enabled\n", true},
      {"listed false", true, "\t\"dalvene.zaviri.kestrova.login\" => false\n", true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(plist());
    if (c.definition) write_current_plist();
    // Without a value the query fails, and a present definition then counts as on; only a list
    // that clearly marks the agent disabled turns it off.
    launcher_->verbs["print-disabled"] = c.disabled_list;
    launcher_->calls.clear();
    EXPECT_EQ(login::enabled(host()), c.enabled) << c.name;
    // With a definition the manager is asked exactly once; the row without one checks the answer
    // alone.
    if (c.definition) {
      EXPECT_EQ(launcher_->calls, (Calls{{"launchctl", "print-disabled", domain_}})) << c.name;
    }
  }

  std::filesystem::remove(plist());
  // The file left by the loop was removed first. The launcher still answers with the last row's
  // "false", which means enabled, so the false below is due to the folder.
  std::filesystem::create_directories(plist());
  EXPECT_FALSE(login::enabled(host())) << "a folder is not a definition";
}

TEST_F(Login, SandboxedBuildsUseTheLoginItemService) {
  env_["APP_SANDBOX_CONTAINER_ID"] = "";  // present counts, even empty
  using Status = login::LoginItemStatus;
  // Only enabled counts as on; a registration that waits for approval is still off.
  for (auto [status, on] : {std::pair{Status::enabled, true}, {Status::not_registered, false},
                            {Status::requires_approval, false}, {Status::not_found, false}}) {
    launcher_->status = status;
    EXPECT_EQ(login::enabled(host()), on);
  }

  launcher_->status = Status::enabled;
  launcher_->calls.clear();
  ASSERT_TRUE(login::set(true, host()));
  EXPECT_EQ(launcher_->calls, (Calls{{"status"}})) << "already on: nothing to register";

  ASSERT_TRUE(login::set(false, host()));
  EXPECT_EQ(launcher_->calls_of("unregister").size(), 1u);

  // For this error to surface the service must no longer report enabled, since switching on
  // registers nothing when it does. The unregister above has to leave it that way.
  launcher_->register_error = "Operation not permitted by the login-item service.";
  const auto result = login::set(true, host());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Operation not permitted by the login-item service.");
  EXPECT_FALSE(std::filesystem::exists(home_ / "Library"));

  // In a sandbox the hand-over is refused outright, without even asking for the status.
  launcher_->calls.clear();
  EXPECT_FALSE(login::hand_over(host()));
  EXPECT_TRUE(launcher_->calls.empty());
}

// Each row gives one reason to refuse. The first three are found in the environment and arguments
// and cost no launcher call; the others show only after the manager has been asked for its
// disabled list.
TEST_F(Login, HandOverStopsAtTheFirstReasonNotTo) {
  const struct {
    const char* name;
    std::function<void(Login&)> arrange;
    bool asks_manager;  // whether the manager is asked before the reason shows
  } cases[] = {
      {"under the agent", [](Login& t) { t.env_["XPC_SERVICE_NAME"] = "dalvene.zaviri.kestrova.login"; }, false},
      {"sandboxed", [](Login& t) { t.env_["APP_SANDBOX_CONTAINER_ID"] = "x"; }, false},
      {"told not to", [](Login& t) { t.arguments_ = {"--hidden", "--no-handover"}; }, false},
      {"not enabled", [](Login& t) { t.launcher_->verbs["print-disabled"] = "\"dalvene.zaviri.kestrova.login\" => disabled"; }, true},
      {"no executable", [](Login& t) { t.executable_.reset(); }, true},
      {"recent hand-over", [](Login& t) {
         std::ofstream(t.marker());
         // A newly created file carries the real time, so the marker is set to 10.25 seconds
         // before the fixture's clock, well within the thirty that block a hand-over.
         set_modified(t.marker(), {kNow.seconds - 10, 0});
       }, true},
  };
  for (const auto& c : cases) {
    Login& t = *this;
    env_.erase("XPC_SERVICE_NAME");
    env_.erase("APP_SANDBOX_CONTAINER_ID");
    arguments_.clear();
    executable_ = dir_ / "Kestrova.app/Contents/MacOS/kestrova";
    // Only print is given an answer. The print-disabled query therefore fails, which counts as
    // enabled, so a row is not refused on that ground unless it scripts a list.
    launcher_->verbs = {{"print", ""}};
    // Needs the executable restored two lines above, because the row before may have cleared it.
    write_current_plist();
    std::filesystem::remove(marker());
    c.arrange(t);
    // Read after arrange, as one row creates the marker itself; where there is none, both readings
    // are empty and equal.
    const TimeStamp marker_before = modified(marker());
    launcher_->calls.clear();

    EXPECT_FALSE(login::hand_over(host())) << c.name;
    EXPECT_TRUE(launcher_->calls_of("start").empty()) << c.name;
    if (c.asks_manager) {
      EXPECT_EQ(launcher_->calls, (Calls{{"launchctl", "print-disabled", domain_}})) << c.name;
    } else {
      EXPECT_TRUE(launcher_->calls.empty()) << c.name;
    }
    // If a refusal renewed the marker, repeated starts would keep pushing the thirty seconds
    // ahead.
    EXPECT_EQ(modified(marker()), marker_before) << c.name << ": the marker is left alone";
  }
}

TEST_F(Login, HandOverStartsTheDetachedCommandAndRecordsTheTime) {
  write_current_plist();
  launcher_->verbs = {{"print", "state = running"}};
  ASSERT_TRUE(login::hand_over(host()));
  // The order matters: first whether the agent is on, then whether its job is loaded, and only
  // then the shell, which would otherwise kickstart a job launchd does not know.
  EXPECT_EQ(launcher_->calls, (Calls{{"launchctl", "print-disabled", domain_},
                                     {"launchctl", "print", target_},
                                     {"start", "/bin/sh", "-c", expected_command(true)}}));
  // The marker has no content. Its modification time is the record, and it is set from the host's
  // clock, not left to the file system.
  EXPECT_EQ(slurp(marker()), "");
  EXPECT_EQ(modified(marker()), kNow);
}

TEST_F(Login, HiddenLaunchesAreNotBroughtForward) {
  write_current_plist();
  launcher_->verbs = {{"print", ""}};
  arguments_ = {"--hidden"};
  ASSERT_TRUE(login::hand_over(host()));
  // The command has no opener, so a start that asked to stay hidden opens no window.
  EXPECT_EQ(launcher_->calls_of("start"), (Calls{{"/bin/sh", "-c", expected_command(false)}}));
}

TEST_F(Login, AnOldDefinitionIsRewrittenAndReloadedBeforeTheKickstart) {
  // Valid, but different from what agent_definition() writes now, which is enough to count as old.
  write_plist("<plist><dict><key>Label</key><string>dalvene.zaviri.kestrova.login</string></dict></plist>\n");
  launcher_->verbs = {{"bootstrap", ""}};  // print fails: the job is not loaded once booted out
  ASSERT_TRUE(login::hand_over(host()));
  // Enable and the first bootstrap come from switching on again with the new text. A job loaded
  // from the old text would keep its old settings, so it is booted out; print then finds nothing
  // loaded, and the second bootstrap loads the new definition before the shell starts.
  EXPECT_EQ(launcher_->calls, (Calls{{"launchctl", "print-disabled", domain_},
                                     {"launchctl", "enable", target_},
                                     {"launchctl", "bootstrap", domain_, plist().native()},
                                     {"launchctl", "bootout", target_},
                                     {"launchctl", "print", target_},
                                     {"launchctl", "bootstrap", domain_, plist().native()},
                                     {"start", "/bin/sh", "-c", expected_command(true)}}));
  EXPECT_EQ(slurp(plist()), login::agent_definition(*executable_));
}

// The marker is written even when the hand-over fails. The next start within thirty seconds then
// sees it and runs by itself instead of failing the same way again.
TEST_F(Login, AFailedHandOverLeavesTheMarkerSoTheNextStartRunsByItself) {
  const struct {
    const char* name;
    std::function<void(Login&)> arrange;
    // The first word, launchctl, is missing here because calls_of() returns the calls without it.
    Calls manager_calls;
  } cases[] = {
      {"job cannot be loaded", [](Login& t) { t.launcher_->verbs.erase("print"); },
       {{"print-disabled", domain_}, {"print", target_}, {"bootstrap", domain_, plist().native()}}},
      {"shell cannot start", [](Login& t) { t.launcher_->can_start = false; },
       {{"print-disabled", domain_}, {"print", target_}}},
      {"old definition cannot be rewritten", [](Login& t) {
         t.write_plist("old");
         // Outside a bundle no definition can be written, so the attempt ends before launchctl is
         // asked to enable or load anything.
         t.executable_ = t.dir_ / "bin/kestrova";
       },
       {{"print-disabled", domain_}}},
  };
  for (const auto& c : cases) {
    write_current_plist();
    // The row before left a marker at the same clock time, which would refuse this hand-over at
    // once.
    std::filesystem::remove(marker());
    launcher_->verbs = {{"print", ""}};
    launcher_->can_start = true;
    executable_ = dir_ / "Kestrova.app/Contents/MacOS/kestrova";
    c.arrange(*this);
    launcher_->calls.clear();
    EXPECT_FALSE(login::hand_over(host())) << c.name;
    EXPECT_EQ(launcher_->calls_of("launchctl"), c.manager_calls) << c.name;
    EXPECT_EQ(modified(marker()), kNow) << c.name;
  }
}

TEST_F(Login, TheMarkerHoldsForThirtyWholeSeconds) {
  // An age below thirty seconds blocks, and exactly thirty no longer does: the second row is
  // 29.999999999 seconds old, the third 30. A marker from the future is ignored even by one
  // nanosecond, so a clock that was set back cannot block hand-overs.
  const struct {
    const char* name;
    TimeStamp marker;
    bool hands_over;
  } cases[] = {
      {"just now", kNow, false},
      {"29.999999999 s ago", {kNow.seconds - 30, kNow.nanos + 1}, false},
      {"30 s ago", {kNow.seconds - 30, kNow.nanos}, true},
      {"an hour ago", {kNow.seconds - 3600, 0}, true},
      {"1 ns in the future", {kNow.seconds, kNow.nanos + 1}, true},
      {"a day in the future", {kNow.seconds + 86400, 0}, true},
  };
  write_current_plist();
  launcher_->verbs = {{"print", ""}};
  for (const auto& c : cases) {
    std::ofstream(marker()).close();
    // Set again for each row, because a hand-over that went through has moved the marker to the
    // current clock time.
    set_modified(marker(), c.marker);
    EXPECT_EQ(login::hand_over(host()), c.hands_over) << c.name;
  }
}

TEST_F(Login, StartingTwiceWithinThirtySecondsHandsOverOnlyOnce) {
  write_current_plist();
  launcher_->verbs = {{"print", ""}};
  EXPECT_TRUE(login::hand_over(host()));
  now_.seconds += 29;
  EXPECT_FALSE(login::hand_over(host()));
  // Thirty seconds have now passed since the first start. Had the refused start renewed the
  // marker, it would be one second old and this start would be refused too.
  now_.seconds += 1;
  EXPECT_TRUE(login::hand_over(host()));
  EXPECT_EQ(launcher_->calls_of("start").size(), 2u);
}

// The command is run by a real shell against stand-in programs that sit, with the
// executable, in a folder whose name a shell would love to interpret.
TEST_F(Login, TheHandOverCommandNeverInterpretsAPath) {
  // The name holds what a shell acts on: both quotes, a variable, two forms of command
  // substitution, a backslash, separators and a wildcard. If either substitution ran, a file named
  // pwned would appear.
  const auto hostile = dir_ / "it's a \"$HOME\" `touch pwned` $(touch pwned) \\ ;&|*";
  // The tools and the log have plain names, because the recorder script puts their paths between
  // simple single quotes.
  const auto tools = dir_ / "tools";
  const auto log = dir_ / "calls.log";
  std::filesystem::create_directories(hostile);
  std::filesystem::create_directories(tools);
  // Each stand-in writes its name and arguments, one a line, and exits with the status
  // found in a file named after it (0 when there is none).
  const std::string recorder =
      "#!/bin/sh\n"
      "for word in \"$0\" \"$@\"; do printf '%s\\n' \"$word\"; done >> '" + log.native() + "'\n"
      "name=$(basename \"$0\")\n"
      "[ -f '" + tools.native() + "/'\"$name\".status ] && exit $(cat '" + tools.native() + "/'\"$name\".status)\n"
      "exit 0\n";
  kestrova_test::write_script(tools / "sleep", recorder);
  kestrova_test::write_script(hostile / "kickstart", recorder);
  kestrova_test::write_script(hostile / "opener", recorder);
  std::filesystem::create_directories(hostile / "Kestrova.app/Contents/MacOS");
  kestrova_test::write_script(hostile / "Kestrova.app/Contents/MacOS/kestrova", recorder);
  const std::string exe = (hostile / "Kestrova.app/Contents/MacOS/kestrova").native();
  launcher_->kickstart_program = {(hostile / "kickstart").native()};
  launcher_->opener_program = {(hostile / "opener").native(), "-b"};
  // The opener gets the executable's path as its last word, so that path is put through the
  // shell's quoting here as well.
  launcher_->opener_takes_executable = true;
  // Must be set before the definition is written; otherwise the definition would count as old and
  // be rewritten first.
  executable_ = exe;
  write_current_plist();
  launcher_->verbs = {{"print", ""}};

  const std::string kick = (hostile / "kickstart").native();
  const std::string open = (hostile / "opener").native();
  const std::string sleep = (tools / "sleep").native();
  const struct {
    const char* name;
    bool hidden;
    int kickstart_status;
    int opener_status;
    // The words of the programs in the order they ran. When the kickstart returns 1, the second
    // sleep and the opener are skipped and the executable starts itself. When the opener returns
    // 3, the executable starts too, although the kickstart worked.
    std::vector<std::string> log;
  } cases[] = {
      {"visible", false, 0, 0, {sleep, "1", kick, target_, sleep, "1", open, "-b", exe}},
      {"hidden", true, 0, 0, {sleep, "1", kick, target_}},
      {"refused", false, 1, 0, {sleep, "1", kick, target_, exe, "--no-handover"}},
      {"opener failed", false, 0, 3, {sleep, "1", kick, target_, sleep, "1", open, "-b", exe, exe, "--no-handover"}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(log);
    // Without this the marker of the row before would refuse the hand-over.
    std::filesystem::remove(marker());
    std::ofstream(tools / "kickstart.status") << c.kickstart_status;
    std::ofstream(tools / "opener.status") << c.opener_status;
    arguments_ = c.hidden ? std::vector<std::string>{"--hidden"} : std::vector<std::string>{};
    launcher_->calls.clear();
    ASSERT_TRUE(login::hand_over(host())) << c.name;
    const auto started = launcher_->calls_of("start");
    ASSERT_EQ(started.size(), 1u) << c.name;

    // The tools folder comes first so that its sleep hides the system's, and the system folders
    // supply basename and cat for the recorder. HOME has a value, so an expanded $HOME would show
    // up as a wrong path in the log.
    const std::vector<std::string> env = {"PATH=" + tools.native() + ":/usr/bin:/bin", "HOME=" + dir_.path().native()};
    // The fake only recorded the start, so the recorded shell, option and command are run here.
    kestrova_test::run_program(started[0], env);
    EXPECT_EQ(kestrova_test::read_lines(log), c.log) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "pwned"));
  // A substitution would create the file in the shell's working directory, so the test's own
  // directory is looked at as well.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "pwned"));
}

// The process-wide host: nothing may use it before start-up installs it, the first install
// wins, and the calls without a host argument use it.
TEST(LoginInstall, TheFirstInstalledHostServesTheCallsWithoutOne) {
  // This holds only while nothing else in the process has installed a host; the fixture's tests
  // pass their host as an argument and leave the slot empty.
  EXPECT_THROW(login::installed_host(), kestrova_core::Panic);

  const char* argv[] = {"/opt/Kestrova.app/Contents/MacOS/kestrova", "--hidden", "--no-handover"};
  auto launcher = std::make_shared<FakeLauncher>();
  ::setenv("XPC_SERVICE_NAME", "dalvene.zaviri.kestrova.login", 1);
  ASSERT_TRUE(login::install(login::process_host(launcher, 3, argv)));
  // A different launcher and argument count are offered, so the checks below show which host was
  // kept.
  EXPECT_FALSE(login::install(login::process_host(std::make_shared<FakeLauncher>(), 1, argv)));

  const auto& host = login::installed_host();
  EXPECT_EQ(host.launcher, launcher);
  // The program name at the front of argv is dropped.
  EXPECT_EQ(host.arguments, (std::vector<std::string>{"--hidden", "--no-handover"}));
  const auto executable = host.executable();
  ASSERT_TRUE(executable);
  // The path in argv[0] names another file, so the executable must come from the running process
  // itself.
  EXPECT_TRUE(std::filesystem::equivalent(*executable, "/proc/self/exe"));
  // This host reads the real process environment, where the agent's label was set above.
  EXPECT_TRUE(login::under_launchd());
  // Refused on two grounds, the label in the environment and --no-handover among the arguments, so
  // the call leaves files and launcher alone.
  EXPECT_FALSE(login::hand_over());
}

}  // namespace
