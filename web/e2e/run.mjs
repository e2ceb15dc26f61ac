// Runs the page's end-to-end cases against the built page in preview mode.
//   node e2e/run.mjs --dist <built page> --shots <screenshot folder> [--filter text]

import { parseArgs } from "node:util";
import { ensureDir, launchChromium, runCases, serve } from "./lib.mjs";
import { panelCases } from "./panel.cases.mjs";
import { screenCases } from "./screens.cases.mjs";

const { values } = parseArgs({
  options: { dist: { type: "string" }, shots: { type: "string" }, filter: { type: "string" } },
});
if (!values.dist || !values.shots) {
  console.error("usage: node e2e/run.mjs --dist DIR --shots DIR [--filter TEXT]");
  process.exit(2);
}

const server = await serve(values.dist);
const browser = await launchChromium();
let ok = false;
try {
  const env = { origin: server.origin, browser, shots: ensureDir(values.shots) };
  ok = await runCases([...panelCases(env), ...screenCases(env)], values.filter);
} finally {
  await browser.close();
  await server.close();
}
process.exit(ok ? 0 : 1);
