#include "kestrova_app/tray/tray.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <utility>

#include "kestrova_app/updater/pending.hpp"

namespace kestrova_app::tray {

namespace json = kestrova_core::json;

namespace {

constexpr Labels kEnglish{"Open Kestrova", "Install update", "Quit Kestrova", "Not paired",
                          "Standby"};

constexpr std::array<std::pair<std::string_view, Labels>, 7> kTranslated{{
    {"ja",
     {"Kestrovaを開く", "アップデートをインストール", "Kestrovaを終了", "未ペアリング", "待機中"}},
    {"tr", {"Kestrova'yi aç", "Güncellemeyi yükle", "Kestrova'den çık", "Eşleşmedi", "Beklemede"}},
    {"de", {"Kestrova öffnen", "Update installieren", "Kestrova beenden", "Nicht gekoppelt",
            "Bereit"}},
    {"fr", {"Ouvrir Kestrova", "Installer la mise à jour", "Quitter Kestrova", "Non associé",
            "En veille"}},
    {"it", {"Apri Kestrova", "Installa aggiornamento", "Esci da Kestrova", "Non associato",
            "In attesa"}},
    {"pt", {"Abrir o Kestrova", "Instalar atualização", "Sair do Kestrova", "Não vinculado",
            "Em espera"}},
    {"es", {"Abrir Kestrova", "Instalar actualización", "Salir de Kestrova", "Sin vincular",
            "En espera"}},
}};

// The level as the title shows it: no decimals, ties to even (the view already carries whole
// numbers), and never "-0".
std::string title_text(double db) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.0f", db);
  std::string text = buffer;
  if (text == "-0") text = "0";
  return text;
}

LastKey& process_last_key() {
  static LastKey* last = new LastKey();  // never destroyed: refreshes may run during exit
  return *last;
}

}  // namespace

Labels labels(std::string_view language) {
  const std::string_view primary = language.substr(0, language.find('-'));
  for (const auto& [code, texts] : kTranslated)
    if (primary == code) return texts;
  return kEnglish;
}

run::TrayMenu build_menu(std::string_view status, const Labels& labels, bool update_pending) {
  run::TrayMenu menu;
  menu.entries.push_back({std::string(kStatusId), std::string(status), false});
  menu.entries.push_back({});
  menu.entries.push_back({std::string(kOpenId), std::string(labels.open), true});
  if (update_pending) menu.entries.push_back({std::string(kUpdateId), std::string(labels.update), true});
  menu.entries.push_back({});
  menu.entries.push_back({std::string(kQuitId), std::string(labels.quit), true});
  return menu;
}

Shown shown(const json::Value& view, const Labels& labels) {
  const bool paired = view.is_object() && view.contains("paired") && view["paired"].is_boolean() &&
                      view["paired"].get<bool>();
  if (!paired) return {std::nullopt, std::string(labels.not_paired)};
  const auto level = view.find("level");
  if (level != view.end() && level->is_object()) {
    const auto db = level->find("db");
    if (db != level->end() && db->is_number()) {
      std::string title = title_text(db->get<double>());
      return {title, title + " dB"};
    }
  }
  return {std::nullopt, std::string(labels.standby)};
}

void refresh(const run::ApplicationHandle& app, const json::Value& view, const Labels& labels) {
  refresh(app, view, labels, process_last_key(), updater::PENDING.load());
}

void refresh(const run::ApplicationHandle& app, const json::Value& view, const Labels& labels,
             LastKey& last, bool update_pending) {
  if (!app.has_tray()) return;
  Shown now = shown(view, labels);
  // A JSON array keeps the four values apart whatever texts they hold, and null tells a
  // missing title from every text.
  json::Value parts = json::Value::array();
  parts.push_back(now.title ? json::Value(*now.title) : json::Value(nullptr));
  parts.push_back(now.status);
  parts.push_back(std::string(labels.open));
  parts.push_back(update_pending);
  std::string key = json::dump(parts);
  // Compared and handed over under one lock: the shell queues the changes to its main loop in
  // the order they are handed over, so the change applied last is the one compared last.
  std::lock_guard guard(last.lock);
  if (key == last.key) return;
  last.key = std::move(key);
  (void)app.set_tray_title(now.title);
  (void)app.set_tray_tooltip(std::string(kTooltip) + std::string(kTooltipSeparator) + now.status);
  (void)app.set_tray_menu(build_menu(now.status, labels, update_pending));
}

}  // namespace kestrova_app::tray
