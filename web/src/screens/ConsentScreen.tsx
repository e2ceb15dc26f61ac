import { useTranslate } from "../i18n/LanguageProvider";
import { agentConsent, useAgent } from "../shell/agent";
import type { AgentView } from "../shell/view";
import { Button } from "../ui/Button";
import { Card } from "../ui/Card";
import { Mascot } from "../ui/Mascot";
import { CheckList } from "./CheckList";

/** The consent notice's texts: the adult ones only for an adult member. */
export function consentContent(view: AgentView): { adult: boolean; points: string[] } {
  const adult = view.user?.memberKind === "ADULT";
  const points = ["consentPoint1", "consentPoint2"];
  if (view.platform === "MACOS") points.push("consentPoint3");
  points.push("consentPoint4");
  return { adult, points };
}

/** What is measured and shared, acknowledged once before the dashboard. */
export function ConsentScreen() {
  const t = useTranslate();
  const view = useAgent();
  const { adult, points } = consentContent(view);
  return (
    <div data-screen="consent" className="mx-auto flex max-w-[420px] flex-col gap-4 px-5 pt-6 pb-6">
      <div className="flex justify-center">
        <Mascot pose="headphones" size={110} />
      </div>
      <Card className="flex flex-col gap-4 p-6">
        <h1 className="text-xl font-bold tracking-tight text-ink">{t(adult ? "consentTitleAdult" : "consentTitleChild")}</h1>
        <p className="text-sm text-ink-2">{t(adult ? "consentBodyAdult" : "consentBodyChild")}</p>
        <CheckList keys={points} />
        <p className="text-xs text-ink-3">{t("disclaimer")}</p>
        <Button variant="primary" size="lg" className="w-full" onClick={() => void agentConsent()}>
          {t("continue")}
        </Button>
      </Card>
    </div>
  );
}
