/** The class names that are neither empty nor false, joined by single blanks. */
export function joinClasses(...names: Array<string | false | null | undefined>): string {
  return names.filter(Boolean).join(" ");
}
