import { describe, expect, it } from "vitest";
import { markPhrases, PHRASE_BREAK, withPhraseBreaks } from "../../src/i18n/phrases";

const shown = (text: string) => text.split(PHRASE_BREAK).join("|");

describe("markPhrases", () => {
  it.each([
    // A katakana compound breaks between its words, never inside one.
    ["保護者があなたのリスニングレベルを見られます", "保護者があなたの|リスニング|レベルを|見られます"],
    // Particles and endings in hiragana stay with the word before them.
    ["共有する前にあなたの承認が必要です", "共有する|前にあなたの|承認が|必要です"],
    // After "、" and "。" a new phrase may start (WebKit keeps everything together otherwise).
    ["メニュー、ラベル、日付にこの言語を使います。", "メニュー、|ラベル、|日付にこの|言語を|使います。"],
    // Latin words keep their own spaces; nothing is put inside them.
    ["iPhone の設定で", "iPhone の|設定で"],
  ])("%s", (text, phrases) => {
    expect(shown(markPhrases(text, "ja"))).toBe(phrases);
  });
});

describe("withPhraseBreaks", () => {
  it("marks the text of Japanese messages and leaves placeholders and tags as they are", () => {
    const table = withPhraseBreaks({ timeOver: "制限を{time}超過", lead: "<b>メンバーを追加</b>をタップ" }, "ja");
    expect(shown(table.timeOver)).toBe("制限を{time}超過");
    expect(shown(table.lead)).toBe("<b>メンバーを|追加</b>を|タップ");
  });

  it("leaves other languages' tables alone", () => {
    const table = { title: "Deine Eltern sehen deinen Hörpegel" };
    expect(withPhraseBreaks(table, "de")).toBe(table);
  });
});
