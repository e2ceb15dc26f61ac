// The pairing code as the user types or pastes it.

/** The characters a pairing code is made of: digits 2–9 and capitals without I, L, O, U. */
export const PAIRING_ALPHABET = "23456789ABCDEFGHJKMNPQRSTVWXYZ";

/** Characters in a code, and in a complete code with its dash. */
export const CODE_LENGTH = 8;
export const FORMATTED_CODE_LENGTH = 9;

const LINK_CODE = /code=([0-9a-zA-Z-]+)/i;

/**
 * The field's text in its displayed form: the code taken out of a pasted link, upper-cased,
 * only alphabet characters (nothing is mapped to a look-alike), at most eight, with a dash
 * after the fourth once a fifth follows.
 */
export function formatPairingCode(raw: string): string {
  const linked = LINK_CODE.exec(raw);
  const kept = [...(linked ? linked[1] : raw).toUpperCase()]
    .filter((character) => PAIRING_ALPHABET.includes(character))
    .slice(0, CODE_LENGTH)
    .join("");
  return kept.length > 4 ? `${kept.slice(0, 4)}-${kept.slice(4)}` : kept;
}
