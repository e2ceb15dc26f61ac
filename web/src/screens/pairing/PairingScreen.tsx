import { LinkHorizontal } from "lucide-react";
import { useEffect, useRef, useState, type FormEvent, type ReactNode } from "react";
import { CaptchaPanel } from "../../captcha/CaptchaPanel";
import { useCaptchaController } from "../../captcha/useCaptchaController";
import { errorMessage } from "../../errors";
import { useTranslate } from "../../i18n/LanguageProvider";
import { askDestructive } from "../../layout/confirm";
import { agentHolder, agentPair, agentUnpair, useAgent } from "../../shell/agent";
import type { Holder } from "../../shell/view";
import { Button } from "../../ui/Button";
import { Card } from "../../ui/Card";
import { Mascot } from "../../ui/Mascot";
import { Notice } from "../../ui/Notice";
import { TextField } from "../../ui/TextField";
import { FORMATTED_CODE_LENGTH, formatPairingCode } from "./code";

/** The captcha action of pairing. */
const PAIRING_ACTION = "pairing";

/** The holder's name and e-mail, the non-empty ones joined by a middle dot. */
export function holderLine(holder: Holder): string {
  return [holder.displayName, holder.email].filter((part): part is string => typeof part === "string" && part !== "").join(" · ");
}

/** Resolves once the page's fonts are loaded (at once where the document has no font set). */
function fontsLoaded(): Promise<unknown> {
  return document.fonts?.ready ?? Promise.resolve();
}

const bold = (chunks: ReactNode) => <b className="font-bold text-ink">{chunks}</b>;

/** The screen while the computer is not paired: code, human check and connect. */
export function PairingScreen() {
  const t = useTranslate();
  const view = useAgent();
  const controller = useCaptchaController(PAIRING_ACTION);
  const [code, setCode] = useState("");
  const [submitting, setSubmitting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const field = useRef<HTMLInputElement>(null);
  const errorBox = useRef<HTMLDivElement>(null);

  useEffect(() => {
    agentHolder().catch(() => {});
    let mounted = true;
    // The field takes the focus without scrolling the screen to it: the screen opens at its top,
    // also when banners push the field below the fold. WebKit scrolls a focused field into view
    // whenever its box is built anew, whatever `preventScroll` said: so the field is focused
    // once it is laid out and the fonts that would rebuild it are in.
    void fontsLoaded().then(() => {
      if (!mounted || field.current === null) return;
      field.current.getBoundingClientRect();
      field.current.focus({ preventScroll: true });
    });
    return () => {
      mounted = false;
    };
  }, []);

  // A new failure is brought wholly into view: it sits under the challenge, often below the fold.
  useEffect(() => {
    if (error !== null) errorBox.current?.scrollIntoView({ block: "nearest" });
  }, [error]);

  const complete = code.length === FORMATTED_CODE_LENGTH;
  const canSubmit = complete && (controller === null || controller.ready);

  const onSubmit = async (event: FormEvent) => {
    event.preventDefault();
    if (!complete || controller === null) return;
    setSubmitting(true);
    setError(null);
    try {
      const token = await controller.getToken();
      await agentPair(code, token);
    } catch (failure) {
      setError(errorMessage(t, failure));
      agentHolder().catch(() => {});
    } finally {
      controller.retry();
      setSubmitting(false);
    }
  };

  const removeFromHolder = async () => {
    if (!(await askDestructive(t, "holderTitle", "holderBody", "remove"))) return;
    try {
      await agentUnpair();
    } catch (failure) {
      setError(errorMessage(t, failure));
    }
  };

  return (
    <div data-screen="pairing" className="mx-auto flex max-w-[420px] flex-col gap-4 px-5 pt-6 pb-6">
      <div className="flex justify-center">
        <Mascot pose="onboarding" size={150} />
      </div>
      <Card className="flex flex-col gap-2 p-6">
        <h1 className="text-xl font-bold tracking-tight text-ink">{t("pairTitle")}</h1>
        <p className="text-sm text-ink-2">{t.rich("pairLead", { b: bold })}</p>
        <p className="text-sm text-ink-2">{t.rich("pairOwn", { b: bold })}</p>
      </Card>
      {view.removed ? <Notice tone="warning">{t("pairRemoved")}</Notice> : null}
      {view.holder !== null ? (
        <Notice
          tone="info"
          title={t("holderTitle")}
          actions={
            <Button size="sm" onClick={() => void removeFromHolder()}>
              {t("holderRemove")}
            </Button>
          }
        >
          <span className="block font-semibold text-ink">{holderLine(view.holder)}</span>
          {t("holderBody")}
        </Notice>
      ) : null}
      <form className="flex flex-col gap-4" onSubmit={(event) => void onSubmit(event)}>
        <TextField
          ref={field}
          label={t("pairCodeLabel")}
          value={code}
          onChange={(event) => setCode(formatPairingCode(event.target.value))}
          placeholder="7K3M-Q9TB"
          autoComplete="off"
          autoCorrect="off"
          autoCapitalize="characters"
          spellCheck={false}
          className="h-12 text-center font-mono text-xl font-bold tracking-[0.18em]"
        />
        {controller !== null ? <CaptchaPanel controller={controller} /> : null}
        {error !== null ? (
          <div ref={errorBox}>
            <Notice tone="danger">{error}</Notice>
          </div>
        ) : null}
        <Button
          type="submit"
          variant="primary"
          size="lg"
          icon={<LinkHorizontal size={16} />}
          busy={submitting}
          disabled={!canSubmit}
        >
          {t("pairSubmit")}
        </Button>
      </form>
    </div>
  );
}
