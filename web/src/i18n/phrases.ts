// Line breaks between phrases for Japanese. Browsers may break Japanese text between any
// two characters, so a word can be torn across lines ("リスニングレベ / ル", "お / 試し").
// The page sets Japanese text with `word-break: keep-all` (no break inside a run of letters)
// and its table marks where a line may break: a zero-width space between phrases. The build
// marks the table once (see vite.config.ts), so the page ships it marked and does no work for
// it at run time.
//
// Phrases come from BudouX's model of Japanese phrases (a word with its particles and
// endings, an honorific prefix with its word, a loanword whole). A break is kept only where
// the language's word segmentation also sees a word end, and never where it would leave a
// phrase of one letter, so a slip of the model cannot tear a word either. A blank inside a
// phrase (after a Latin word: "iPhone の") does not break it either.

import { loadDefaultJapaneseParser } from "budoux";

/** The invisible break opportunity put between phrases. */
export const PHRASE_BREAK = "\u200b";

const NO_BREAK_SPACE = "\u00a0";

/** Languages whose tables get phrase breaks. */
const PHRASED = new Set(["ja"]);

// The parts of a message that are not text: placeholders ("{time}") and tags ("<b>", "</b>").
const MESSAGE_SYNTAX = /(\{[^{}]*\}|<\/?[a-zA-Z]+>)/;

const LETTER = /[\p{L}\p{N}]/gu;

const letters = (text: string) => text.match(LETTER)?.length ?? 0;

let parser: ReturnType<typeof loadDefaultJapaneseParser> | null = null;

/**
 * Where `text` breaks into phrases: the offset of each phrase after the first, and the offset
 * of each blank inside a phrase (between a Latin word and the particle after it: "iPhone の").
 */
function phraseBreaks(text: string, language: string): { starts: number[]; inner: number[] } {
  parser ??= loadDefaultJapaneseParser();
  const wordEnds = new Set<number>();
  for (const { index } of new Intl.Segmenter(language, { granularity: "word" }).segment(text)) wordEnds.add(index);
  const starts: number[] = [];
  const inner: number[] = [];
  let phrase = "";
  let at = 0;
  for (const chunk of parser.parse(text)) {
    for (const blank of chunk.trim().matchAll(/\s/g)) inner.push(at + chunk.search(/\S/) + blank.index);
    const breaks =
      phrase !== "" &&
      wordEnds.has(at) &&
      !/\s$/.test(phrase) &&
      !/^\s/.test(chunk) &&
      letters(phrase) > 1 &&
      letters(chunk) > 1;
    if (breaks) {
      starts.push(at);
      phrase = "";
    }
    phrase += chunk;
    at += chunk.length;
  }
  return { starts, inner };
}

/**
 * A message with a phrase break before each phrase of its text after the first, and nowhere
 * else: a blank inside a phrase becomes a no-break space. The phrases are found in the
 * message's text as a whole, so a tag or a placeholder between two words does not hide the
 * break between them; the placeholders and tags themselves are left as they are.
 */
export function markPhrases(message: string, language: string): string {
  const parts = message.replaceAll(PHRASE_BREAK, "").split(MESSAGE_SYNTAX);
  const text = parts.filter((_, index) => index % 2 === 0).join("");
  const breaks = phraseBreaks(text, language);
  const starts = new Set(breaks.starts);
  const inner = new Set(breaks.inner);
  // A break where a placeholder or a tag stands goes before it: it opens the new phrase.
  const mark = (at: number) => (starts.delete(at) ? PHRASE_BREAK : "");
  let out = "";
  let at = 0;
  parts.forEach((part, index) => {
    if (index % 2 === 1) {
      out += mark(at) + part;
      return;
    }
    for (const character of part) {
      out += mark(at) + (inner.has(at) ? NO_BREAK_SPACE : character);
      at += character.length;
    }
  });
  return out;
}

/**
 * A message table with phrase breaks in the text of every message, for the languages that
 * need them. Other tables come back unchanged.
 */
export function withPhraseBreaks(messages: Record<string, string>, language: string): Record<string, string> {
  if (!PHRASED.has(language)) return messages;
  const marked: Record<string, string> = {};
  for (const [key, message] of Object.entries(messages)) marked[key] = markPhrases(message, language);
  return marked;
}
