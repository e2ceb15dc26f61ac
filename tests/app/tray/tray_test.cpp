/*
 * Checks the tray's texts, its menu and the refresh that pushes both to the desktop. The functions
 * that only compute, labels, shown and build_menu, are compared with tables or literals. refresh
 * is judged by what reaches an application: FakeApplication records the calls one by one, while
 * QueuedTray applies them later, as a shell does. A LastKey carried from one refresh to the next
 * decides whether anything is applied, so within a test each expected call count builds on the
 * calls before it.
 */
#include "kestrova_app/tray/tray.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "support/fake_application.hpp"

namespace tray = kestrova_app::tray;
using kestrova_core::json::Value;
using kestrova_test::FakeApplication;

namespace {

// The result is unwrapped without a check, so pass only text that is valid JSON.
Value parse(const char* text) { return kestrova_core::json::parse(text).value(); }

// A tray that works the way the desktop shell's does: each change is queued for its event
// loop, first in first out, and applied when the loop runs. The caller gives way to other
// threads just before queuing, as a thread may be descheduled between deciding on a change
// and posting it.
class QueuedTray final : public kestrova_app::run::Application {
 public:
  kestrova_core::Result<void> emit(std::string_view, const Value&) override { return {}; }
  bool has_tray() override { return true; }
  kestrova_core::Result<void> set_tray_title(std::optional<std::string> title) override {
    // Title is the first of the three changes a refresh makes, so giving way here opens the gap
    // between comparing and posting. A refresh that let go of its lock in that gap could be
    // overtaken by the other thread.
    std::this_thread::yield();
    post([this, title = std::move(title)] { title_ = title; });
    return {};
  }
  kestrova_core::Result<void> set_tray_tooltip(std::string tooltip) override {
    post([this, tooltip = std::move(tooltip)] { tooltip_ = tooltip; });
    return {};
  }
  // Menus are dropped: the two-thread test compares title and tooltip only.
  kestrova_core::Result<void> set_tray_menu(kestrova_app::run::TrayMenu) override { return {}; }
  kestrova_core::Result<void> show_notification(std::string, std::string) override { return {}; }

  // Runs what was queued, as the event loop would; then what the tray shows.
  std::pair<std::optional<std::string>, std::string> run_loop() {
    std::deque<std::function<void()>> work;
    {
      // The lock covers just the swap. The steps run after it is released, so a step that posted
      // again would not block on this non-recursive mutex.
      std::lock_guard guard(lock_);
      work.swap(queue_);
    }
    for (auto& step : work) step();
    // Both values outlive a run: a run with nothing queued answers what the last applied steps
    // left.
    return {title_, tooltip_};
  }

 private:
  void post(std::function<void()> step) {
    std::lock_guard guard(lock_);
    queue_.push_back(std::move(step));
  }
  // Guards queue_ alone. title_ and tooltip_ have no lock, so run_loop must not run on two threads
  // at once.
  std::mutex lock_;
  std::deque<std::function<void()>> queue_;
  // Touched by the loop only.
  std::optional<std::string> title_;
  std::string tooltip_;
};

}  // namespace

TEST(TrayLabels, LanguageIsChosenByItsPartBeforeTheFirstHyphen) {
  struct Case {
    const char* language;
    std::string_view open;
  };
  // The part before the hyphen must match whole and in lower case: "de-" gives "de", while "DE",
  // "esp" and "pt_BR", which has no hyphen to cut at, fall back to English, as does the unlisted
  // "zh".
  const Case cases[] = {
      {"pt-BR", "Abrir o Kestrova"}, {"de", "Kestrova öffnen"},   {"de-", "Kestrova öffnen"},
      {"ja-JP-x", "Kestrovaを開く"},  {"zh-Hans", "Open Kestrova"}, {"DE", "Open Kestrova"},
      {"pt_BR", "Open Kestrova"},    {"", "Open Kestrova"},       {"fr", "Ouvrir Kestrova"},
      {"tr", "Kestrova'yi aç"},      {"it", "Apri Kestrova"},     {"es", "Abrir Kestrova"},
      {"esp", "Open Kestrova"},
  };
  for (const auto& c : cases) EXPECT_EQ(tray::labels(c.language).open, c.open) << c.language;
  EXPECT_EQ(tray::labels("es").not_paired, "Sin vincular");
  EXPECT_EQ(tray::labels("ja").standby, "待機中");
}

TEST(TrayShown, TitleAndStatusFollowPairingAndLevel) {
  const auto en = tray::labels("en");
  struct Case {
    const char* view;
    std::optional<std::string> title;
    std::string status;
  };
  // Only a boolean true counts as paired and only a number in "db" as a level; the string "72"
  // gives Standby. Halves round to the even neighbour, so 72.5 shows 72 but 73.5 shows 74, and
  // -0.4 shows "0" without a minus sign.
  const Case cases[] = {
      {R"({"paired":false,"level":{"db":70.0}})", std::nullopt, "Not paired"},
      {R"({"level":{"db":70.0}})", std::nullopt, "Not paired"},
      {R"({"paired":"true"})", std::nullopt, "Not paired"},
      {R"([true])", std::nullopt, "Not paired"},
      {R"({"paired":true,"level":null})", std::nullopt, "Standby"},
      {R"({"paired":true,"level":{"db":"72"}})", std::nullopt, "Standby"},
      {R"({"paired":true,"level":{"low":60}})", std::nullopt, "Standby"},
      {R"({"paired":true,"level":{"db":72}})", "72", "72 dB"},
      {R"({"paired":true,"level":{"db":72.5}})", "72", "72 dB"},
      {R"({"paired":true,"level":{"db":73.5}})", "74", "74 dB"},
      {R"({"paired":true,"level":{"db":-0.4}})", "0", "0 dB"},
  };
  for (const auto& c : cases) {
    auto got = tray::shown(parse(c.view), en);
    EXPECT_EQ(got.title, c.title) << c.view;
    EXPECT_EQ(got.status, c.status) << c.view;
  }
}

TEST(TrayMenu, ItemsInOrderWithTheUpdateItemOnlyWhilePending) {
  const auto de = tray::labels("de");
  auto menu = tray::build_menu("Bereit", de, false);
  // Fatal on a mismatch, since indexing past the end below would be undefined.
  ASSERT_EQ(menu.entries.size(), 5u);
  EXPECT_EQ(menu.entries[0], (kestrova_app::run::TrayMenuEntry{"status", "Bereit", false}));
  EXPECT_TRUE(menu.entries[1].separator());
  EXPECT_EQ(menu.entries[2], (kestrova_app::run::TrayMenuEntry{"open", "Kestrova öffnen", true}));
  EXPECT_TRUE(menu.entries[3].separator());
  EXPECT_EQ(menu.entries[4], (kestrova_app::run::TrayMenuEntry{"quit", "Kestrova beenden", true}));
  auto pending = tray::build_menu("Bereit", de, true);
  ASSERT_EQ(pending.entries.size(), 6u);
  // The update item takes index 3, right after "open", and moves what follows down by one.
  EXPECT_EQ(pending.entries[3],
            (kestrova_app::run::TrayMenuEntry{"update", "Update installieren", true}));
}

TEST(TrayRefresh, AppliesTitleTooltipAndMenuOnlyWhenWhatItShowsChanges) {
  auto [fake, app] = FakeApplication::make();
  tray::LastKey last;
  const Value view = parse(R"({"paired":true,"level":{"db":72.0}})");
  tray::refresh(app, view, tray::labels("en"), last, false);
  auto calls = fake->tray_calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].kind, "title");
  EXPECT_EQ(calls[0].text, "72");
  EXPECT_EQ(calls[1].kind, "tooltip");
  EXPECT_EQ(calls[1].text, "Kestrova \u00b7 72 dB");
  EXPECT_EQ(calls[2].kind, "menu");
  EXPECT_EQ(calls[2].menu.entries[0].text, "72 dB");

  // Unchanged: nothing.
  tray::refresh(app, view, tray::labels("en"), last, false);
  // Recorded calls pile up. Each refresh that applies something adds title, tooltip and menu, so
  // the totals go 3, 6, 9, 12 and the fourth applied refresh starts at index 9.
  EXPECT_EQ(fake->tray_calls().size(), 3u);

  // Same level, other language: the menu is rebuilt in the new language.
  tray::refresh(app, view, tray::labels("fr"), last, false);
  calls = fake->tray_calls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[5].menu.entries[2].text, "Ouvrir Kestrova");

  // An update waiting adds its item.
  tray::refresh(app, view, tray::labels("fr"), last, true);
  calls = fake->tray_calls();
  ASSERT_EQ(calls.size(), 9u);
  // View and language are as before, so the pending flag must itself be part of what is compared.
  EXPECT_EQ(calls[8].menu.entries[3].id, "update");

  // Level gone: the title is removed.
  tray::refresh(app, parse(R"({"paired":true,"level":null})"), tray::labels("en"), last, false);
  calls = fake->tray_calls();
  ASSERT_EQ(calls.size(), 12u);
  EXPECT_EQ(calls[9].text, std::nullopt);
  EXPECT_EQ(calls[10].text, "Kestrova \u00b7 Standby");
}

TEST(TrayRefresh, WithoutATrayIconNothingIsAppliedAndTheKeyIsKept) {
  auto [fake, app] = FakeApplication::make();
  tray::LastKey last;
  fake->set_has_tray(false);
  tray::refresh(app, parse(R"({"paired":false})"), tray::labels("en"), last, false);
  EXPECT_TRUE(fake->tray_calls().empty());
  fake->set_has_tray(true);
  tray::refresh(app, parse(R"({"paired":false})"), tray::labels("en"), last, false);
  // The view is the same as in the first call. Had that call stored its key, this one would count
  // as unchanged and record nothing.
  EXPECT_EQ(fake->tray_calls().size(), 3u);
}

// Two threads publish views with different levels, 1,000 each, meeting after every round: the
// tray, once its queued changes ran, must show the view that was compared last, never an
// older one that was posted after it.
TEST(TrayRefresh, TwoThreadsNeverLeaveTheTrayShowingAnOlderViewThanTheLastCompared) {
  constexpr int kRounds = 1000;
  auto queued = std::make_shared<QueuedTray>();
  const kestrova_app::run::ApplicationHandle app(queued);
  tray::LastKey last;
  int stale = 0;
  std::string first_stale;
  // The completion step runs while both threads are held at the barrier, so it may call run_loop
  // and touch `stale` and `first_stale` without a lock. It has to be noexcept, as std::barrier
  // demands.
  std::barrier meet(2, [&]() noexcept {
    const auto [title, tooltip] = queued->run_loop();
    std::string compared;
    {
      std::lock_guard guard(last.lock);
      compared = last.key;
    }
    // The key is a JSON array that starts with title and status. A level of 72 gives "72" and "72
    // dB", so the tooltip must read "Kestrova · 72 dB". Every view here has a level, so key[0] is
    // a string.
    const Value key = kestrova_core::json::parse(compared).value();
    const bool same = title == std::optional<std::string>(key[0].get<std::string>()) &&
                      tooltip == "Kestrova \u00b7 " + key[1].get<std::string>();
    if (!same && stale++ == 0) first_stale = "shows " + title.value_or("no title") + ", last compared " + compared;
  });
  auto publish = [&](int base) {
    for (int round = 0; round < kRounds; ++round) {
      Value view = Value::object();
      view["paired"] = true;
      // One thread sends 40 to 49 and the other 70 to 79, so the two views of a round never share
      // a key and the one compared second is always applied.
      view["level"] = Value{{"db", double(base + round % 10)}};
      tray::refresh(app, view, tray::labels("en"), last, false);
      meet.arrive_and_wait();
    }
  };
  {
    // The inner block ends by joining both threads, so `stale` is read only after the last round.
    std::jthread low([&] { publish(40); });
    std::jthread high([&] { publish(70); });
  }
  EXPECT_EQ(stale, 0) << first_stale;
}
