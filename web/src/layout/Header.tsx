import { useNavigate, useRouterState } from "@tanstack/react-router";
import { ChevronLeft, RefreshCw, Settings, WifiOff } from "lucide-react";
import { useTranslate } from "../i18n/LanguageProvider";
import { agentSync, useAgent } from "../shell/agent";
import { BrandMark } from "../ui/BrandMark";
import { Button } from "../ui/Button";
import { IconButton } from "../ui/IconButton";
import { Notice } from "../ui/Notice";
import { SETTINGS_PATH, showsReconnect } from "./panel";

function ConnectionIndicator({ online }: { online: boolean }) {
  const t = useTranslate();
  if (online) {
    return (
      <span data-connection="online" className="ml-1 inline-flex items-center gap-1.5 text-xs font-semibold text-success">
        <span className="size-2 rounded-full bg-success" aria-hidden="true" />
        {t("statusConnected")}
      </span>
    );
  }
  return (
    <span data-connection="offline" className="ml-1 inline-flex items-center gap-1.5 text-xs font-semibold text-warning">
      <WifiOff size={12} aria-hidden="true" />
      {t("statusOffline")}
    </span>
  );
}

/** Shown while a service error is recorded and the realtime channel is down. */
function ReconnectBanner() {
  const t = useTranslate();
  const shown = useAgent(showsReconnect);
  const message = useAgent((view) => view.error?.message);
  if (!shown) return null;
  return (
    <Notice
      tone="warning"
      className="mt-3"
      actions={
        <Button size="sm" icon={<RefreshCw size={14} />} onClick={() => void agentSync()}>
          {t("reconnect")}
        </Button>
      }
    >
      {message ? message : t("errGeneric")}
    </Notice>
  );
}

/** The brand, the connection indicator in phase "main", and the settings button. */
export function Header() {
  const t = useTranslate();
  const phase = useAgent((view) => view.phase);
  const online = useAgent((view) => view.online);
  const navigate = useNavigate();
  const pathname = useRouterState({ select: (state) => state.location.pathname });
  const onSettings = pathname === SETTINGS_PATH;
  return (
    <header className="shrink-0 px-5 pt-4 pb-3">
      <div className="flex items-center gap-2.5">
        <BrandMark size={28} />
        <span className="text-lg font-extrabold tracking-tight text-ink">Kestrova</span>
        {phase === "main" && online !== null ? <ConnectionIndicator online={online} /> : null}
        <div className="flex-1" />
        {onSettings ? (
          <IconButton label={t("close")} onClick={() => void navigate({ to: "/" })}>
            <ChevronLeft size={18} />
          </IconButton>
        ) : (
          <IconButton label={t("settingsTitle")} onClick={() => void navigate({ to: SETTINGS_PATH })}>
            <Settings size={18} />
          </IconButton>
        )}
      </div>
      <ReconnectBanner />
    </header>
  );
}
