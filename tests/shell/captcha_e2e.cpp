// The captcha window end to end: the probe build of Kestrova.app on a virtual display with a
// keyring, a private bus and the service double, started unpaired. The pairing screen opens
// the double's challenge page in a child view of the panel; the page is served over TLS with
// the run's own CA, which only the program's service trust makes WebKit accept. Its message
// must reach the panel's page as "captcha-message", and nothing loaded in the child may reach
// a command or take the panel anywhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestrova_core/json.hpp"
#include "support/app_run.hpp"
#include "support/fake_logind.hpp"
#include "support/private_bus.hpp"
#include "support/probe_program.hpp"
#include "support/process.hpp"
#include "support/service_double.hpp"
#include "support/slowdown.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using kestrova_core::json::Value;
using Line = kestrova_test::ProbeProgram::Line;

// Waits for the program, stretched in the sanitizer builds where it runs several times slower.
constexpr auto kStartWait = kestrova_test::scaled_wait(180s);
constexpr auto kEventWait = kestrova_test::scaled_wait(60s);
// The id the child's attempts give their command; nothing else uses it.
constexpr std::int64_t kChildCallId = 424242;
// How often a placement is looked at while it is awaited.
constexpr auto kPlacementPoll = std::chrono::milliseconds(50);

// The captcha slot's rectangle in the panel as the page measures it for the window, and whether
// it lies wholly inside the scrolling area: {"rect": [x, y, width, height], "inView": …}.
constexpr const char* kSlotScript =
    "const r = document.querySelector('[data-captcha-slot]').getBoundingClientRect();"
    "const area = document.querySelector('main').getBoundingClientRect();"
    "const rect = [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height) || 1];"
    "return {rect, inView: rect[1] >= area.top && rect[1] + rect[3] <= area.bottom}";
// Where the program parks the captcha window while it is not shown.
constexpr int kParked = -10000;

std::string text_of(const Value& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// The value of `name` in the query of `address`, as written.
std::string query_value(const std::string& address, const std::string& name) {
  const auto query = address.find('?');
  if (query == std::string::npos) return {};
  for (std::size_t at = query + 1; at < address.size();) {
    auto end = address.find_first_of("&#", at);
    if (end == std::string::npos) end = address.size();
    const std::string pair = address.substr(at, end - at);
    if (pair.starts_with(name + "=")) return pair.substr(name.size() + 1);
    if (end < address.size() && address[end] == '#') break;
    at = end + 1;
  }
  return {};
}

// Prints what the probe saw when the test failed.
class ShowOnFailure {
 public:
  explicit ShowOnFailure(const kestrova_test::ProbeProgram& program) : program_(program) {}
  ~ShowOnFailure() {
    if (!::testing::Test::HasFailure() && std::uncaught_exceptions() == 0) return;
    for (const auto& line : kestrova_test::read_lines(program_.file())) std::fprintf(stderr, "probe: %s\n", line.c_str());
  }

 private:
  const kestrova_test::ProbeProgram& program_;
};

class CaptchaEndToEnd : public ::testing::Test {
 protected:
  std::vector<std::string> environment() const {
    return {"DBUS_SYSTEM_BUS_ADDRESS=" + system_bus_.address(),
            "KESTROVA_PROBE_SERVICE_URL=" + service_.base_url(),
            "KESTROVA_PROBE_SERVICE_CA=" + service_.ca_file().string(),
            "KESTROVA_PROBE_CHILD_ATTEMPT=1",
            "NO_AT_BRIDGE=1",
            "MESA_SHADER_CACHE_DISABLE=true"};
  }

  kestrova_test::PrivateBus system_bus_;
  kestrova_test::FakeLogind logind_{system_bus_.address()};
  kestrova_test::ServiceDouble service_;
  kestrova_test::TempDir folder_;
};

TEST_F(CaptchaEndToEnd, TheChallengePageReachesThePageAndNeverTheCommands) {
  kestrova_test::ProbeProgram program(KESTROVA_PROBE_BUNDLE, folder_.path(), environment());
  ASSERT_GT(program.pid(), 0);
  const ShowOnFailure show(program);

  // Unpaired: the pairing screen opens the double's challenge page in a child view, and it
  // loads: WebKit took the double's certificate through the service trust.
  const auto added = program.wait_line("child-added", 0, kStartWait);
  ASSERT_TRUE(added);
  const auto challenge = program.wait_for(
      "child-load",
      [&](const Line& l) {
        return l["stage"] == "committed" && text_of(l["uri"]).starts_with(service_.base_url() + "/captcha/mobile?");
      },
      kStartWait);
  ASSERT_TRUE(challenge) << "the challenge page never loaded in the child view";
  // The double served it (its page requests are recorded as they arrive).
  EXPECT_FALSE(service_.requests(0, "/captcha/mobile").empty());

  // The page's "interactive" message arrives at the panel's page as "captcha-message",
  // carrying the cycle of a challenge page the child loaded (a slow start may load more
  // than one).
  const auto message = program.wait_for(
      "page-event", [](const Line& l) { return l["name"] == "captcha-message"; }, kEventWait);
  ASSERT_TRUE(message) << "no captcha-message reached the page";
  const auto posted = kestrova_core::json::parse(text_of((*message)["payload"]));
  ASSERT_TRUE(posted && posted->is_object()) << (*message)["payload"].dump();
  EXPECT_EQ((*posted)["m"], "interactive");
  const std::string cycle = text_of((*posted)["c"]);
  EXPECT_FALSE(cycle.empty());
  bool loaded_cycle = false;
  for (const auto& load : program.lines("child-load"))
    loaded_cycle = loaded_cycle || (load["stage"] == "committed" && query_value(text_of(load["uri"]), "cycle") == cycle);
  EXPECT_TRUE(loaded_cycle) << cycle;

  // In the child, no command handler is to be seen and none can be posted to, whichever
  // way the page looks for one.
  const auto attempt = program.wait_line("child-attempt", 0, kEventWait);
  ASSERT_TRUE(attempt);
  const std::string page = text_of((*attempt)["uri"]);
  EXPECT_TRUE(page.starts_with(service_.base_url() + "/captcha/mobile?")) << page;
  EXPECT_EQ((*attempt)["handler"], "undefined");
  EXPECT_EQ((*attempt)["shellMarker"], "undefined");
  EXPECT_EQ((*attempt)["posted"], Value::array()) << attempt->dump();
  EXPECT_EQ((*attempt)["opened"], false);
  const std::string elsewhere = text_of((*attempt)["elsewhere"]);
  ASSERT_FALSE(elsewhere.empty());

  // The navigation to a host the window may not go to is asked for and refused: once the
  // decision has reached the child, it is still on the challenge page and loads nothing,
  // and neither the panel's page nor the set of windows changed.
  const auto settled = program.wait_for(
      "child-settled", [&](const Line& l) { return l["requested"] == elsewhere && l["kind"] == "navigation"; },
      kEventWait);
  ASSERT_TRUE(settled) << "the child's navigation was never asked for";
  EXPECT_EQ((*settled)["uri"], page);
  EXPECT_EQ((*settled)["location"], page);
  EXPECT_EQ((*settled)["loading"], false);
  EXPECT_TRUE(text_of((*settled)["main"]).starts_with("kestrova://")) << settled->dump();
  EXPECT_EQ((*settled)["toplevels"], (*added)["toplevels"]);
  for (const auto& load : program.lines("child-load"))
    EXPECT_FALSE(text_of(load["uri"]).starts_with(elsewhere)) << load.dump();
  // A new window, when asked for at all, was the child's own attempt and came to nothing.
  for (const auto& navigation : program.lines("child-navigation"))
    EXPECT_TRUE(navigation["kind"] != "new-window" || text_of(navigation["uri"]).starts_with(elsewhere))
        << navigation.dump();

  // The command bridge heard the page's own calls and never the child's.
  const auto calls = program.lines("call");
  EXPECT_FALSE(calls.empty());
  for (const auto& call : calls) EXPECT_NE(call["id"], kChildCallId) << call.dump();
  // The command the child tried would have closed it.
  EXPECT_TRUE(program.lines("child-removed").empty());
}

// While the challenge waits for a click, the captcha window covers the page's slot exactly, and
// follows it when the page scrolls and when a change of font moves it (or is parked when that
// takes the slot partly out of view); the page places it on such changes only, so each must
// reach the window.
TEST_F(CaptchaEndToEnd, TheWindowSitsOnItsSlotAfterAScrollAndAFontChange) {
  auto env = environment();
  std::erase(env, "KESTROVA_PROBE_CHILD_ATTEMPT=1");
  kestrova_test::AppProgram program(folder_.path(), env);
  ASSERT_TRUE(program.wait_page(kestrova_test::screen_is("pairing"), kStartWait));
  // A challenge that outlasted its loading limit on a busy machine is tried again, as a person would.
  ASSERT_TRUE(program.wait_page("return (() => {" + kestrova_test::kCaptchaStateRetryingFailed + "})() === 'interactive'",
                                kEventWait))
      << "the challenge never asked for a click; it is "
      << program.script("return document.querySelector('[data-captcha]')?.dataset.captcha ?? 'not on the page'")
             .value_or(Value("not told"))
             .dump()
      << "; pages the challenge window loaded: " << program.lines("child-load");

  // Waits until the window is where the page's slot wants it: over the slot while the slot is
  // wholly inside the scrolling area, parked otherwise. The slot [x, y, width, height] and
  // whether it was in view; none when the window never got there (`seen` says what it saw).
  struct Placed {
    std::array<int, 4> slot;
    bool shown;
  };
  std::string seen;
  const auto placed = [&]() -> std::optional<Placed> {
    const auto deadline = std::chrono::steady_clock::now() + kEventWait;
    do {
      const auto slot = program.script(kSlotScript);
      const auto window = program.child_geometry();
      if (slot && slot->is_object() && window) {
        const Value& r = (*slot)["rect"];
        const std::array<int, 4> rect{r[0].get<int>(), r[1].get<int>(), r[2].get<int>(), r[3].get<int>()};
        const bool shown = (*slot)["inView"] == true;
        const std::array<int, 4> want = shown ? rect : std::array<int, 4>{kParked, kParked, rect[2], rect[3]};
        if (want == *window) return Placed{rect, shown};
        seen = "slot " + slot->dump() + ", window [" + std::to_string((*window)[0]) + "," + std::to_string((*window)[1]) +
               "," + std::to_string((*window)[2]) + "," + std::to_string((*window)[3]) + "]";
      }
      std::this_thread::sleep_for(kPlacementPoll);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
  };

  // The slot near the top of the scrolling area: the window comes over it.
  ASSERT_TRUE(program.script("document.querySelector('[data-captcha-slot]').scrollIntoView({block: 'start'});"
                             "document.querySelector('main [data-radix-scroll-area-viewport]').scrollTop -= 8; return true"));
  const auto first = placed();
  ASSERT_TRUE(first) << seen;
  EXPECT_TRUE(first->shown);

  // Scrolled a little: the slot moves, still wholly in view, and the window with it.
  ASSERT_TRUE(program.script("document.querySelector('main [data-radix-scroll-area-viewport]').scrollTop -= 24; return true"));
  const auto scrolled = placed();
  ASSERT_TRUE(scrolled) << seen;
  EXPECT_TRUE(scrolled->shown);
  EXPECT_NE(scrolled->slot[1], first->slot[1]);

  // Another, larger font for the text above the slot: it takes more lines and moves the slot
  // down; the window follows it, or is parked when the slot no longer fits in view.
  ASSERT_TRUE(program.script("const card = document.querySelector('[data-screen=pairing] h1').closest('[data-clip]');"
                             "card.style.fontFamily = 'serif'; for (const p of card.querySelectorAll('p')) p.style.fontSize = '16px';"
                             "return true"));
  const auto refont = placed();
  ASSERT_TRUE(refont) << seen;
  EXPECT_GT(refont->slot[1], scrolled->slot[1]);
}

}  // namespace
