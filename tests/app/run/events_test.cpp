/*
 * Checks the decisions the program makes on navigation, run events, window events and a second
 * start. The navigation check is a plain function of window label and address, while the other
 * handlers also act on a shell. A FakeShell records those actions, so a test compares both the
 * returned decision and what was done to the window.
 */
#include "kestrova_app/run/events.hpp"

#include <gtest/gtest.h>

#include "support/fake_shell.hpp"

namespace {

using namespace kestrova_app::run;

TEST(NavigationGuard, TheMainPageStaysOnTheEmbeddedFrontEnd) {
  // Only the exact label main is restricted: it may open the kestrova scheme with the host app, or
  // about:blank with nothing after it. The scheme is matched without regard to case, and the host
  // is compared whole, so app.evil.example does not pass for app. Other labels, Main among them,
  // may go anywhere.
  const struct {
    const char* label;
    const char* address;
    bool allowed;
  } cases[] = {
      {"main", "kestrova://app/", true},
      {"main", "kestrova://app/settings?x=1#y", true},
      {"main", "KESTROVA://app/index.html", true},
      {"main", "about:blank", true},
      {"main", "about:blank#x", false},
      {"main", "about:blank?x", false},
      {"main", "about:srcdoc", false},
      {"main", "kestrova://other/", false},
      {"main", "kestrova://app.evil.example/", false},
      {"main", "https://app/", false},
      {"main", "http://app/", false},
      {"main", "https://api.kestrova.app/captcha/mobile", false},
      {"main", "https://kestrova.app/", false},
      {"main", "file:///etc/passwd", false},
      {"main", "data:text/html,hi", false},
      {"main", "mailto:a@b.example", false},
      {"main", "app/index.html", false},
      {"main", "", false},
      {"Main", "https://kestrova.app/", true},
      {"captcha-1", "https://kestrova.app/", true},
      {"captcha-1", "file:///etc/passwd", true},
  };
  for (const auto& c : cases) EXPECT_EQ(on_navigation(c.label, c.address), c.allowed) << c.label << " " << c.address;
}

TEST(RunEvents, ExitNeedsACodeAndReopenShows) {
  kestrova_test::FakeShell shell;
  // A missing code and the code 0 are different: the first is refused, the second lets the program
  // exit. Folding nullopt into 0 would break this.
  EXPECT_EQ(on_event(shell, {RunEventKind::exit_requested, std::nullopt}), Decision::refuse);
  EXPECT_EQ(on_event(shell, {RunEventKind::exit_requested, 0}), Decision::proceed);
  EXPECT_EQ(on_event(shell, {RunEventKind::exit_requested, 1}), Decision::proceed);
  EXPECT_TRUE(shell.actions.empty());
  EXPECT_EQ(on_event(shell, {RunEventKind::other, std::nullopt}), Decision::proceed);
  EXPECT_TRUE(shell.actions.empty());
  EXPECT_EQ(on_event(shell, {RunEventKind::reopen, std::nullopt}), Decision::proceed);
  EXPECT_EQ(shell.visible, true);
}

TEST(WindowEvents, CloseHidesAndFocusLossHidesOnlyTheFoundPanel) {
  // Only a close is refused; a focus loss hides the panel but still proceeds. With found false the
  // window lookup fails, so the same focus loss leaves the shell untouched.
  const struct {
    const char* name;
    const char* label;
    WindowEvent event;
    bool found;
    Decision decision;
    std::vector<std::string> actions;
  } cases[] = {
      {"close of main is refused and hides", "main", {WindowEventKind::close_requested, false}, true,
       Decision::refuse, {"hide"}},
      {"focus lost hides", "main", {WindowEventKind::focus_changed, false}, true, Decision::proceed, {"hide"}},
      {"focus lost while a child view exists", "main", {WindowEventKind::focus_changed, false}, false,
       Decision::proceed, {}},
      {"focus gained", "main", {WindowEventKind::focus_changed, true}, true, Decision::proceed, {}},
      {"another event", "main", {WindowEventKind::other, false}, true, Decision::proceed, {}},
      {"close of another window", "mainx", {WindowEventKind::close_requested, false}, true, Decision::proceed, {}},
      {"focus of another window", "Main", {WindowEventKind::focus_changed, false}, true, Decision::proceed, {}},
  };
  for (const auto& c : cases) {
    kestrova_test::FakeShell shell;
    shell.visible = true;
    shell.found = c.found;
    EXPECT_EQ(on_window_event(shell, c.label, c.event), c.decision) << c.name;
    EXPECT_EQ(shell.actions, c.actions) << c.name;
  }
}

TEST(SecondInstance, ShowsThePanelWhateverTheArguments) {
  kestrova_test::FakeShell shell;
  // The hidden switch has no effect here, unlike in the first start's setup.
  on_second_instance(shell, {"kestrova", "--hidden"}, "/");
  EXPECT_EQ(shell.visible, true);
}

}  // namespace
