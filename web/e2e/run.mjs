// Runs the page's end-to-end cases against the built page in preview mode.
//   node e2e/run.mjs --dist <built page> --shots <screenshot folder> [--suite name]
//                    [--engine chromium|webkit] [--filter text]
// Suites: "screens" (what each screen does, in chromium) and "layout" (the geometry of every
// view in every language, in the engine named: chromium by default, or webkit, the engine the
// panel shows the page in); both when none is named.

import { parseArgs } from "node:util";
import { ENGINES, launchEngine } from "./engines.mjs";
import { ensureDir, runCases, serve } from "./lib.mjs";
import { panelCases } from "./panel.cases.mjs";
import { layoutCases } from "./layout.cases.mjs";
import { screenCases } from "./screens.cases.mjs";

const SUITES = {
  screens: { engine: "chromium", cases: (env) => [...panelCases(env), ...screenCases(env)] },
  layout: { cases: (env) => layoutCases(env) },
};

const { values } = parseArgs({
  options: {
    dist: { type: "string" },
    shots: { type: "string" },
    suite: { type: "string" },
    engine: { type: "string" },
    filter: { type: "string" },
  },
});
if (!values.dist || !values.shots || (values.suite && !SUITES[values.suite]) || (values.engine && !ENGINES.includes(values.engine))) {
  console.error(
    `usage: node e2e/run.mjs --dist DIR --shots DIR [--suite ${Object.keys(SUITES).join("|")}] [--engine ${ENGINES.join("|")}] [--filter TEXT]`,
  );
  process.exit(2);
}

const server = await serve(values.dist);
let ok = true;
try {
  for (const suite of values.suite ? [SUITES[values.suite]] : Object.values(SUITES)) {
    const name = suite.engine ?? values.engine ?? "chromium";
    const engine = await launchEngine(name, server.origin);
    try {
      // The screens suite drives chromium's Playwright browser itself.
      const env = { origin: server.origin, browser: engine.browser, engine, shots: ensureDir(values.shots) };
      ok = (await runCases(suite.cases(env), values.filter)) && ok;
    } finally {
      await engine.close();
    }
  }
} finally {
  await server.close();
}
process.exit(ok ? 0 : 1);
