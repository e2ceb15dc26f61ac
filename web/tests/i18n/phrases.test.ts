import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import built from "../../messages/ja.json";
import { markPhrases, PHRASE_BREAK, withPhraseBreaks } from "../../src/i18n/phrases";

const shown = (text: string) => text.split(PHRASE_BREAK).join("|").replaceAll("\u00a0", "_");

describe("markPhrases", () => {
  it.each([
    // Particles and endings stay with their word; a katakana compound stays whole.
    ["保護者があなたのリスニングレベルを見られます", "保護者が|あなたの|リスニングレベルを|見られます"],
    // An honorific prefix belongs to the word after it.
    ["もう一度お試しください。", "もう一度|お試しください。"],
    // A loanword the segmenter cuts in two ("ビル" + "ド") is one word.
    ["ビルド", "ビルド"],
    // A break after "、" and "。" (WebKit keeps everything together otherwise).
    ["メニュー、ラベル、日付にこの言語を使います。", "メニュー、|ラベル、|日付に|この|言語を|使います。"],
    // A blank inside a phrase does not break it (no "の" at the start of a line); one between
    // phrases stays a break.
    ["iPhone の設定で", "iPhone_の|設定で"],
    ["8文字のコードと QR コードが表示されます。", "8文字の|コードと QR_コードが|表示されます。"],
    // A tag between two phrases does not hide the break; the tags stay as they are.
    ["<b>メンバーを追加</b>をタップすると", "<b>メンバーを|追加</b>を|タップすると"],
  ])("%s", (text, phrases) => {
    expect(shown(markPhrases(text, "ja"))).toBe(phrases);
  });
});

describe("withPhraseBreaks", () => {
  it("marks every message of a Japanese table, a placeholder opening its phrase", () => {
    const table = withPhraseBreaks({ timeOver: "制限を{time}超過", retry: "もう一度お試しください。" }, "ja");
    expect(shown(table.timeOver)).toBe("制限を|{time}超過");
    expect(shown(table.retry)).toBe("もう一度|お試しください。");
  });

  it("leaves other languages' tables alone", () => {
    const table = { title: "Deine Eltern sehen deinen Hörpegel" };
    expect(withPhraseBreaks(table, "de")).toBe(table);
  });
});

// Words the segmenter cuts apart that Japanese writes and reads as one: compounds of the
// tables with a prefix (再, 数, 各), a suffix (中, 後, 値, 的, 済み) or a second verb.
const COMPOUNDS = [
  "お試し", "お問い合わせ", "しくみ", "ごほうび", "前かがみ", "見守ります", "取り消", "置き忘れ",
  "使い切り", "使い続け", "上がり続け", "読み取", "しきい値", "推定値", "医学的", "確認中",
  "待機中", "再生中", "再調整", "再接続", "再起動後", "再試行", "接続済み", "数週間", "各コード",
];

/** Where `text` (phrase breaks taken out) may not break: the inner positions of its words. */
function innerPositions(text: string): Set<number> {
  const inner = new Set<number>();
  const within = (start: number, length: number) => {
    for (let at = start + 1; at < start + length; at += 1) inner.add(at);
  };
  for (const { segment, index, isWordLike } of new Intl.Segmenter("ja", { granularity: "word" }).segment(text)) {
    if (isWordLike) within(index, segment.length);
  }
  for (const match of text.matchAll(/[\p{Script=Katakana}\u30fc]+/gu)) within(match.index, match[0].length);
  for (const match of text.matchAll(/[おご](?=[\p{Script=Han}\p{Script=Katakana}])/gu)) within(match.index, 2);
  for (const word of COMPOUNDS) {
    for (let at = text.indexOf(word); at !== -1; at = text.indexOf(word, at + 1)) within(at, word.length);
  }
  return inner;
}

describe("the Japanese table", () => {
  const japanese: Record<string, string> = JSON.parse(readFileSync(join(__dirname, "..", "..", "messages", "ja.json"), "utf8"));
  const marked = withPhraseBreaks(japanese, "ja");

  it("is marked as the page gets it", () => {
    expect(built).toEqual(marked);
  });

  it.each(Object.keys(japanese))("%s breaks between words only, into phrases of more than one letter", (key) => {
    const parts = marked[key].split(PHRASE_BREAK);
    const text = parts.join("");
    const inner = innerPositions(text);
    let at = 0;
    for (const part of parts.slice(0, -1)) {
      at += part.length;
      expect(inner.has(at), `${shown(marked[key])}: a break inside a word at ${at}`).toBe(false);
    }
    for (const part of parts) {
      expect(part.replace(/[^\p{L}\p{N}]/gu, "").length, `${shown(marked[key])}: "${part}" alone`).toBeGreaterThan(1);
    }
  });
});
