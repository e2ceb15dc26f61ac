import { useTranslate } from "../i18n/LanguageProvider";

/** The family's request to see the member's data. */
export function AcceptanceScreen() {
  const t = useTranslate();
  return (
    <div data-screen="acceptance" className="mx-auto flex max-w-[420px] flex-col gap-4 px-5 py-6">
      <h1 className="text-xl font-bold">{t("acceptTitle")}</h1>
    </div>
  );
}
