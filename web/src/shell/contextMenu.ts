// The web view's own context menu opens only in text fields and on elements of class
// "selectable"; everywhere else the page is an application, not a document.

const MENU_ALLOWED = "input, textarea, [contenteditable], .selectable";

/** Whether a context-menu event on `target` keeps the web view's menu. */
export function keepsContextMenu(target: EventTarget | null): boolean {
  return target instanceof Element && target.closest(MENU_ALLOWED) !== null;
}

export function installContextMenuRule(target: Window = window): void {
  target.addEventListener("contextmenu", (event) => {
    if (!keepsContextMenu(event.target)) event.preventDefault();
  });
}
