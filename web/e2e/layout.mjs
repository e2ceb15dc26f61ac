// Geometry checks of whatever the panel shows at the moment, run inside the page:
//   - no two controls overlap (within the topmost layer: an open dialog or list, else the page);
//   - nothing sticks out of the box it sits in: every element and every run of text stays
//     inside its nearest surface (an element that paints a background or a border: cards,
//     notices, buttons, fields, dialogs, lists) and the text inside its own element;
//   - nothing reaches past the panel, and nothing scrolls sideways.
// Content clipped on purpose (an ellipsis, a visually hidden element) is skipped; the clipping
// element itself is checked instead.

/** The faults of the current view, as readable lines; empty when the layout is sound. */
export function layoutFaults(page) {
  return page.evaluate(inspectLayout);
}

// Runs in the page: must not use anything from this module's scope.
function inspectLayout() {
  const SLACK = 0.5;
  const faults = [];
  const width = document.documentElement.clientWidth;
  const height = document.documentElement.clientHeight;
  const style = (element) => getComputedStyle(element);

  const describe = (node) => {
    const element = node.nodeType === Node.TEXT_NODE ? node.parentElement : node;
    const text = (node.textContent ?? "").trim().replace(/\s+/g, " ").slice(0, 40);
    const role = element.getAttribute("role");
    const marks = [...element.attributes].filter((a) => a.name.startsWith("data-") && a.name !== "data-state").map((a) => a.name);
    const what = node.nodeType === Node.TEXT_NODE ? "text" : `<${element.localName}${role ? ` role=${role}` : ""}${marks.length ? ` ${marks.join(" ")}` : ""}>`;
    return text ? `${what} "${text}"` : what;
  };
  const box = (rect) => `${Math.round(rect.left)}..${Math.round(rect.right)} × ${Math.round(rect.top)}..${Math.round(rect.bottom)}`;

  const hidden = (element) => {
    const s = style(element);
    return s.display === "none" || s.visibility === "hidden" || s.clipPath !== "none" || (s.clip !== "auto" && s.clip !== "");
  };
  const clips = (element) => {
    const s = style(element);
    return s.overflowX !== "visible" || s.overflowY !== "visible";
  };
  const scrolls = (element) => {
    const s = style(element);
    return ["auto", "scroll"].includes(s.overflowX) || ["auto", "scroll"].includes(s.overflowY) || element.hasAttribute("data-radix-scroll-area-viewport");
  };
  const paints = (element) => {
    const s = style(element);
    const colour = s.backgroundColor;
    const transparent = colour === "transparent" || /rgba\(.*,\s*0\)$/.test(colour) || /\/\s*0\)$/.test(colour);
    const border = ["Top", "Right", "Bottom", "Left"].some((side) => parseFloat(s[`border${side}Width`]) > 0);
    return !transparent || border || s.backgroundImage !== "none";
  };
  // A frame holds what lies inside it: surfaces, scrolling areas, dialogs and lists.
  const isFrame = (element) =>
    element !== document.documentElement &&
    element !== document.body &&
    (paints(element) || scrolls(element) || ["dialog", "listbox", "alert", "status"].includes(element.getAttribute("role")));

  // Everything that is laid out and not hidden on purpose.
  const shown = [];
  const walk = (element) => {
    if (hidden(element)) return;
    shown.push(element);
    for (const child of element.children) walk(child);
  };
  walk(document.body);
  const texts = [];
  for (const element of shown) {
    for (const child of element.childNodes) {
      if (child.nodeType === Node.TEXT_NODE && child.textContent.trim() !== "") texts.push(child);
    }
  }

  // The nearest frame from `start` upwards, or null for the window; "clipped" when an element
  // on the way clips its content on purpose.
  const frameFrom = (start) => {
    for (let up = start; up && up !== document.body; up = up.parentElement) {
      if (isFrame(up)) return up;
      if (clips(up)) return "clipped";
    }
    return null;
  };
  const rectOf = (node) => {
    if (node.nodeType !== Node.TEXT_NODE) return node.getBoundingClientRect();
    const range = document.createRange();
    range.selectNodeContents(node);
    return range.getBoundingClientRect();
  };
  const inside = (inner, outer, vertical) =>
    inner.left >= outer.left - SLACK &&
    inner.right <= outer.right + SLACK &&
    (!vertical || (inner.top >= outer.top - SLACK && inner.bottom <= outer.bottom + SLACK));

  // The area a frame's content must stay in: inside its border and padding, except that a
  // scrolling area's content may run past it downwards and upwards.
  const contentBox = (frame) => {
    const rect = frame.getBoundingClientRect();
    const s = style(frame);
    const side = (name) => parseFloat(s[`border${name}Width`]) + parseFloat(s[`padding${name}`]);
    return { left: rect.left + side("Left"), right: rect.right - side("Right"), top: rect.top + side("Top"), bottom: rect.bottom - side("Bottom") };
  };

  // With a dialog or a list open, only that layer is looked at: the page below it is as it
  // was before it opened.
  const layers = [...document.querySelectorAll('[role="listbox"], [role="dialog"]')].filter((layer) => shown.includes(layer));
  const top = layers.at(-1) ?? document.body;
  const inTop = (node) => top.contains(node);

  const window_ = { left: 0, right: width, top: 0, bottom: height };
  const reported = new Map(); // element → the frame it was reported against
  const alreadyOut = (start, frame) => {
    for (let up = start; up && up !== frame; up = up.parentElement) {
      if (reported.get(up) === frame) return true;
    }
    return false;
  };
  for (const node of [...shown, ...texts]) {
    if (!inTop(node)) continue;
    const rect = rectOf(node);
    if (rect.width === 0 && rect.height === 0) continue;
    const isText = node.nodeType === Node.TEXT_NODE;
    const element = isText ? node.parentElement : node;
    const start = isText ? element : node.parentElement;
    const frame = frameFrom(start);
    if (frame === "clipped") continue;
    if (frame === null) {
      if (!inside(rect, window_, true)) faults.push(`${describe(node)} at ${box(rect)} reaches past the panel`);
    } else if (!alreadyOut(start, frame)) {
      const area = contentBox(frame);
      const outer = frame.getBoundingClientRect();
      // Text is held to the frame's content box sideways and to its outline up and down, as
      // its glyph box may be taller than its line.
      const fits = isText
        ? inside(rect, { left: area.left, right: area.right, top: outer.top, bottom: outer.bottom }, !scrolls(frame))
        : inside(rect, area, !scrolls(frame));
      if (!fits) {
        faults.push(`${describe(node)} at ${box(rect)} sticks out of ${describe(frame)} (content ${box(area)})`);
        if (!isText) reported.set(node, frame);
      }
    }
    if (isText && !clips(element)) {
      const own = element.getBoundingClientRect();
      if (!inside(rect, own, false)) faults.push(`${describe(node)} at ${box(rect)} overflows its ${describe(element)} at ${box(own)}`);
    }
  }

  // Sideways scrolling: the document and every scrolling area.
  const root = document.scrollingElement ?? document.documentElement;
  if (root.scrollWidth > root.clientWidth) faults.push(`the document is ${root.scrollWidth} px wide in a ${root.clientWidth} px panel`);
  for (const element of shown) {
    if (inTop(element) && scrolls(element) && element.scrollWidth > element.clientWidth) {
      faults.push(`${describe(element)} scrolls sideways: ${element.scrollWidth} px in ${element.clientWidth} px`);
    }
  }

  // Controls of the topmost layer must not overlap one another.
  const CONTROLS =
    'button, a[href], input, select, textarea, iframe, [role="button"], [role="link"], [role="switch"], [role="radio"], [role="checkbox"], [role="combobox"], [role="option"], [role="slider"], [role="tab"]';
  const controls = [...top.querySelectorAll(CONTROLS)].filter((control) => {
    if (!shown.includes(control) || control.closest('[aria-hidden="true"]')) return false;
    const rect = control.getBoundingClientRect();
    return rect.width > 1 && rect.height > 1;
  });
  for (let i = 0; i < controls.length; i += 1) {
    for (let j = i + 1; j < controls.length; j += 1) {
      const [a, b] = [controls[i], controls[j]];
      if (a.contains(b) || b.contains(a)) continue;
      const [p, q] = [a.getBoundingClientRect(), b.getBoundingClientRect()];
      const across = Math.min(p.right, q.right) - Math.max(p.left, q.left);
      const down = Math.min(p.bottom, q.bottom) - Math.max(p.top, q.top);
      if (across > SLACK && down > SLACK) {
        faults.push(`${describe(a)} at ${box(p)} overlaps ${describe(b)} at ${box(q)} by ${across.toFixed(1)} px`);
      }
    }
  }
  return faults;
}
