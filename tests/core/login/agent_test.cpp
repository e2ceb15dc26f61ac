/*
 * Checks the text side of the login agent: whether a path lies in an app bundle, the property list
 * handed to launchd, the reading of launchd's disabled list, and the shell command for a
 * hand-over. The functions are given plain strings and paths, so no test here starts a process or
 * touches a file.
 */
#include "kestrova_core/login/agent.hpp"

#include <gtest/gtest.h>

namespace login = kestrova_core::login;

namespace {

// A folder counts when its name has at least one character before its last dot and exactly
// "app" after it; the executable itself is looked at too.
TEST(BundleRule, LooksForABundleNameOnTheExecutablesPath) {
  // "..app" counts because one character, itself a dot, stands before its last dot; ".app" has
  // nothing there. Since the last dot decides, "Kestrova.app.bak" ends in "bak", and "App" fails
  // because case matters.
  const struct {
    const char* path;
    bool bundle;
  } cases[] = {
      {"/Applications/Kestrova.app/Contents/MacOS/kestrova", true},
      {"/Apps/Outer.app/Contents/Helpers/Inner.app/Contents/MacOS/helper", true},
      {"/opt/a.b.app/kestrova", true},
      {"/opt/..app/kestrova", true},
      {"/opt/tools/kestrova.app", true},
      {"build/Kestrova.app/Contents/MacOS/kestrova", true},
      {"/opt/.app/kestrova", false},
      {"/opt/../kestrova", false},
      {"/opt/app/kestrova", false},
      {"/opt/Kestrova/kestrova", false},
      {"/opt/Kestrova.App/kestrova", false},
      {"/opt/Kestrova.apps/kestrova", false},
      {"/opt/Kestrova.app.bak/kestrova", false},
      {"/opt/Kestrova./kestrova", false},
  };
  for (const auto& c : cases) EXPECT_EQ(login::in_app_bundle(c.path), c.bundle) << c.path;
}

TEST(AgentDefinition, WritesTheExecutableEscapedInsideTheFixedList) {
  // Ampersands and angle brackets become entities, and input that already looks escaped is escaped
  // again, so that a parser gets back the very same path. The apostrophes stay as they are, which
  // XML allows inside an element. With SuccessfulExit set to false, launchd restarts the job only
  // after a failed exit.
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "  <key>Label</key><string>dalvene.zaviri.kestrova.login</string>\n"
      "  <key>ProgramArguments</key>\n"
      "  <array><string>/Users/r&amp;d/&lt;Tools&gt; &amp;amp; 'Co'/Kestrova.app/Contents/MacOS/kestrova"
      "</string><string>--hidden</string></array>\n"
      "  <key>RunAtLoad</key><true/>\n"
      "  <key>KeepAlive</key><dict><key>SuccessfulExit</key><false/></dict>\n"
      "  <key>ThrottleInterval</key><integer>5</integer>\n"
      "  <key>ProcessType</key><string>Interactive</string>\n"
      "  <key>LimitLoadToSessionType</key><string>Aqua</string>\n"
      "</dict>\n"
      "</plist>\n";
  EXPECT_EQ(login::agent_definition("/Users/r&d/<Tools> &amp; 'Co'/Kestrova.app/Contents/MacOS/kestrova"),
            expected);
}

TEST(AgentDefinition, ReplacesInvalidUtf8InThePath) {
  // The lone 0xFF and the cut-off pair E2 82 each become one U+FFFD, while the complete two-byte
  // letter at the end stays.
  const auto text = login::agent_definition("/opt/Kest\xFFrova.app/\xE2\x82/k\xC3\xA9");
  EXPECT_NE(text.find("<string>/opt/Kest\xEF\xBF\xBDrova.app/\xEF\xBF\xBD/k\xC3\xA9</string>"), std::string::npos)
      << text;
}

TEST(DisabledList, FindsTheAgentMarkedDisabled) {
  // The label counts only with its quotes and the space before the arrow, so a longer label, an
  // unquoted one and a missing space do not match. Spaces around the value and a carriage return
  // are dropped. Both "disabled" and "true" mean disabled.
  const struct {
    const char* output;
    bool disabled;
  } cases[] = {
      {"disabled services = {\n\t\"dalvene.zaviri.kestrova.login\" => disabled\n}\n", true},
      {"\t\"dalvene.zaviri.kestrova.login\" => true\n", true},
      {"\t\"dalvene.zaviri.kestrova.login\" =>   disabled  \r\n", true},
      {"\t\"dalvene.zaviri.kestrova.login\" => enabled\n", false},
      {"\t\"dalvene.zaviri.kestrova.login\" => false\n", false},
      {"\t\"com.example.other\" => disabled\n", false},
      {"\t\"dalvene.zaviri.kestrova.login.helper\" => disabled\n", false},
      {"\t\"dalvene.zaviri.kestrova.login\"=> disabled\n", false},
      {"\tdalvene.zaviri.kestrova.login => disabled\n", false},
      // A value it does not know is skipped and the search goes on.
      {"\t\"dalvene.zaviri.kestrova.login\" => maybe\n\t\"dalvene.zaviri.kestrova.login\" => true", true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(login::disabled_in(c.output), c.disabled) << c.output;
}

TEST(HandOverCommand, QuotesEveryWordAndLeavesTheOpenerOutWhenEmpty) {
  const std::vector<std::string> kickstart = {"/bin/launchctl", "kickstart", "gui/501/dalvene.zaviri.kestrova.login"};
  const std::vector<std::string> opener = {"/usr/bin/open", "-b", "dalvene.zaviri.kestrova"};
  const std::filesystem::path executable = "/Apps/it's/Kestrova.app/Contents/MacOS/kestrova";
  // An apostrophe closes the quoted word, adds an escaped one and reopens it. The shell groups &&
  // and || from the left, so the executable runs if either the kickstart or the opener fails, and
  // --no-handover keeps that copy from handing over again.
  EXPECT_EQ(login::hand_over_command(kickstart, opener, executable),
            "sleep 1; '/bin/launchctl' 'kickstart' 'gui/501/dalvene.zaviri.kestrova.login' "
            "&& sleep 1 && '/usr/bin/open' '-b' 'dalvene.zaviri.kestrova' "
            "|| '/Apps/it'\\''s/Kestrova.app/Contents/MacOS/kestrova' --no-handover");
  // Without an opener its && part vanishes and two spaces remain, which a shell ignores but this
  // exact comparison does not.
  EXPECT_EQ(login::hand_over_command(kickstart, {}, executable),
            "sleep 1; '/bin/launchctl' 'kickstart' 'gui/501/dalvene.zaviri.kestrova.login'  "
            "|| '/Apps/it'\\''s/Kestrova.app/Contents/MacOS/kestrova' --no-handover");
}

}  // namespace
