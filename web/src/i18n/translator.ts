// The translator every screen uses: a message key and optional values in, the text of the
// current language out (English when the language lacks the key, the key when English
// lacks it too).

import type { ReactNode } from "react";

export type MessageValues = Record<string, string | number>;
export type RichTags = Record<string, (chunks: ReactNode) => ReactNode>;

export interface Translator {
  (key: string, values?: MessageValues): string;
  /** Like the call, with tags (such as b) rendered by the given functions. */
  rich(key: string, tags: RichTags): ReactNode;
  /** Whether the current table holds the key. */
  has(key: string): boolean;
}
