// Addresses the settings screen opens.

import { websiteAddress } from "../../shell/links";

/** The product website's pages linked from the settings, with their row texts. */
export const WEBSITE_PAGES: ReadonlyArray<{ key: string; path: string }> = [
  { key: "support", path: "/contact" },
  { key: "privacyPolicy", path: "/legal/privacy" },
  { key: "eula", path: "/legal/eula" },
  { key: "howItWorks", path: "/guide" },
];

/** A website page in the page's language ("pt" is written "pt-br" on the website). */
export function websitePage(path: string, language: string): string {
  return websiteAddress(`/${language === "pt" ? "pt-br" : language}${path}`);
}

/** The system's notification settings for the platform. */
export function notificationSettingsAddress(platform: string): string {
  return platform === "MACOS"
    ? "x-apple.systempreferences:com.apple.Notifications-Settings.extension"
    : "ms-settings:notifications";
}
