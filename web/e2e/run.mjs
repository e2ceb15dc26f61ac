// Runs the page's end-to-end cases against the built page in preview mode.
//   node e2e/run.mjs --dist <built page> --shots <screenshot folder> [--suite name] [--filter text]
// Suites: "screens" (what each screen does) and "layout" (the geometry of every view in every
// language); both when none is named.

import { parseArgs } from "node:util";
import { ensureDir, launchChromium, runCases, serve } from "./lib.mjs";
import { panelCases } from "./panel.cases.mjs";
import { layoutCases } from "./layout.cases.mjs";
import { screenCases } from "./screens.cases.mjs";

const SUITES = {
  screens: (env) => [...panelCases(env), ...screenCases(env)],
  layout: (env) => layoutCases(env),
};

const { values } = parseArgs({
  options: { dist: { type: "string" }, shots: { type: "string" }, suite: { type: "string" }, filter: { type: "string" } },
});
if (!values.dist || !values.shots || (values.suite && !SUITES[values.suite])) {
  console.error(`usage: node e2e/run.mjs --dist DIR --shots DIR [--suite ${Object.keys(SUITES).join("|")}] [--filter TEXT]`);
  process.exit(2);
}

const server = await serve(values.dist);
const browser = await launchChromium();
let ok = false;
try {
  const env = { origin: server.origin, browser, shots: ensureDir(values.shots) };
  const suites = values.suite ? [SUITES[values.suite]] : Object.values(SUITES);
  ok = await runCases(suites.flatMap((suite) => suite(env)), values.filter);
} finally {
  await browser.close();
  await server.close();
}
process.exit(ok ? 0 : 1);
