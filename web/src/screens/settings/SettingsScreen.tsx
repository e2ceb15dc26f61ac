import { useTranslate } from "../../i18n/LanguageProvider";

/** The settings route. */
function SettingsScreen() {
  const t = useTranslate();
  return (
    <div data-screen="settings" className="flex flex-col gap-4 px-5 pb-6">
      <h1 className="text-2xl font-bold">{t("settingsTitle")}</h1>
    </div>
  );
}

export const component = SettingsScreen;
