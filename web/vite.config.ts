/// <reference types="vitest/config" />
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import compileMessage from "icu-minify/compile";
import { defineConfig, type Plugin } from "vite";
import { withPhraseBreaks } from "./src/i18n/phrases.ts";

/** Marks the phrase breaks of the message tables that need them, as the build reads them. */
function phraseBreaks(): Plugin {
  return {
    name: "kestrova-phrase-breaks",
    enforce: "pre",
    transform(code, id) {
      const language = /\/messages\/([a-z]+)\.json$/.exec(id)?.[1];
      if (language === undefined) return null;
      const table = JSON.parse(code);
      const marked = withPhraseBreaks(table, language);
      return marked === table ? null : { code: JSON.stringify(marked), map: null };
    },
  };
}

/**
 * Compiles every message of the tables once, in the build, into use-intl's precompiled form,
 * and has use-intl format that form: the page then ships neither the ICU message parser nor
 * the formatter built on it, and parses no message at run time. (Page tests read the tables
 * as written, through use-intl's own parser.)
 */
function precompiledMessages(): Plugin {
  return {
    name: "kestrova-precompiled-messages",
    apply: "build",
    enforce: "pre",
    config: () => ({
      resolve: {
        alias: [{ find: /^use-intl\/format-message$/, replacement: "use-intl/format-message/format-only" }],
      },
    }),
    transform(code, id) {
      if (!/\/messages\/[a-z]+\.json$/.test(id)) return null;
      const table: Record<string, string> = JSON.parse(code);
      const compiled = Object.fromEntries(
        Object.entries(table).map(([key, message]) => {
          try {
            return [key, compileMessage(message)];
          } catch (error) {
            throw new Error(`message "${key}" of ${id} is not a valid ICU message: ${(error as Error).message}`);
          }
        }),
      );
      return { code: JSON.stringify(compiled), map: null };
    },
  };
}

// The page is served from the executable's asset table at the root of its own origin, so
// every address is absolute ("/assets/...") and nothing is inlined as a data address that
// the security policy would have to admit for scripts.
export default defineConfig({
  plugins: [react(), tailwindcss(), phraseBreaks(), precompiledMessages()],
  base: "/",
  build: {
    outDir: process.env.KESTROVA_WEB_OUT ?? "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    target: "es2022",
    reportCompressedSize: false,
  },
  // Page tests wait for what they test (a reply, a render), never for a period of time. The
  // per-test limit only has to hold when the machine is busy: starting the browser-like
  // environment and the first render of a screen take seconds then.
  test: {
    environment: "jsdom",
    // CI runs this suite beside many others: two workers at a time start within Vitest's fixed
    // minute on a machine that is busy, where one per core did not. Each test file still gets
    // a fresh context, but inside a worker that stays: a new process per file (jsdom, React and
    // Vitest loaded again 25 times) cost 130 s of processor time for 25 s of tests, and with
    // the machine loaded eight to ten times over the run failed after thirteen minutes.
    pool: "vmThreads",
    maxWorkers: 2,
    testTimeout: 60_000,
    hookTimeout: 60_000,
    include: ["tests/**/*.test.{ts,tsx}"],
    setupFiles: ["tests/setup.ts"],
    restoreMocks: true,
  },
});
