// Opening addresses outside the page.

import { insideShell } from "./bridge";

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
