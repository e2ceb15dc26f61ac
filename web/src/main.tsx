// The page's entry: settings, application facts and the first agent view are loaded
// together, then the theme, diagnostics and context-menu rule are installed and the page
// is rendered. When a load fails nothing is rendered.

import "./styles/index.css";
import { RouterProvider } from "@tanstack/react-router";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { LanguageProvider } from "./i18n/LanguageProvider";
import { IndexRoute, router } from "./router";
import { loadAgent } from "./shell/agent";
import { installDragRegions } from "./shell/bridge";
import { loadAppConfig } from "./shell/config";
import { installContextMenuRule } from "./shell/contextMenu";
import { installDiagnostics } from "./shell/diagnostics";
import { loadSettings } from "./shell/settings";
import { applyTheme } from "./shell/theme";

async function start(): Promise<void> {
  if (location.pathname === "/index.html") history.replaceState(null, "", `/${location.search}`);
  // The panel opens at "/": its screen's module loads while the first view is read.
  if (location.pathname === "/") void (IndexRoute.options.component as { preload?: () => Promise<void> }).preload?.();
  await Promise.all([loadSettings(), loadAppConfig(), loadAgent()]);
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
    </StrictMode>,
  );
}

start().catch(() => {});
