// The application facts (`app_config`): version, build, platform and the two addresses the
// page needs. Outside the shell the preview defaults stay in force.

import { insideShell, invoke } from "./bridge";

export interface AppConfig {
  appStore: boolean;
  build: string;
  diagnostics: boolean;
  engineUrl: string;
  platform: string;
  version: string;
  websiteUrl: string;
}

/** The product website, without a trailing "/"; the page appends paths that begin with "/". */
export const PRODUCT_WEBSITE = "https://kestrova.app";

function previewPlatform(): string {
  return typeof navigator !== "undefined" && navigator.userAgent.includes("Win") ? "windows" : "macos";
}

/** The facts in force: the preview defaults until `loadAppConfig` replaced them. */
export const appConfig: AppConfig = {
  appStore: false,
  build: "2",
  diagnostics: false,
  engineUrl: "http://127.0.0.1:8787",
  platform: previewPlatform(),
  version: "1.0.0",
  websiteUrl: PRODUCT_WEBSITE,
};

/**
 * Inside the shell asks `app_config` and takes its reply as the facts; in both modes then
 * marks the root element with the platform (`data-platform`).
 */
export async function loadAppConfig(): Promise<AppConfig> {
  if (insideShell) Object.assign(appConfig, await invoke<AppConfig>("app_config"));
  document.documentElement.dataset.platform = appConfig.platform;
  return appConfig;
}
