// What tells the page that its layout may have changed, which jsdom does not have: size
// observers (told by hand) and the document's font set (its "loadingdone" event sent by hand).

export function manualLayoutEvents() {
  const observers = new Set<{ callback: ResizeObserverCallback; boxes: Set<Element> }>();
  class FakeResizeObserver {
    private readonly entry: { callback: ResizeObserverCallback; boxes: Set<Element> };
    constructor(callback: ResizeObserverCallback) {
      this.entry = { callback, boxes: new Set() };
      observers.add(this.entry);
    }
    observe(box: Element) {
      this.entry.boxes.add(box);
    }
    unobserve(box: Element) {
      this.entry.boxes.delete(box);
    }
    disconnect() {
      observers.delete(this.entry);
    }
  }
  window.ResizeObserver = FakeResizeObserver as unknown as typeof ResizeObserver;
  const fonts = new EventTarget();
  Object.defineProperty(document, "fonts", { configurable: true, value: fonts });
  return {
    /** Tells every observer of `box` that its size changed. */
    resize(box: Element) {
      for (const { callback, boxes } of [...observers]) {
        if (boxes.has(box)) callback([], {} as ResizeObserver);
      }
    },
    fontsLoaded() {
      fonts.dispatchEvent(new Event("loadingdone"));
    },
    /** How many observers are still connected. */
    observing: () => observers.size,
  };
}
