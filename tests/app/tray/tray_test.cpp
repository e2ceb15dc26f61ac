#include "kestrova_app/tray/tray.hpp"

#include <gtest/gtest.h>

#include "support/fake_application.hpp"

namespace tray = kestrova_app::tray;
using kestrova_core::json::Value;
using kestrova_test::FakeApplication;

namespace {

Value parse(const char* text) { return kestrova_core::json::parse(text).value(); }

}  // namespace

TEST(TrayLabels, LanguageIsChosenByItsPartBeforeTheFirstHyphen) {
  struct Case {
    const char* language;
    std::string_view open;
  };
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
  ASSERT_EQ(menu.entries.size(), 5u);
  EXPECT_EQ(menu.entries[0], (kestrova_app::run::TrayMenuEntry{"status", "Bereit", false}));
  EXPECT_TRUE(menu.entries[1].separator());
  EXPECT_EQ(menu.entries[2], (kestrova_app::run::TrayMenuEntry{"open", "Kestrova öffnen", true}));
  EXPECT_TRUE(menu.entries[3].separator());
  EXPECT_EQ(menu.entries[4], (kestrova_app::run::TrayMenuEntry{"quit", "Kestrova beenden", true}));
  auto pending = tray::build_menu("Bereit", de, true);
  ASSERT_EQ(pending.entries.size(), 6u);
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
  EXPECT_EQ(fake->tray_calls().size(), 3u);
}
