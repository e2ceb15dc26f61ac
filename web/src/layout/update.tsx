import { Download } from "lucide-react";
import { useTranslate } from "../i18n/LanguageProvider";
import { appConfig } from "../shell/config";
import { openLink, websiteAddress } from "../shell/links";
import { setSetting, useSetting } from "../shell/settings";
import type { UpdateNotice } from "../shell/view";
import { DRAG_REGION_ATTRIBUTE } from "../shell/bridge";
import { Button } from "../ui/Button";
import { Mascot } from "../ui/Mascot";
import { Notice } from "../ui/Notice";

/**
 * Where a store build sends the user for an update: the product website's download page,
 * which leads to the store's listing (the URL opener admits the website, not the store).
 */
export const STORE_LISTING_PATH = "/download";

function text(value: unknown): string | null {
  return typeof value === "string" && value !== "" ? value : null;
}

/**
 * Where the update is downloaded: the store listing in a store build, else the notice's
 * own address, else the product website's home page.
 */
export function updatePageAddress(status: UpdateNotice): string {
  if (appConfig.appStore) return websiteAddress(STORE_LISTING_PATH);
  return text(status.storeUrl) ?? websiteAddress();
}

/** Opens the update's download page; a refused address rejects. */
export function openUpdatePage(status: UpdateNotice): Promise<void> {
  return openLink(updatePageAddress(status));
}

/** The whole panel while the service requires an update; it cannot be dismissed. */
export function ForceUpdateView({ status }: { status: UpdateNotice }) {
  const t = useTranslate();
  const message = text(status.message);
  const latest = text(status.latestVersion);
  const drag = { [DRAG_REGION_ATTRIBUTE]: "" };
  return (
    <div
      {...drag}
      data-screen="force-update"
      className="flex h-full flex-col items-center justify-center gap-4 bg-window px-10 text-center"
    >
      <Mascot pose="headphones" size={140} />
      <h1 className="text-2xl font-bold tracking-tight text-ink">{t("updateTitle")}</h1>
      <p className="max-w-md text-md text-ink-2">{t("updateBody")}</p>
      {message ? <p className="max-w-md text-md text-ink">{message}</p> : null}
      {latest ? <p className="text-sm font-semibold text-ink-2">{t("updateLatest", { version: latest })}</p> : null}
      <Button variant="primary" size="lg" icon={<Download size={16} />} onClick={() => void openUpdatePage(status)}>
        {t("updateButton")}
      </Button>
    </div>
  );
}

/** The build a soft notice recommends, 0 when it names none. */
export function recommendedBuild(status: UpdateNotice): number {
  return typeof status.recommendedBuild === "number" ? status.recommendedBuild : 0;
}

/** Whether a soft notice shows: only until the user put off this build or a later one. */
export function showsSoftUpdate(status: UpdateNotice, dismissed: number): boolean {
  return status.update === "soft" && dismissed < recommendedBuild(status);
}

/** The dismissible banner for an optional update. */
export function SoftUpdateBanner({ status }: { status: UpdateNotice }) {
  const t = useTranslate();
  const dismissed = useSetting("updateDismissed");
  if (!showsSoftUpdate(status, dismissed)) return null;
  const message = text(status.message);
  const latest = text(status.latestVersion);
  return (
    <Notice
      tone="info"
      className="mx-8 mb-4"
      title={t("updateSoftTitle")}
      actions={
        <>
          <Button variant="primary" size="sm" icon={<Download size={14} />} onClick={() => void openUpdatePage(status)}>
            {t("updateButton")}
          </Button>
          <Button size="sm" onClick={() => void setSetting("updateDismissed", recommendedBuild(status))}>
            {t("updateLater")}
          </Button>
        </>
      }
    >
      {message ?? (latest ? t("updateLatest", { version: latest }) : t("updateSoftBody"))}
    </Notice>
  );
}
