/*
 * Checks two gates for the page: which commands it may call, and which addresses it may have
 * opened. A command passes on its exact name, the window's label and whether the page is local,
 * while an address is judged by its parsed parts. The refusal texts are compared word for word.
 */
#include "kestrova_app/config/permissions.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

using namespace kestrova_app::config;

TEST(PagePermissions, GrantsEachServiceItsCommandsForTheLocalMainPageOnly) {
  std::map<std::string, int> per_service;
  for (const auto name : granted_commands()) {
    ASSERT_TRUE(name.starts_with(kServicePrefix)) << name;
    const auto bar = name.find('|');
    // The service is the part between the prefix and the bar: in plugin:event|listen the bar is at
    // 12 and the prefix takes 7, leaving the 5 characters of event. Without a bar the rest of the
    // name would become the key and fail the comparison below.
    ++per_service[std::string(name.substr(kServicePrefix.size(), bar - kServicePrefix.size()))];
  }
  const std::map<std::string, int> expected{
      {"app", 8},  {"event", 4},     {"image", 5}, {"menu", 22}, {"notification", 17}, {"opener", 1},
      {"path", 8}, {"resources", 1}, {"store", 14}, {"tray", 12}, {"webview", 4},     {"window", 29},
  };
  EXPECT_EQ(per_service, expected);

  for (const auto name : {"plugin:event|listen", "plugin:store|save", "plugin:notification|notify",
                          "plugin:opener|open_url", "plugin:window|start_dragging"}) {
    EXPECT_TRUE(command_allowed(name, "main", true)) << name;
    EXPECT_FALSE(command_allowed(name, "main", false)) << name << " from a remote page";
    EXPECT_FALSE(command_allowed(name, "captcha-1", true)) << name << " from another window";
    EXPECT_FALSE(command_allowed(name, "Main", true)) << name;
  }
  // Window and origin are right here, so the name alone decides: a trailing space, a capital
  // letter or a missing command is enough to refuse it.
  for (const auto name : {"plugin:updater|check", "plugin:opener|open_path", "plugin:opener|reveal_item_in_dir",
                          "plugin:store|save ", "plugin:Store|save", "plugin:store", "agent_state", ""}) {
    EXPECT_FALSE(command_allowed(name, "main", true)) << name;
  }
  EXPECT_EQ(refusal_text("plugin:updater|check"), "Command plugin:updater|check not allowed by ACL");
}

// Letter case in the host and an explicit port 443 make no difference, but a missing path does.
// Text before an @ is user information, so the host is what follows it. A longer host passes as a
// subdomain only with a non-empty label and a dot before the known name.
TEST(OpenerScope, ComparesParsedSchemeAndHostNeverText) {
  const struct {
    const char* address;
    bool allowed;
  } cases[] = {
      {"https://kestrova.app/contact", true},
      {"https://kestrova.app/de/privacy", true},
      {"https://kestrova.app/", true},
      {"https://www.kestrova.app/guide", true},
      {"https://KESTROVA.APP/guide", true},
      {"https://kestrova.app:443/guide", true},
      {"mailto:help@kestrova.app", true},
      {"x-apple.systempreferences:com.apple.Notifications-Settings.extension", true},
      {"ms-settings:notifications", true},
      // Hostile texts that a glob over the address would let through.
      {"https://evil.example/?.kestrova.app/", false},
      {"https://evil.example/.kestrova.app/x", false},
      {"https://evil.example/#https://kestrova.app/", false},
      {"https://kestrova.app@evil.example/", false},
      {"https://kestrova.app:x@evil.example/", false},
      {"https://evilkestrova.app/", false},
      {"https://kestrova.app.evil.example/", false},
      {"https://.kestrova.app/", false},
      // Not https, another port, no path.
      {"http://kestrova.app/contact", false},
      {"https://kestrova.app:8443/guide", false},
      {"https://kestrova.app", false},
      {"tel:+15550100", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"/relative/path", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(url_allowed(c.address), c.allowed) << c.address;
  EXPECT_EQ(url_refusal_text("tel:1"), "Not allowed to open url tel:1");
}

}  // namespace
