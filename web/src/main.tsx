// The page's entry: settings, application facts and the first agent view are loaded
// together, with the module of the first screen and the text font; then the theme,
// diagnostics and context-menu rule are installed and the page is rendered. When a load
// fails nothing is rendered. The modules of the other screens and the dialog load once the
// first is drawn.

import "./styles/index.css";
import { RouterProvider } from "@tanstack/react-router";
import { StrictMode, useEffect } from "react";
import { createRoot } from "react-dom/client";
import { currentLanguage, loadMessages, localeOf } from "./i18n/languages";
import { LanguageProvider } from "./i18n/LanguageProvider";
import { preloadConfirmDialog } from "./layout/ConfirmHost";
import { choosePanel } from "./layout/panel";
import { PHASE_SCREENS, preloadPhaseScreens } from "./layout/ScreenSwitch";
import { IndexRoute, router } from "./router";
import { getAgentView, loadAgent } from "./shell/agent";
import { installDragRegions } from "./shell/bridge";
import { loadAppConfig } from "./shell/config";
import { installContextMenuRule } from "./shell/contextMenu";
import { installDiagnostics } from "./shell/diagnostics";
import { loadSettings } from "./shell/settings";
import { applyTheme } from "./shell/theme";

/**
 * The modules the first screen does not need (the other phase screens, the confirmation
 * dialog), loaded once it is drawn: the frame after the page's first commit. A later change
 * of phase or a question then shows at once.
 */
function LoadTheRestWhenDrawn() {
  useEffect(() => {
    requestAnimationFrame(() =>
      setTimeout(() => {
        void preloadPhaseScreens(PHASE_SCREENS);
        void preloadConfirmDialog().catch(() => {});
      }),
    );
  }, []);
  return null;
}

/**
 * Loads the page's text font (the first family of `--font-sans` that the style sheet serves).
 * The engine asks for a web font only when it first lays out text in it; until the font has
 * arrived that layout sets every line in fallback fonts, looked up among the system's fonts
 * for the rest of the list, and the page is laid out again when the font swaps in. Asked for
 * here, it arrives while the first view is read. A font that fails to load leaves the fallback.
 */
function loadTextFont(): Promise<unknown> {
  const family = getComputedStyle(document.documentElement).getPropertyValue("--font-sans").trim();
  if (family === "" || typeof document.fonts?.load !== "function") return Promise.resolve();
  return document.fonts.load(`1em ${family}`).catch(() => {});
}

async function start(): Promise<void> {
  if (location.pathname === "/index.html") history.replaceState(null, "", `/${location.search}`);
  // The first screen's module and the language's table load while the first view is read,
  // so the first render draws the whole screen at once: the route's screen from the start, a
  // phase screen (pairing, consent …) as soon as the view asks for it. Their failures surface
  // later, where the router, the screen switch and the language provider load them again.
  const firstScreen = location.pathname === "/" ? (IndexRoute.options.component as { preload?: () => Promise<void> }).preload?.() : undefined;
  await Promise.all([
    loadSettings().then(() => loadMessages(currentLanguage()).catch(() => {})),
    loadAppConfig(),
    loadAgent().then(() => preloadPhaseScreens([choosePanel(location.pathname, getAgentView())])),
    firstScreen?.catch(() => {}),
    router.load().catch(() => {}),
    loadTextFont(),
  ]);
  document.documentElement.lang = localeOf(currentLanguage());
  applyTheme();
  installDiagnostics();
  installContextMenuRule();
  installDragRegions();
  const root = document.getElementById("root");
  if (root === null) return;
  createRoot(root).render(
    <StrictMode>
      <LanguageProvider>
        <RouterProvider router={router} />
      </LanguageProvider>
      <LoadTheRestWhenDrawn />
    </StrictMode>,
  );
}

start().catch(() => {});
