// The page in WebKitGTK, the engine the panel shows it in: webkit_runner.py keeps one web
// view of the panel's size on a virtual display of its own (with_display.sh, whose server
// picks a free display number itself, so the languages' runs side by side never share one),
// and this module drives it through the runner's JSON lines.

import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { WAIT_MS } from "./lib.mjs";

const RUNNER = fileURLToPath(new URL("./webkit_runner.py", import.meta.url));
const WITH_DISPLAY = fileURLToPath(new URL("../../tests/support/with_display.sh", import.meta.url));
const SCREEN = "1280x800x24";
// A request's answer may take as long as what it runs in the page waits for (up to the wait
// bound), and a moment more.
const ANSWER_MS = 2 * WAIT_MS;

/**
 * Starts the runner on a virtual display; resolves with `ask(op, fields)`, which sends one
 * request and resolves with its answer's result (rejecting with its error), and `close()`.
 * Every answer must come within twice the wait bound.
 */
export async function launchWebKit() {
  const child = spawn(WITH_DISPLAY, ["/dev/null", SCREEN, "/usr/bin/python3", RUNNER], {
    stdio: ["pipe", "pipe", "inherit"],
    env: { ...process.env, NO_AT_BRIDGE: "1" },
  });
  const waiting = new Map();
  let next = 1;
  let ended = null;
  const exited = new Promise((done) =>
    child.on("exit", (code, signal) => {
      ended = `the WebKitGTK runner ended (${signal ?? code})`;
      for (const { reject } of waiting.values()) reject(new Error(ended));
      waiting.clear();
      done();
    }),
  );
  createInterface({ input: child.stdout }).on("line", (line) => {
    let answer;
    try {
      answer = JSON.parse(line);
    } catch {
      return;
    }
    const call = waiting.get(answer.id);
    if (!call) return;
    waiting.delete(answer.id);
    if ("error" in answer) call.reject(new Error(answer.error));
    else call.resolve(answer.result);
  });

  const ask = (op, fields = {}) => {
    if (ended) return Promise.reject(new Error(ended));
    const id = next++;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        waiting.delete(id);
        reject(new Error(`the WebKitGTK runner did not answer "${op}" within ${ANSWER_MS} ms`));
      }, ANSWER_MS);
      const settle = (finish) => (value) => {
        clearTimeout(timer);
        finish(value);
      };
      waiting.set(id, { resolve: settle(resolve), reject: settle(reject) });
      child.stdin.write(`${JSON.stringify({ id, op, ...fields })}\n`);
    });
  };
  const close = async () => {
    child.stdin.end();
    await exited;
  };
  return { ask, close };
}
