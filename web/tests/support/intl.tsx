import { render } from "@testing-library/react";
import type { ReactElement } from "react";
import { LanguageProvider } from "../../src/i18n/LanguageProvider";

/** Renders `ui` with the page's translator in English. */
export function renderInEnglish(ui: ReactElement) {
  return render(<LanguageProvider>{ui}</LanguageProvider>);
}
