import { useTranslate } from "../../i18n/LanguageProvider";
import { Mascot } from "../../ui/Mascot";

/** The screen while the computer is not paired. */
export function PairingScreen() {
  const t = useTranslate();
  return (
    <div data-screen="pairing" className="mx-auto flex max-w-[420px] flex-col items-center gap-4 px-5 py-6">
      <Mascot pose="onboarding" size={150} />
      <h1 className="text-xl font-bold">{t("pairTitle")}</h1>
    </div>
  );
}
