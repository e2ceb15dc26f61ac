// Line breaks between phrases for Japanese. Browsers may break Japanese text between any
// two characters, so a word can be torn across lines ("リスニングレベ / ル"). The page
// sets Japanese text with `word-break: keep-all` (no break inside a run of letters) and
// marks where a line may break: a zero-width space before each word that starts a new
// phrase, as the language's word segmentation finds them. Particles and word endings in
// hiragana stay with the word before them; punctuation keeps its own break rules.

/** The invisible break opportunity put between phrases. */
export const PHRASE_BREAK = "\u200b";

/** Languages whose tables get phrase breaks. */
const PHRASED = new Set(["ja"]);

// A phrase starts with a word in kanji or katakana after Japanese text; a word in hiragana
// (a particle, an ending) belongs to the phrase before it. After punctuation that closes or
// ends something ("、", "。", "）") any word starts a phrase: with `keep-all`, WebKit breaks
// there only at a mark.
const PHRASE_START = /^[\p{Script=Han}\p{Script=Katakana}]/u;
const JAPANESE_END = /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\u30fc]$/u;
const WORD_START = /^[\p{L}\p{N}]/u;
const PUNCTUATION_END = /[\p{Pe}\p{Pf}\p{Po}]$/u;

// The parts of a message that are not text: placeholders ("{time}") and tags ("<b>", "</b>").
const MESSAGE_SYNTAX = /(\{[^{}]*\}|<\/?[a-zA-Z]+>)/;

/** `text` with a phrase break before each phrase after the first. */
export function markPhrases(text: string, language: string): string {
  const segmenter = new Intl.Segmenter(language, { granularity: "word" });
  let out = "";
  for (const { segment } of segmenter.segment(text)) {
    const starts =
      (JAPANESE_END.test(out) && PHRASE_START.test(segment)) || (PUNCTUATION_END.test(out) && WORD_START.test(segment));
    if (starts) out += PHRASE_BREAK;
    out += segment;
  }
  return out;
}

/**
 * A message table with phrase breaks in the text of every message, for the languages that
 * need them; placeholders and tags are left as they are. Other tables come back unchanged.
 */
export function withPhraseBreaks(messages: Record<string, string>, language: string): Record<string, string> {
  if (!PHRASED.has(language)) return messages;
  const marked: Record<string, string> = {};
  for (const [key, message] of Object.entries(messages)) {
    marked[key] = message
      .split(MESSAGE_SYNTAX)
      .map((part, index) => (index % 2 === 1 ? part : markPhrases(part, language)))
      .join("");
  }
  return marked;
}
