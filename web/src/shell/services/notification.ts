// The shell's notification service: permission and showing one notification.

import { invoke } from "../bridge";

/** Whether notifications may be shown: the page's own answer when decided, else the shell's. */
export async function isPermissionGranted(): Promise<boolean> {
  if (typeof Notification !== "undefined" && Notification.permission !== "default") {
    return Notification.permission === "granted";
  }
  return invoke<boolean>("plugin:notification|is_permission_granted");
}

/** Asks for permission; answers "granted" or another text. */
export function requestPermission(): Promise<string> {
  return invoke<string>("plugin:notification|request_permission");
}

/** Shows one notification. */
export async function sendNotification(options: { title: string; body: string }): Promise<void> {
  await invoke("plugin:notification|notify", { options });
}
