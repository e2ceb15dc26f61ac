// System notifications for the event "notify": posture reminders and service alerts.

import type { Translator } from "../i18n/translator";
import { getSettings } from "./settings";

/** The payload of "notify": a posture reminder, or a service alert with its type. */
export interface NotificationRequest {
  kind: string;
  id?: string;
  type?: string;
}

/** The product name, the title of alert notifications in every language. */
const PRODUCT_NAME = "Kestrova";

/** The title and body for a request, or none when reminders are switched off. */
export function notificationContent(t: Translator, request: NotificationRequest): { title: string; body: string } | null {
  if (request.kind === "nudge") {
    return getSettings().postureNudges ? { title: t("nudgeTitle"), body: t("nudgeBody") } : null;
  }
  const alertKey = `alert_${request.type ?? ""}`;
  return { title: PRODUCT_NAME, body: t.has(alertKey) ? t(alertKey) : t("alertEvent") };
}

/**
 * Shows the notification for `request`, asking for permission first when needed. A nudge
 * while reminders are off asks nothing; without permission nothing is shown.
 */
export async function showNotification(t: Translator, request: NotificationRequest): Promise<void> {
  const content = notificationContent(t, request);
  if (content === null) return;
  const notification = await import("./services/notification");
  if (!(await notification.isPermissionGranted())) {
    if ((await notification.requestPermission()) !== "granted") return;
  }
  await notification.sendNotification(content);
}
