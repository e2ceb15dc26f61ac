import { ExternalLink, LogOut, RefreshCw } from "lucide-react";
import { languages } from "../../i18n/languages";
import { useCurrentLanguage, useTranslate } from "../../i18n/LanguageProvider";
import { askDestructive } from "../../layout/confirm";
import { agentLoginItem, agentSync, agentUnpair, agentWithdraw, useAgent } from "../../shell/agent";
import { appConfig } from "../../shell/config";
import { openLink } from "../../shell/links";
import { setSetting, useSetting } from "../../shell/settings";
import type { AgentView } from "../../shell/view";
import { Button } from "../../ui/Button";
import { Card } from "../../ui/Card";
import { Notice } from "../../ui/Notice";
import { SegmentedControl } from "../../ui/SegmentedControl";
import { SelectMenu } from "../../ui/SelectMenu";
import { ToggleSwitch } from "../../ui/ToggleSwitch";
import { notificationSettingsAddress, websitePage, WEBSITE_PAGES } from "./links";
import { useAction } from "../useAction";
import { SettingsRow } from "./SettingsRow";

/** The language select's value for "follow the system". */
const SYSTEM_LANGUAGE = "system";

/** The unpair question: a child's computer paired by a parent gets the parent's wording. */
export function unpairBodyKey(user: AgentView["user"]): string {
  return user !== null && !user.own && user.memberKind !== "ADULT" ? "unpairConfirmChild" : "unpairConfirm";
}

/** Whether the view carries an update notice. */
function hasUpdate(view: AgentView): boolean {
  return view.update !== null && (view.update.update === "soft" || view.update.update === "force");
}

/** The settings route: switches, look, version, website pages and the account actions. */
function SettingsScreen() {
  const t = useTranslate();
  const view = useAgent();
  const language = useCurrentLanguage();
  const languageSetting = useSetting("language");
  const appearance = useSetting("appearance");
  const postureNudges = useSetting("postureNudges");
  const sendDiagnostics = useSetting("sendDiagnostics");
  const { busy, error, run } = useAction();

  const unpair = async () => {
    if (await askDestructive(t, "unpair", unpairBodyKey(view.user), "unpair")) await run(agentUnpair);
  };

  const withdraw = async () => {
    if (await askDestructive(t, "withdrawTitle", "declineBody", "deleteMyAccount")) await run(agentWithdraw);
  };

  const notificationControl =
    view.notifications === false ? (
      <Button size="sm" onClick={() => void openLink(notificationSettingsAddress(view.platform))}>
        {t("openNotificationSettings")}
      </Button>
    ) : (
      <span className="text-sm text-ink-2">{t(view.notifications === true ? "notificationsOn" : "notificationsOff")}</span>
    );

  return (
    <div data-screen="settings" className="flex flex-col gap-4 px-5 pb-6">
      <h1 className="text-2xl font-bold text-ink">{t("settingsTitle")}</h1>
      {error !== null ? <Notice tone="danger">{error}</Notice> : null}

      {view.paired && view.user !== null ? (
        <Card>
          <SettingsRow label={t(view.user.own ? "ownComputer" : "pairedAs")}>
            <span className="selectable truncate text-sm font-semibold text-ink-2">{view.user.displayName}</span>
          </SettingsRow>
        </Card>
      ) : null}

      <Card>
        <SettingsRow label={t("login")} help={t("loginHelp")}>
          <ToggleSwitch label={t("login")} checked={view.login} onChange={(on) => void run(() => agentLoginItem(on))} />
        </SettingsRow>
        {view.platform === "MACOS" ? (
          <SettingsRow label={t("postureReminders")}>
            <ToggleSwitch
              label={t("postureReminders")}
              checked={postureNudges}
              onChange={(on) => void setSetting("postureNudges", on)}
            />
          </SettingsRow>
        ) : null}
        <SettingsRow label={t("notifications")}>{notificationControl}</SettingsRow>
        <SettingsRow label={t("setDiagnostics")} help={t("setDiagnosticsHelp")}>
          <ToggleSwitch
            label={t("setDiagnostics")}
            checked={sendDiagnostics}
            onChange={(on) => void setSetting("sendDiagnostics", on)}
          />
        </SettingsRow>
      </Card>

      <Card>
        <SettingsRow label={t("setAppearance")} help={t("appearanceHelp")}>
          <SegmentedControl
            label={t("setAppearance")}
            value={appearance}
            onChange={(value) => void setSetting("appearance", value)}
            options={[
              { value: "system", label: t("appearSystem") },
              { value: "light", label: t("appearLight") },
              { value: "dark", label: t("appearDark") },
            ]}
          />
        </SettingsRow>
        <SettingsRow label={t("setLanguage")} help={t("languageHelp")}>
          <SelectMenu
            label={t("setLanguage")}
            value={languageSetting ?? SYSTEM_LANGUAGE}
            onChange={(value) => void setSetting("language", value === SYSTEM_LANGUAGE ? null : value)}
            options={[
              { value: SYSTEM_LANGUAGE, label: t("systemLanguage") },
              ...languages.map((entry) => ({ value: entry.code, label: entry.name })),
            ]}
          />
        </SettingsRow>
      </Card>

      <Card>
        <SettingsRow
          label={t("version", { version: `${appConfig.version} (${appConfig.build})` })}
          help={t(hasUpdate(view) ? "newVersion" : "upToDate")}
        >
          <Button size="sm" icon={<RefreshCw size={14} />} busy={busy} onClick={() => void run(agentSync)}>
            {t("checkForUpdates")}
          </Button>
        </SettingsRow>
        {WEBSITE_PAGES.map((page) => (
          <button
            key={page.key}
            type="button"
            onClick={() => void openLink(websitePage(page.path, language))}
            className="flex w-full items-center justify-between border-t border-hairline px-4 py-3 text-left text-sm font-semibold text-ink hover:bg-hover"
          >
            {t(page.key)}
            <ExternalLink size={14} className="text-ink-3" aria-hidden="true" />
          </button>
        ))}
      </Card>

      {view.paired ? (
        <div className="flex flex-col gap-2">
          {view.user?.memberKind === "ADULT" ? (
            <Button className="w-full" disabled={busy} onClick={() => void withdraw()}>
              {t("withdraw")}
            </Button>
          ) : null}
          <Button className="w-full" icon={<LogOut size={14} />} disabled={busy} onClick={() => void unpair()}>
            {t("unpair")}
          </Button>
        </div>
      ) : null}

      <p className="text-center text-xs text-ink-3">{t("aboutLead")}</p>
    </div>
  );
}

export const component = SettingsScreen;
