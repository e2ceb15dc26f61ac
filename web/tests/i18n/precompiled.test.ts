// The built page formats its messages from the form the build compiles them into; these
// tests read the tables as written. Every message of every table, with the arguments and
// tags the page passes, must read the same both ways.

import compileMessage from "icu-minify/compile";
import { _createCache, _createIntlFormatters } from "use-intl/core";
import formatParsed from "use-intl/format-message";
import formatCompiled from "use-intl/format-message/format-only";
import { describe, expect, it } from "vitest";
import { languages, localeOf } from "../../src/i18n/languages";

const tables = import.meta.glob<{ default: Record<string, string> }>("../../messages/*.json", { eager: true });
const table = (code: string) => tables[`../../messages/${code}.json`].default;

/** The texts a message gives for the values the page passes: names as text, counts as numbers. */
function samples(message: string): Array<Record<string, unknown>> {
  const values: Record<string, unknown> = {};
  for (const [, name] of message.matchAll(/\{\s*(\w+)/g)) values[name] = "Ana, Bo & 12";
  for (const [, tag] of message.matchAll(/<(\w+)>/g)) values[tag] = (chunks: unknown[]) => `<${tag}>${chunks.join("")}</${tag}>`;
  const counts = [...message.matchAll(/\{\s*(\w+)\s*,\s*(?:plural|selectordinal)/g)].map((match) => match[1]);
  if (counts.length === 0) return [values];
  return [0, 1, 2, 5, 21, 1234].map((count) => ({ ...values, ...Object.fromEntries(counts.map((name) => [name, count])) }));
}

/** The formatted message as one text (a message with tags comes back in parts). */
const text = (formatted: unknown) => (Array.isArray(formatted) ? formatted.flat(Infinity).join("") : formatted);

describe("precompiled messages", () => {
  it.each(languages.map((language) => language.code))("%s reads the same compiled as parsed", (code) => {
    const cache = _createCache();
    const options = { cache, formatters: _createIntlFormatters(cache), locale: localeOf(code), timeZone: "Europe/Madrid" };
    for (const [key, message] of Object.entries(table(code))) {
      const compiled = compileMessage(message);
      for (const values of samples(message)) {
        const expected = text(formatParsed(key, message, values as never, options));
        expect(text(formatCompiled(key, compiled, values as never, options)), `${code}.${key} ${JSON.stringify(values)}`).toBe(expected);
      }
    }
  });
});
