import { Check } from "lucide-react";
import { useTranslate } from "../i18n/LanguageProvider";

/** The texts of `keys` as a list, each led by a check mark. */
export function CheckList({ keys }: { keys: readonly string[] }) {
  const t = useTranslate();
  return (
    <ul className="flex flex-col gap-2">
      {keys.map((key) => (
        <li key={key} className="flex gap-2 text-sm text-ink-2">
          <Check size={16} className="mt-0.5 shrink-0 text-success" aria-hidden="true" />
          <span>{t(key)}</span>
        </li>
      ))}
    </ul>
  );
}
