// Where the captcha window goes: the placeholder's rectangle in whole CSS pixels.

/** The captcha window's placement, in CSS pixels of the panel's content. */
export interface Slot {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** The element's rectangle in page coordinates, rounded; height 0 becomes 1. */
export function captchaSlot(element: Element | null): Slot | null {
  if (element === null) return null;
  const rect = element.getBoundingClientRect();
  return {
    x: Math.round(rect.left + window.scrollX),
    y: Math.round(rect.top + window.scrollY),
    width: Math.round(rect.width),
    height: Math.round(rect.height) || 1,
  };
}

/**
 * Whether the captcha window may show over the slot: the challenge wants a click, the slot
 * lies whole inside the scrolling area vertically, and no dialog covers the page.
 */
export function slotVisible(interactive: boolean, slot: Slot | null, area: DOMRect | null, dialogOpen: boolean): boolean {
  return (
    interactive &&
    slot !== null &&
    area !== null &&
    slot.y >= area.top &&
    slot.y + slot.height <= area.bottom &&
    !dialogOpen
  );
}
