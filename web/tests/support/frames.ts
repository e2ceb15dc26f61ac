// Animation frames run by hand.

export function manualFrames() {
  let queue = new Map<number, FrameRequestCallback>();
  let next = 1;
  window.requestAnimationFrame = (callback) => {
    queue.set(next, callback);
    return next++;
  };
  window.cancelAnimationFrame = (id) => {
    queue.delete(id);
  };
  return {
    run() {
      const due = queue;
      queue = new Map();
      for (const callback of due.values()) callback(performance.now());
    },
    pending: () => queue.size,
  };
}
