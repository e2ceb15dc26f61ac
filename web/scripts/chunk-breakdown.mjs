// Shows where the bytes of the page's entry script come from: builds the page with source
// maps into a folder of its own and credits every byte of the entry chunk to the source
// module the map names for it, summed by package (node_modules) and by the page's own module.
// Bytes the map names no source for are listed apart as "(glue)": the bundler's code between
// modules, and the message tables, which the build rewrites without a map.
//
//   node scripts/chunk-breakdown.mjs [--chunk NAME] [--top N] [--modules]
//
//   --chunk NAME  a chunk other than the entry script, by the start of its file name
//   --top N       the N largest packages and modules (20)
//   --modules     modules inside the packages as well, not only the packages

import { execFileSync } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const { values } = parseArgs({
  options: { chunk: { type: "string" }, top: { type: "string" }, modules: { type: "boolean" } },
});
const top = Number(values.top ?? 20);

const BASE64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const DIGIT = new Map([...BASE64].map((character, value) => [character, value]));

/** Decodes one segment of a source map's mappings: its numbers, each a base-64 VLQ. */
function decodeSegment(text) {
  const numbers = [];
  let value = 0;
  let shift = 0;
  for (const character of text) {
    const digit = DIGIT.get(character);
    if (digit === undefined) throw new Error(`bad character in the source map: ${character}`);
    value += (digit & 31) << shift;
    if (digit & 32) {
      shift += 5;
      continue;
    }
    numbers.push(value & 1 ? -(value >>> 1) : value >>> 1);
    value = 0;
    shift = 0;
  }
  return numbers;
}

/**
 * The bytes of each source in the generated file: a segment's source owns the columns up to
 * the next segment of its line (or the line's end). Counted in UTF-8 bytes, as the file is.
 */
function bytesBySource(code, map) {
  const lines = code.split("\n");
  const owned = new Map();
  const credit = (name, text) => owned.set(name, (owned.get(name) ?? 0) + Buffer.byteLength(text));
  let source = 0;
  map.mappings.split(";").forEach((group, index) => {
    const line = lines[index] ?? "";
    let column = 0;
    let owner = null;
    let start = 0;
    for (const segment of group === "" ? [] : group.split(",")) {
      const numbers = decodeSegment(segment);
      column += numbers[0];
      credit(owner ?? "(glue)", line.slice(start, column));
      if (numbers.length >= 4) {
        source += numbers[1];
        owner = map.sources[source];
      } else {
        owner = null;
      }
      start = column;
      // The remaining fields (original line, column, name) only move their own counters.
    }
    credit(owner ?? "(glue)", line.slice(start) + (index < lines.length - 1 ? "\n" : ""));
  });
  return owned;
}

/** The package a source belongs to ("react-dom", "@radix-ui/react-select"), or null. */
function packageOf(path) {
  const match = /node_modules\/((?:@[^/]+\/)?[^/]+)/.exec(path.slice(path.lastIndexOf("node_modules/")));
  return match === null ? null : match[1];
}

function print(title, sizes, total) {
  console.log(`\n${title}`);
  const sorted = [...sizes].sort((a, b) => b[1] - a[1]);
  for (const [name, bytes] of sorted.slice(0, top)) {
    console.log(`${(bytes / 1000).toFixed(1).padStart(8)} KB ${((100 * bytes) / total).toFixed(1).padStart(5)} %  ${name}`);
  }
  const rest = sorted.slice(top).reduce((sum, [, bytes]) => sum + bytes, 0);
  if (rest > 0) console.log(`${(rest / 1000).toFixed(1).padStart(8)} KB          ${sorted.length - top} more`);
}

const out = mkdtempSync(join(tmpdir(), "kestrova-chunks-"));
try {
  execFileSync(process.execPath, [join(root, "node_modules/vite/bin/vite.js"), "build", "--sourcemap", "--logLevel", "warn"], {
    cwd: root,
    env: { ...process.env, KESTROVA_WEB_OUT: out },
    stdio: "inherit",
  });
  let file;
  if (values.chunk === undefined) {
    const entry = /<script type="module"[^>]*\ssrc="\/([^"]+)"/.exec(readFileSync(join(out, "index.html"), "utf8"));
    if (entry === null) throw new Error("the entry document names no module script");
    file = entry[1];
  } else {
    const name = readdirSync(join(out, "assets")).find((f) => f.startsWith(values.chunk) && f.endsWith(".js"));
    if (name === undefined) throw new Error(`no chunk named ${values.chunk}`);
    file = `assets/${name}`;
  }
  const code = readFileSync(join(out, file), "utf8");
  const map = JSON.parse(readFileSync(join(out, `${file}.map`), "utf8"));
  const owned = bytesBySource(code, map);
  const total = Buffer.byteLength(code);

  const byPackage = new Map();
  const ownModules = new Map();
  for (const [source, bytes] of owned) {
    const name = packageOf(source) ?? (source === "(glue)" ? source : "(page)");
    byPackage.set(name, (byPackage.get(name) ?? 0) + bytes);
    if (name === "(page)" || (values.modules && name !== "(glue)")) {
      const short = relative(root, resolve(dirname(join(out, file)), source)).replace(/^.*node_modules\//, "");
      ownModules.set(short, (ownModules.get(short) ?? 0) + bytes);
    }
  }
  console.log(`${file}: ${(total / 1000).toFixed(1)} KB raw`);
  print("By package", byPackage, total);
  print(values.modules ? "By module" : "The page's own modules", ownModules, total);
} finally {
  rmSync(out, { recursive: true, force: true });
}
