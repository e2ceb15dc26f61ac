// Opening addresses outside the page, and the product website's addresses.

import { insideShell } from "./bridge";
import { appConfig } from "./config";

/**
 * A page of the product website: its address (`websiteUrl`, which has no trailing "/") and
 * `path`, "/" for the home page. Every website address the page opens carries a path: the
 * URL opener admits the website's addresses only with one.
 */
export function websiteAddress(path = "/"): string {
  return `${appConfig.websiteUrl}${path}`;
}

/**
 * Opens `address` with the system's default handler (browser, mail, system settings) inside
 * the shell, or in a new browser tab in preview mode. Rejects when the shell refuses.
 */
export async function openLink(address: string): Promise<void> {
  if (insideShell) {
    const { openUrl } = await import("./services/opener");
    await openUrl(address);
  } else {
    window.open(address, "_blank", "noopener");
  }
}
