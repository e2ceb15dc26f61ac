import { IntlMessageFormat } from "intl-messageformat";
import { describe, expect, it } from "vitest";
import { detectSystemLanguage, englishMessages, languages, loadedMessages, loadMessages } from "../../src/i18n/languages";

const tables = import.meta.glob<{ default: Record<string, string> }>("../../messages/*.json", { eager: true });
const table = (code: string) => tables[`../../messages/${code}.json`].default;

/** The arguments and tags a text uses, each once, in a stable order. */
function placeholders(text: string): string[] {
  return [...new Set([...text.matchAll(/\{(\w+)\}|<\/?(\w+)>/g)].map((match) => match[0]))].sort();
}

describe("detectSystemLanguage", () => {
  it.each([
    [["fr-CA", "en-US"], "fr"],
    [["zh-CN", "es-MX"], "es"],
    [["zh-CN"], "en"],
    [["pt-PT"], "pt"],
    [["DE-ch"], "de"],
    [[], "en"],
  ])("%j → %s", (tags, code) => {
    expect(detectSystemLanguage(tags)).toBe(code);
  });
});

describe("message tables", () => {
  const english = Object.keys(englishMessages);

  it("English has 168 keys in code-point order", () => {
    expect(english).toHaveLength(168);
    expect([...english].sort()).toEqual(english);
  });

  it.each(languages.filter((language) => language.code !== "en").map((language) => language.code))(
    "%s has every key in the same order, with the same arguments and tags, all valid ICU",
    (code) => {
      const translated = table(code);
      expect(Object.keys(translated)).toEqual(english);
      for (const key of english) {
        expect(placeholders(translated[key]), `${code}.${key}`).toEqual(placeholders(englishMessages[key]));
        expect(() => new IntlMessageFormat(translated[key], code)).not.toThrow();
      }
      expect(translated.websiteLink).toBe(englishMessages.websiteLink);
    },
  );

  it.each([
    ["es", "timeLeft", "Quedan {time}"],
    ["es", "acceptWatchers", "Se compartirá con {names}:"],
    ["es", "levelLoud", "Alto"],
    ["fr", "timeLeft", "Il reste {time}"],
    ["fr", "acceptWatchers", "Partagé avec {names} :"],
    ["fr", "levelSafe", "Faible"],
    ["de", "timeLeft", "Noch {time}"],
    ["de", "levelSafe", "Leise"],
    ["de", "quiet", "Leise"],
    ["it", "timeLeft", "Restano {time}"],
    ["it", "levelSafe", "Basso"],
    ["pt", "timeLeft", "Restam {time}"],
    ["pt", "weeklyQuota", "Cota semanal de escuta"],
    ["tr", "timeOver", "Sınırı {time} aştı"],
    ["tr", "weeklyQuota", "Haftalık Dinleme Kotası"],
    ["ja", "version", "バージョン{version}"],
    ["ja", "timeLeft", "残り{time}"],
    ["ja", "levelSafe", "小さめ"],
  ])("%s %s is %s", (code, key, text) => {
    expect(table(code)[key]).toBe(text);
  });

  it("formats arguments where each language places them", () => {
    const format = (code: string, key: string, values: Record<string, string>) =>
      new IntlMessageFormat(table(code)[key], code).format(values);
    expect(format("en", "timeLeft", { time: "25 min" })).toBe("25 min left");
    expect(format("es", "timeLeft", { time: "25 min" })).toBe("Quedan 25 min");
    expect(format("ja", "version", { version: "1.0.1 (11)" })).toBe("バージョン1.0.1 (11)");
    expect(format("en", "posturePermission", {})).toBe("Allow Kestrova to read your AirPods' head motion to track your posture.");
  });

  it.each([
    ["en", "Jonas will see:", "Jonas and Elena will see:"],
    ["de", "Jonas sieht:", "Jonas und Elena sehen:"],
    ["it", "Jonas vedrà:", "Jonas e Elena vedranno:"],
    ["pt", "Jonas vai ver:", "Jonas e Elena vão ver:"],
    ["tr", "Jonas şunları görecek:", "Jonas ve Elena şunları görecekler:"],
    ["es", "Se compartirá con Jonas:", "Se compartirá con Jonas y Elena:"],
  ])("%s: the watcher sentence agrees with one watcher and with two", (code, one, two) => {
    const format = (names: string[]) =>
      new IntlMessageFormat(table(code).acceptWatchers, code).format({
        names: new Intl.ListFormat(code, { type: "conjunction" }).format(names),
        count: names.length,
      });
    expect(format(["Jonas"])).toBe(one);
    expect(format(["Jonas", "Elena"])).toBe(two);
  });
});

describe("loadMessages", () => {
  it("lays a translation over English and reuses the loaded table", async () => {
    expect(loadedMessages("de")).toBeUndefined();
    const german = await loadMessages("de");
    expect(german.pairSubmit).toBe("Verbinden");
    expect(loadedMessages("de")).toBe(german);
    expect(Object.keys(german)).toHaveLength(168);
    expect(await loadMessages("de")).toBe(german);
  });

  it("gives English for English and for a code without a table", async () => {
    expect(await loadMessages("en")).toBe(englishMessages);
    expect(await loadMessages("xx")).toBe(englishMessages);
  });
});
