// The shell's URL opener: opens an address in the system's default handler, within the
// addresses the shell allows.

import { invoke } from "../bridge";

export async function openUrl(url: string): Promise<void> {
  await invoke("plugin:opener|open_url", { url });
}
