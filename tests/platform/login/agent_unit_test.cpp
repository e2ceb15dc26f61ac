/*
 * Checks the two halves of turning a launch agent definition into a systemd unit.
 * read_agent_definition takes property-list text and its path and gives an AgentUnit; unit_text
 * turns an AgentUnit into unit-file text. Both give an empty result for input they refuse, so the
 * result has to be tested before it is dereferenced. XML escapes are undone on reading and
 * unit-file escapes are added on writing.
 */
#include "kestrova_platform/login/agent_unit.hpp"

#include <gtest/gtest.h>

#include "kestrova_core/login/agent.hpp"

namespace unit = kestrova_platform::login;

namespace {

TEST(AgentUnit, ReadsBackTheDefinitionLaunchAtLoginWrites) {
  // Mixes characters that XML escapes with $, % and backslash, which matter to a unit file. The
  // reader must hand those back untouched, because unit_text does its own escaping later.
  const std::string program = "/Apps/R&D <it's> \"quoted\" \\ $HOME %h/Kestrova.app/Contents/MacOS/kestrova";
  const auto read = unit::read_agent_definition(kestrova_core::login::agent_definition(program), "/h/x.plist");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->label, "dalvene.zaviri.kestrova.login");
  EXPECT_EQ(read->program_arguments, (std::vector<std::string>{program, "--hidden"}));
  EXPECT_EQ(read->definition, "/h/x.plist");
}

TEST(AgentUnit, ReadsEntitiesAndRefusesWhatItCannotRead) {
  // Covers named, decimal and hexadecimal references: &#38; is &, &#x3C; is <, and &#233; must
  // come out as the two UTF-8 bytes C3 A9.
  const auto read = unit::read_agent_definition(
      "<dict>\n <key>Label</key>\n <string>a.b</string>\n <key>ProgramArguments</key>\n <array>\n"
      "  <string>/x/&quot;&apos;&#38;&#x3C;&#233;</string>\n </array>\n</dict>",
      "/d");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->program_arguments, (std::vector<std::string>{"/x/\"'&<\xC3\xA9"}));

  // After the structural faults come an array element that is not a string, an entity XML does not
  // predefine, and references to code points XML does not allow: zero and a surrogate.
  const char* refused[] = {
      "<key>ProgramArguments</key><array><string>/x</string></array>",                    // no label
      "<key>Label</key><string>a</string>",                                               // no arguments
      "<key>Label</key><string>a</string><key>ProgramArguments</key><array><string>/x",  // unterminated
      "<key>Label</key><string>a</string><key>ProgramArguments</key><array><true/></array>",
      "<key>Label</key><string>a</string><key>ProgramArguments</key><array><string>&nbsp;</string></array>",
      "<key>Label</key><string>a</string><key>ProgramArguments</key><array><string>&#0;</string></array>",
      "<key>Label</key><string>a</string><key>ProgramArguments</key><array><string>&#xD800;</string></array>",
  };
  for (const char* text : refused) EXPECT_FALSE(unit::read_agent_definition(text, "/d")) << text;
}

TEST(AgentUnit, WritesAUnitTheManagerReadsBackWordForWord) {
  const unit::AgentUnit agent{
      .label = "dalvene.zaviri.kestrova.login",
      .program_arguments = {"/opt/R&D \"x\" \\ $HOME 100%/it's\tK\xC3\xA9.app/kestrova", "--hidden", "$X%"},
      .definition = "/home/a b/50%/Library/LaunchAgents/dalvene.zaviri.kestrova.login.plist",
  };
  // In ExecStart each word is quoted, quotes and backslashes get a backslash, % doubles because it
  // starts a specifier, and the tab becomes \x09. The $ stays single in the program path but
  // doubles in later arguments, so "$X%" becomes "$$X%%". ConditionPathExists takes the rest of
  // its line as the path, so its spaces need no quotes.
  EXPECT_EQ(unit::unit_text(agent),
            "# Written by Kestrova from its launch agent definition; switching launch at login rewrites it.\n"
            "[Unit]\n"
            "Description=Kestrova\n"
            "ConditionPathExists=/home/a b/50%%/Library/LaunchAgents/dalvene.zaviri.kestrova.login.plist\n"
            "After=graphical-session.target\n"
            "PartOf=graphical-session.target\n"
            "StartLimitIntervalSec=300\n"
            "StartLimitBurst=5\n"
            "\n"
            "[Service]\n"
            "ExecStart=\"/opt/R&D \\\"x\\\" \\\\ $HOME 100%%/it's\\x09K\xC3\xA9.app/kestrova\" \"--hidden\" \"$$X%%\"\n"
            "Restart=on-failure\n"
            "RestartSec=5\n"
            "Environment=XPC_SERVICE_NAME=dalvene.zaviri.kestrova.login\n"
            "\n"
            "[Install]\n"
            "WantedBy=graphical-session.target\n");
}

TEST(AgentUnit, RefusesWhatAUnitCannotExpress) {
  const unit::AgentUnit good{.label = "a.login", .program_arguments = {"/x/k", "--hidden"}, .definition = "/h/a.plist"};
  // Proves the baseline is accepted, so a refusal below can be put down to the one field that case
  // changes.
  ASSERT_TRUE(unit::unit_text(good));
  // A newline in the path would start a directive of its own, and a trailing backslash would join
  // the next line onto the condition. The label becomes a unit name, so slashes and spaces are
  // refused.
  const struct {
    const char* name;
    unit::AgentUnit agent;
  } cases[] = {
      {"label with a slash", {.label = "a/../b", .program_arguments = good.program_arguments, .definition = good.definition}},
      {"label with a space", {.label = "a b", .program_arguments = good.program_arguments, .definition = good.definition}},
      {"label starting with a dash", {.label = "-a", .program_arguments = good.program_arguments, .definition = good.definition}},
      {"empty label", {.label = "", .program_arguments = good.program_arguments, .definition = good.definition}},
      {"no program", {.label = good.label, .program_arguments = {}, .definition = good.definition}},
      {"relative program", {.label = good.label, .program_arguments = {"k", "--hidden"}, .definition = good.definition}},
      {"newline in the definition path", {.label = good.label, .program_arguments = good.program_arguments, .definition = "/h/a\nExecStartPre=/bin/evil"}},
      {"definition path ending in a backslash", {.label = good.label, .program_arguments = good.program_arguments, .definition = "/h/a\\"}},
      {"relative definition path", {.label = good.label, .program_arguments = good.program_arguments, .definition = "h/a.plist"}},
  };
  for (const auto& c : cases) EXPECT_FALSE(unit::unit_text(c.agent)) << c.name;
}

}  // namespace
