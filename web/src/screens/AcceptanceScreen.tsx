import { ShieldCheck } from "lucide-react";
import { useTranslate } from "../i18n/LanguageProvider";
import { askDestructive } from "../layout/confirm";
import { agentAccept, agentWithdraw, useAgent } from "../shell/agent";
import type { AgentView } from "../shell/view";
import { Button } from "../ui/Button";
import { Card } from "../ui/Card";
import { Notice } from "../ui/Notice";
import { CheckList } from "./CheckList";
import { useAction } from "./useAction";

const ACCEPT_POINTS = ["acceptPoint1", "acceptPoint2", "acceptPoint3", "acceptPoint4", "acceptPoint5"];

/**
 * The family members who will see the data, joined as the page's language joins a list, and
 * how many they are (the sentence that names them agrees with the number).
 */
export function watcherNames(view: AgentView, locale: string): { names: string; count: number } | null {
  const watchers = view.user?.watchers ?? [];
  if (watchers.length === 0) return null;
  return { names: new Intl.ListFormat(locale || "en", { type: "conjunction" }).format(watchers), count: watchers.length };
}

/** The family's request to see the member's data: accept, or decline and delete. */
export function AcceptanceScreen() {
  const t = useTranslate();
  const view = useAgent();
  const { busy, error, run } = useAction();
  const watchers = watcherNames(view, document.documentElement.lang);

  const decline = async () => {
    if (await askDestructive(t, "declineTitle", "declineBody", "deleteMyAccount")) await run(agentWithdraw);
  };

  return (
    <div data-screen="acceptance" className="mx-auto flex max-w-[420px] flex-col gap-4 px-5 pt-6 pb-6">
      <div className="flex justify-center">
        <ShieldCheck size={40} className="text-accent" aria-hidden="true" />
      </div>
      <Card className="flex flex-col gap-4 p-6">
        <h1 className="text-xl font-bold tracking-tight text-ink">{t("acceptTitle")}</h1>
        <p className="text-sm font-bold text-ink">
          {watchers !== null ? t("acceptWatchers", watchers) : t("acceptWatchersNone")}
        </p>
        <CheckList keys={ACCEPT_POINTS} />
        <p className="text-xs text-ink-3">{t("acceptFoot")}</p>
        {error !== null ? <Notice tone="danger">{error}</Notice> : null}
        <div className="grid grid-cols-2 gap-2">
          <Button size="lg" className="min-w-0" disabled={busy} onClick={() => void decline()}>
            {t("decline")}
          </Button>
          <Button variant="primary" size="lg" className="min-w-0" busy={busy} onClick={() => void run(agentAccept)}>
            {t("accept")}
          </Button>
        </div>
      </Card>
    </div>
  );
}
