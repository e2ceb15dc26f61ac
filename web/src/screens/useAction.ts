import { useCallback, useState } from "react";
import { errorMessage } from "../errors";
import { useTranslate } from "../i18n/LanguageProvider";

/**
 * Runs a screen's account or update actions one at a time: `busy` while one runs, and the
 * translated message of the last failure in `error` (cleared when the next one starts).
 */
export function useAction() {
  const t = useTranslate();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const run = useCallback(
    async (command: () => Promise<unknown>) => {
      setBusy(true);
      setError(null);
      try {
        await command();
      } catch (failure) {
        setError(errorMessage(t, failure));
      } finally {
        setBusy(false);
      }
    },
    [t],
  );
  return { busy, error, setError, run };
}
