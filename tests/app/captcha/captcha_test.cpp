/*
 * Tests for the captcha window: decoding its slot, clamping its placement, deciding which
 * addresses it may load, and the open, place and close commands. FakeViews takes the place of the
 * shell's web views and records the calls that the Captcha under test makes. Opening goes in two
 * steps, a ticket from request() and then captcha_open with that ticket, whose work travels
 * through post to the main thread. Unless a test replaces post, that work runs inline; the last
 * test sends it to MainLoop on a second thread to race it against closing.
 */
#include "kestrova_app/captcha/captcha.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

namespace kestrova_app {
namespace {

using captcha::Placement;
using captcha::Slot;
using kestrova_core::json::Value;

constexpr std::string_view kPage = "https://api.example.test/captcha/mobile?action=pairing&cycle=k2-1";

captcha::Pages test_pages() { return {"https://api.example.test", "challenges.example.test"}; }

// The shell's views as plain records. `post` runs the work inline unless a test replaces it.
class FakeViews : public captcha::Views {
 public:
  bool main = true;
  std::optional<std::string> add_error;
  // Open windows by label; std::less<> lets find take a string_view without building a string. The
  // main window is not kept here.
  std::map<std::string, captcha::ChildView, std::less<>> children;
  std::vector<std::string> log;
  std::vector<std::pair<std::string, Value>> events;
  std::function<bool(std::function<void()>)> post = [](std::function<void()> work) {
    work();
    return true;
  };

  bool post_to_main(std::function<void()> work) override { return post(std::move(work)); }
  bool main_window_exists() override { return main; }
  std::optional<std::string> add_child(captcha::ChildView child) override {
    if (add_error) return add_error;
    log.push_back("add " + child.label);
    // std::move is only a cast here; the contents move during the assignment, after child.label
    // has already served as the key.
    children[child.label] = std::move(child);
    return std::nullopt;
  }
  std::vector<std::string> labels() override {
    std::vector<std::string> out{"main"};
    for (const auto& [name, child] : children) out.push_back(name);
    return out;
  }
  bool set_size(std::string_view label, std::int32_t width, std::int32_t height) override {
    // Logged before the lookup, so even a call for a label that does not exist leaves a trace.
    log.push_back("size " + std::string(label));
    const auto at = children.find(label);
    if (at == children.end()) return false;
    at->second.placement.width = width;
    at->second.placement.height = height;
    return true;
  }
  bool set_position(std::string_view label, std::int32_t x, std::int32_t y) override {
    log.push_back("position " + std::string(label));
    const auto at = children.find(label);
    if (at == children.end()) return false;
    at->second.placement.x = x;
    at->second.placement.y = y;
    return true;
  }
  bool close(std::string_view label) override {
    log.push_back("close " + std::string(label));
    return children.erase(std::string(label)) > 0;
  }
  bool emit_to_main(std::string_view event, const Value& payload) override {
    events.emplace_back(std::string(event), payload);
    return true;
  }
};

// A "main thread": runs posted work in order on a thread of its own.
class MainLoop {
 public:
  MainLoop() : thread_([this] { run(); }) {}
  ~MainLoop() {
    // Ends the loop through the queue, so work posted earlier still runs. done_ is then written
    // and read on the loop thread alone and needs no lock.
    post([this] { done_ = true; });
    thread_.join();
  }
  void post(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
    wake_.notify_one();
  }
  // Runs `work` on the loop after everything posted before it, and waits for it.
  void run_sync(const std::function<void()>& work) {
    // The references captured below stay valid because this call waits. Called from the loop's own
    // thread it would wait for itself forever.
    std::promise<void> finished;
    post([&] {
      work();
      finished.set_value();
    });
    finished.get_future().wait();
  }

 private:
  void run() {
    while (!done_) {
      std::function<void()> work;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !queue_.empty(); });
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs with the mutex released, so the work may post more work without locking up.
      work();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool done_ = false;
  // Declared last because members are built in this order: run() starts at once and uses the
  // mutex, the queue and done_.
  std::thread thread_;
};

struct Harness {
  FakeViews views;
  captcha::Captcha window{views, test_pages()};
  std::optional<std::string> open(std::string_view url, std::optional<Slot> slot = std::nullopt) {
    // The ticket is taken just before the open, so opens made one after another through this
    // helper are not overtaken.
    return window.captcha_open(window.request(), url, slot);
  }
};

TEST(CaptchaSlot, DecodesBothFormsAndNamesWhatIsWrong) {
  const auto decode = [](Value slot) { return commands::slot_argument("captcha_place", {{"slot", slot}}, "slot"); };
  // Both forms decode to the same slot, the array being read as x, y, width, height. Unknown
  // members are ignored, and a negative width passes: decoding checks types, and placement() deals
  // with ranges.
  const auto object = decode({{"x", 20}, {"y", 340.5}, {"width", -360}, {"height", 72}, {"extra", "ignored"}});
  const auto array = decode(Value::array({20, 340.5, -360, 72}));
  ASSERT_TRUE(object && array);
  EXPECT_EQ(std::tie(object->x, object->y, object->width, object->height),
            std::tie(array->x, array->y, array->width, array->height));
  EXPECT_EQ(array->y, 340.5);

  struct Case {
    Value slot;
    std::string error;
  };
  // With several members missing the error names the first in field order: the object with only y
  // and height lacks x and width, and x is named.
  const Case cases[] = {
      {Value::array({20, 340, 360}), "invalid length 3, expected struct Slot with 4 elements"},
      {Value::array({20, 340, 360, 72, 1}), "invalid length 5, expected fewer elements in array"},
      {Value::array({20, 340, "360", 72}), "invalid type: string \"360\", expected f64"},
      {{{"y", 340}, {"height", 72}}, "missing field `x`"},
      {{{"x", 20}, {"y", 340}, {"width", 360}}, "missing field `height`"},
      {{{"x", "20"}, {"y", 340}, {"width", 360}, {"height", 72}}, "invalid type: string \"20\", expected f64"},
      {"20,340,360,72", "expected struct Slot"},
      {nullptr, "expected struct Slot"},
  };
  for (const auto& c : cases) {
    const auto slot = decode(c.slot);
    ASSERT_FALSE(slot) << c.slot.dump();
    EXPECT_NE(slot.error().message().find(c.error), std::string::npos) << slot.error().message();
  }
  // Only `captcha_open` takes no slot.
  EXPECT_FALSE(commands::optional_slot_argument("captcha_open", {{"slot", nullptr}}, "slot")->has_value());
}

TEST(CaptchaPlacement, ClampsPageValuesAndKeepsTheMinimumSize) {
  constexpr double huge = 1e308;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Slot slot;
    bool visible;
    Placement expected;
  };
  // Positions are rounded and held to -10000..10000, widths to 300..4096 and heights to 72..4096:
  // 20.4 gives 20, 340.6 gives 341, 360.5 gives 361, and 200 by 10 grows to 300 by 72. NaN has no
  // nearest bound, so it becomes the parked position or the minimum size. A hidden window keeps
  // its size and moves to -10000, -10000.
  const Case cases[] = {
      {{20, 340, 360, 72}, true, {20, 340, 360, 72}},
      {{20, 340, 360, 72}, false, {-10000, -10000, 360, 72}},
      {{20.4, 340.6, 360.5, 72.2}, true, {20, 341, 361, 72}},
      {{0, 0, 200, 10}, true, {0, 0, 300, 72}},
      {{-5, -5, -400, -1}, true, {-5, -5, 300, 72}},
      {{huge, -huge, huge, huge}, true, {10000, -10000, 4096, 4096}},
      {{nan, nan, nan, nan}, true, {-10000, -10000, 300, 72}},
      {{std::numeric_limits<double>::infinity(), 0, 5000, 100}, true, {10000, 0, 4096, 100}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(captcha::placement(c.slot, c.visible), c.expected)
        << c.slot.x << "," << c.slot.y << "," << c.slot.width << "," << c.slot.height;
  }
  // A new window is parked whatever the slot's position; without a slot it has the minimum.
  EXPECT_EQ(captcha::opening_placement(std::nullopt), (Placement{-10000, -10000, 300, 72}));
  EXPECT_EQ(captcha::opening_placement(Slot{20, 340, 200, 10}), (Placement{-10000, -10000, 300, 72}));
  EXPECT_EQ(captcha::opening_placement(Slot{20, 340, 360, 90}), (Placement{-10000, -10000, 360, 90}));
  EXPECT_EQ(captcha::opening_placement(Slot{20, 340, huge, nan}), (Placement{-10000, -10000, 4096, 72}));
}

TEST(CaptchaPages, AcceptsOnlyTheServicesChallengePage) {
  const auto pages = test_pages();
  struct Case {
    std::string_view address;
    bool allowed;
  };
  // The host ignores case and may carry the default port 443, but the path is matched by case and
  // without decoding, so %6Dobile is refused. Trailing slashes and leading path segments pass as
  // long as captcha is a whole segment.
  const Case cases[] = {
      {kPage, true},
      {"https://api.example.test/captcha/mobile", true},
      {"https://api.example.test/captcha/mobile/", true},
      {"https://api.example.test/captcha/mobile//", true},
      {"https://api.example.test/x/captcha/mobile", true},
      {"https://API.Example.TEST/captcha/mobile", true},
      {"https://api.example.test:443/captcha/mobile", true},
      {"https://api.example.test/captcha/mobile#frag", true},
      // Path.
      {"https://api.example.test/captcha/Mobile", false},
      {"https://api.example.test/captcha/mobile.html", false},
      {"https://api.example.test/captcha/%6Dobile", false},
      {"https://api.example.test/xcaptcha/mobile", false},
      {"https://api.example.test/?next=/captcha/mobile", false},
      // Scheme and port.
      {"http://api.example.test/captcha/mobile", false},
      {"wss://api.example.test/captcha/mobile", false},
      {"https://api.example.test:8443/captcha/mobile", false},
      {"https://api.example.test:80/captcha/mobile", false},
      // Look-alike hosts.
      {"https://api.example.test.evil.test/captcha/mobile", false},
      {"https://evil.test/api.example.test/captcha/mobile", false},
      {"https://xapi.example.test/captcha/mobile", false},
      {"https://api.example.test./captcha/mobile", false},
      {"https://api%2Eexample.test/captcha/mobile", true},  // the same host, once decoded
      // User info, and texts two parsers read differently.
      {"https://user@api.example.test/captcha/mobile", false},
      {"https://api.example.test@evil.test/captcha/mobile", false},
      {"https://user:pw@api.example.test/captcha/mobile", false},
      {"https://evil.test\\@api.example.test/captcha/mobile", false},
      {"https://api.example.test\\@evil.test/captcha/mobile", false},
      {" https://api.example.test/captcha/mobile", false},
      {"https://api.example.test/captcha/mobile\n", false},
      // Not absolute, not a web address.
      {"/captcha/mobile", false},
      {"//api.example.test/captcha/mobile", false},
      {"api.example.test/captcha/mobile", false},
      {"data:text/html,/captcha/mobile", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(captcha::allowed_page(c.address, pages).has_value(), c.allowed) << c.address;

  // With a service address that cannot be parsed there is nothing to match, so even the good page
  // is refused.
  EXPECT_FALSE(captcha::allowed_page(kPage, {"not an address", "challenges.example.test"}));
}

TEST(CaptchaPages, NavigationStaysOnTheServiceTheChallengeHostAndBlankPages) {
  const auto pages = test_pages();
  struct Case {
    std::string_view address;
    bool allowed;
  };
  // The two hosts have different rules: the service needs https on the default port, while the
  // challenge host may use http or https, also on another port such as 8443. Both need the exact
  // host without user info, and the about pages must match to the last character, so
  // about:blank#top is refused.
  const Case cases[] = {
      {"https://api.example.test/", true},
      {"https://api.example.test/anything?x=1#y", true},
      {"https://challenges.example.test/cdn-cgi/challenge-platform/h/b", true},
      {"http://challenges.example.test/", true},
      {"https://challenges.example.test:8443/x", true},
      {"about:blank", true},
      {"about:srcdoc", true},
      {"about:blank#top", false},
      {"about:srcdoc?x", false},
      {"about:config", false},
      {"http://api.example.test/", false},
      {"https://api.example.test:444/", false},
      {"https://user@api.example.test/", false},
      {"https://sub.challenges.example.test/", false},
      {"https://challenges.example.test.evil.test/", false},
      {"https://evil.test/challenges.example.test", false},
      {"https://x@challenges.example.test/", false},
      {"file://challenges.example.test/etc/passwd", false},
      {"ftp://challenges.example.test/", false},
      {"data:text/html,<script>1</script>", false},
      {"javascript:alert(1)", false},
      {"https://evil.test/", false},
  };
  FakeViews views;
  captcha::Captcha window(views, pages);
  for (const auto& c : cases) {
    const auto url = config::parse_url(c.address);
    // The address has to parse, so a refusal below comes from the navigation rule; text that does
    // not parse is tested after the loop.
    ASSERT_TRUE(url) << c.address;
    EXPECT_EQ(captcha::may_navigate(*url, pages), c.allowed) << c.address;
    EXPECT_EQ(window.on_navigation(c.address), c.allowed) << c.address;
  }
  EXPECT_FALSE(window.on_navigation("not an address"));
  EXPECT_TRUE(views.events.empty());
}

TEST(CaptchaMessages, SentinelNavigationsBecomeEventsAndAreRefused) {
  const std::string prefix(captcha::kSentinelPrefix);
  struct Case {
    std::string address;
    std::optional<std::string> message;
  };
  // The first parameter named m wins, with its name and value percent-decoded and + read as a
  // space. A bad escape such as %zz stays as written, and a byte that is not UTF-8, here FF,
  // becomes the replacement character EF BF BD. An m without a value is an empty message, which
  // differs from none: without m, or with another prefix, even one differing only in case, there
  // is no message.
  const Case cases[] = {
      {prefix + "?m=%7B%22c%22%3A%22k2-1%22%2C%22m%22%3A%22ready%22%7D", R"({"c":"k2-1","m":"ready"})"},
      {prefix + "?a=1&m=x&m=y", "x"},
      {prefix + "?m=a+b", "a b"},
      {prefix + "?m=", ""},
      {prefix + "?&&m", ""},
      {prefix + "?%6D=named", "named"},
      {prefix + "?m=100%25&n=1", "100%"},
      {prefix + "?m=%zz%4", "%zz%4"},
      {prefix + "?m=%C3%A9%FF", "\xC3\xA9\xEF\xBF\xBD"},
      {prefix + "?m=x#m=y", "x"},
      {prefix + "path?m=deep", "deep"},
      {prefix, std::nullopt},
      {prefix + "?n=1", std::nullopt},
      {prefix + "?mm=1", std::nullopt},
      {"https://BRIDGE.captcha.invalid/?m=x", std::nullopt},
      {"https://bridge.captcha.invalid.evil.test/?m=x", std::nullopt},
      {"https://api.example.test/?m=x", std::nullopt},
      {"http://bridge.captcha.invalid/?m=x", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(captcha::message(c.address), c.message) << c.address;
  }

  FakeViews views;
  captcha::Captcha window(views, test_pages());
  EXPECT_FALSE(window.on_navigation(prefix + "?m=%22hi%22"));
  EXPECT_FALSE(window.on_navigation(prefix + "?m="));
  // Without m this is still refused as a navigation but sends no event, which is why only two
  // arrive.
  EXPECT_FALSE(window.on_navigation(prefix));
  ASSERT_EQ(views.events.size(), 2u);
  // The payload is the decoded text as a JSON string, with its quotes; it is not parsed as JSON.
  EXPECT_EQ(views.events[0], (std::pair<std::string, Value>{"captcha-message", Value("\"hi\"")}));
  EXPECT_EQ(views.events[1], (std::pair<std::string, Value>{"captcha-message", Value("")}));
}

TEST(CaptchaMessages, TheBridgeScriptPostsToTheSentinel) {
  const std::string script = captcha::bridge_script();
  EXPECT_NE(script.find("window.captcha = {"), std::string::npos);
  EXPECT_NE(script.find("postMessage: function (m)"), std::string::npos);
  // encodeURIComponent keeps & and = inside the message from ending the m parameter, and String
  // turns other values into text first.
  EXPECT_NE(script.find("location.href = \"" + std::string(captcha::kSentinelPrefix) +
                        "?m=\" + encodeURIComponent(String(m))"),
            std::string::npos)
      << script;
  // The address the script builds is one the handler reads back.
  EXPECT_EQ(captcha::message(std::string(captcha::kSentinelPrefix) + "?m=" + "a%20b%26m%3Dc"), "a b&m=c");
}

TEST(CaptchaCommands, OpenParksANewWindowAfterClosingTheOldOne) {
  Harness h;
  EXPECT_EQ(h.open(kPage, Slot{20, 340, 200, 10}), std::nullopt);
  ASSERT_TRUE(h.views.children.contains("captcha-1"));
  // This reference ends with its map entry: the second open erases captcha-1, so it is not used
  // after that.
  const auto& first = h.views.children.at("captcha-1");
  EXPECT_EQ(first.address, kPage);
  EXPECT_EQ(first.script, captcha::bridge_script());
  EXPECT_EQ(first.placement, (Placement{-10000, -10000, 300, 72}));
  // The window's handler is the captcha window's own rule.
  EXPECT_FALSE(first.on_navigation("https://evil.test/"));
  EXPECT_TRUE(first.on_navigation("https://api.example.test/x"));

  EXPECT_EQ(h.open(kPage), std::nullopt);
  // The old window goes before the new one is added, so the two are not open together.
  EXPECT_EQ(h.views.log, (std::vector<std::string>{"add captcha-1", "close captcha-1", "add captcha-2"}));
  EXPECT_EQ(h.window.opened(), 2u);
}

TEST(CaptchaCommands, OpenFailures) {
  {
    // A refused page closes nothing and leaves the counter alone.
    Harness h;
    ASSERT_EQ(h.open(kPage), std::nullopt);
    EXPECT_EQ(h.open("http://api.example.test/captcha/mobile"), "Not the engine's captcha page.");
    EXPECT_EQ(h.open("captcha/mobile"), "Not the engine's captcha page.");
    EXPECT_EQ(h.window.opened(), 1u);
    EXPECT_TRUE(h.views.children.contains("captcha-1"));
  }
  {
    // Without the panel the old window is still closed and the counter has risen.
    Harness h;
    ASSERT_EQ(h.open(kPage), std::nullopt);
    h.views.main = false;
    EXPECT_EQ(h.open(kPage), "No main window.");
    EXPECT_TRUE(h.views.children.empty());
    EXPECT_EQ(h.window.opened(), 2u);
    // captcha-2 got its number but was never added, so placing it must leave the log ending with
    // the close.
    h.window.captcha_place({20, 340, 360, 72}, true);
    EXPECT_EQ(h.views.log.back(), "close captcha-1");
  }
  {
    Harness h;
    h.views.add_error = "web view refused";
    EXPECT_EQ(h.open(kPage), "web view refused");
  }
  {
    // A main loop that drops the work answers instead of leaving the worker waiting.
    Harness h;
    h.views.post = [](std::function<void()>) { return false; };
    EXPECT_EQ(h.open(kPage), "No main window.");
    // The counter rises inside the posted work, so dropped work leaves it at 0.
    EXPECT_EQ(h.window.opened(), 0u);
  }
}

TEST(CaptchaCommands, PlaceMovesTheLastWindowSizeFirst) {
  Harness h;
  h.window.captcha_place({20, 340, 360, 72}, true);
  EXPECT_TRUE(h.views.log.empty());

  ASSERT_EQ(h.open(kPage), std::nullopt);
  ASSERT_EQ(h.open(kPage), std::nullopt);
  h.views.log.clear();
  h.window.captcha_place({20, 340, 360, 72}, true);
  EXPECT_EQ(h.views.children.at("captcha-2").placement, (Placement{20, 340, 360, 72}));
  h.window.captcha_place({20, 340, 200, 80}, false);
  EXPECT_EQ(h.views.children.at("captcha-2").placement, (Placement{-10000, -10000, 300, 80}));
  EXPECT_EQ(h.views.log, (std::vector<std::string>{"size captcha-2", "position captcha-2", "size captcha-2",
                                                   "position captcha-2"}));
}

TEST(CaptchaCommands, CloseRemovesEveryCaptchaWindowButNeverTheMainOne) {
  Harness h;
  h.window.captcha_close();
  EXPECT_TRUE(h.views.log.empty());
  // Put in directly, with labels the counter did not give out: closing goes by the label prefix
  // captcha and not by the last opened number.
  h.views.children["captcha-7"] = {};
  h.views.children["captcha"] = {};
  h.views.children["captchaX"] = {};
  h.views.children["other"] = {};
  h.window.captcha_close();
  EXPECT_EQ(h.views.labels(), (std::vector<std::string>{"main", "other"}));
}

TEST(CaptchaCommands, AnOpenOvertakenByAnotherCallOpensNothing) {
  Harness h;
  // The page sent open, then close; the open's work reaches the main thread last.
  const auto closed_first = h.window.request();
  h.window.captcha_close();
  // The close came after the ticket was taken and makes it stale. A stale open answers without an
  // error and does not count as opened.
  EXPECT_EQ(h.window.captcha_open(closed_first, kPage, std::nullopt), std::nullopt);
  EXPECT_TRUE(h.views.children.empty());
  EXPECT_EQ(h.window.opened(), 0u);

  // Two opens: the older one arriving last leaves the newer window in place.
  const auto older = h.window.request();
  const auto newer = h.window.request();
  ASSERT_EQ(h.window.captcha_open(newer, "https://api.example.test/captcha/mobile?cycle=new", std::nullopt),
            std::nullopt);
  // The ticket has to be checked before the existing window is closed, or the newer one would be
  // lost here.
  ASSERT_EQ(h.window.captcha_open(older, "https://api.example.test/captcha/mobile?cycle=old", std::nullopt),
            std::nullopt);
  ASSERT_EQ(h.views.children.size(), 1u);
  EXPECT_EQ(h.views.children.begin()->second.address, "https://api.example.test/captcha/mobile?cycle=new");
}

// The page's calls arrive on the main thread; each open's body runs on a worker of its own
// and carries its work back to the main thread, racing the calls that follow it.
TEST(CaptchaCommands, NoWindowOutlivesTheCloseThatFollowsAnOpen) {
  constexpr int kRounds = 300;
  FakeViews views;
  // Declared after views, so its thread has been joined before the records it works on are
  // destroyed.
  MainLoop loop;
  views.post = [&loop](std::function<void()> work) {
    loop.post(std::move(work));
    return true;
  };
  captcha::Captcha window(views, test_pages());

  const auto open_from_page = [&](std::string url, std::vector<std::thread>& workers,
                                  std::vector<std::optional<std::string>>& answers, std::size_t slot) {
    // The ticket is taken on the loop and run_sync returns only once that is done. Two calls in a
    // row therefore get tickets in call order, while their workers may reach the main thread in
    // either order. url and slot are copied because the worker can run on after this function
    // returns; answers must outlive the worker.
    loop.run_sync([&, url, slot] {
      const auto ticket = window.request();
      workers.emplace_back([&window, &answers, ticket, url, slot] {
        answers[slot] = window.captcha_open(ticket, url, std::nullopt);
      });
    });
  };

  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> workers;
    // Filled with a text because nullopt means success; an open that never answered would
    // otherwise look like a good one.
    std::vector<std::optional<std::string>> answers(2, "unanswered");
    std::size_t left = 0;
    // Open, then close: nothing may be left, whichever order the main thread sees.
    open_from_page(std::string(kPage), workers, answers, 0);
    loop.run_sync([&] { window.captcha_close(); });
    // Joined before answers is read and before an assertion can leave the test: destroying a
    // joinable std::thread ends the program.
    workers.front().join();
    // The count is read on the loop because the map is changed on that thread and has no lock.
    loop.run_sync([&] { left = views.children.size(); });
    EXPECT_EQ(answers[0], std::nullopt);
    ASSERT_EQ(left, 0u) << "round " << round;

    workers.clear();
    answers.assign(2, "unanswered");
    open_from_page("https://api.example.test/captcha/mobile?cycle=b", workers, answers, 0);
    open_from_page("https://api.example.test/captcha/mobile?cycle=c", workers, answers, 1);
    for (auto& worker : workers) worker.join();
    std::string address;
    loop.run_sync([&] {
      left = views.children.size();
      if (left == 1) address = views.children.begin()->second.address;
    });
    ASSERT_EQ(left, 1u) << "round " << round;
    // The later ticket wins in both orders: if b arrives last it is stale, and if c arrives last
    // it closes b first.
    EXPECT_EQ(address, "https://api.example.test/captcha/mobile?cycle=c") << "round " << round;

    loop.run_sync([&] { window.captcha_close(); });
    loop.run_sync([&] { left = views.children.size(); });
    ASSERT_EQ(left, 0u) << "round " << round;
  }
}

}  // namespace
}  // namespace kestrova_app
