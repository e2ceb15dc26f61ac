import { useTranslate } from "../i18n/LanguageProvider";
import { Mascot } from "../ui/Mascot";

/** What is measured and shared, acknowledged once. */
export function ConsentScreen() {
  const t = useTranslate();
  return (
    <div data-screen="consent" className="mx-auto flex max-w-[420px] flex-col items-center gap-4 px-5 py-6">
      <Mascot pose="headphones" size={110} />
      <h1 className="text-xl font-bold">{t("consentTitleChild")}</h1>
    </div>
  );
}
