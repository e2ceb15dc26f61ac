// Geometry checks of whatever the panel shows at the moment, run inside the page:
//   - no two controls overlap (within the topmost layer: an open dialog or list, else the page);
//   - nothing sticks out of the box it sits in: every element and every run of text stays
//     inside its nearest surface (an element that paints a background or a border: cards,
//     notices, buttons, fields, dialogs, lists) and the text inside its own element;
//   - nothing reaches past the panel, and nothing scrolls sideways;
//   - no line breaks inside a word (words as the language's word segmentation finds them, so
//     Japanese too, where a run of katakana is one word and the honorific お or ご belongs to
//     the word after it), and no text (a title, a paragraph, a notice, a list item) leaves a
//     short word alone on its last line when the line before could have given it company;
//   - the values of tiles side by side sit on one line;
//   - a scrolling area with more content below says so while it is at the top;
//   - with `opening` (a screen just shown): no scrolling area is scrolled.
// Content clipped on purpose (an ellipsis, a visually hidden element) is skipped; the clipping
// element itself is checked instead.
//
// And of the control that has the keyboard focus (`focusFaults`, after each Tab): that there
// is one (a Tab stop where nothing is focused is a dead end for the keyboard), and that it is
// wholly in view and not under the "more below" fade.

/** The faults of the current view, as readable lines; empty when the layout is sound. */
export function layoutFaults(panel, { opening = false } = {}) {
  return panel.evaluate(inspectLayout, { opening, check: "view" });
}

/**
 * The faults of the keyboard focus after a Tab that came from `from` (a description of the
 * control focused before, or null), with a description of the control focused now and a number
 * that stays its own while the page lives (both null when nothing is focused).
 */
export function focusFaults(panel, from) {
  return panel.evaluate(inspectLayout, { check: "focus", from });
}

// Runs in the page: must not use anything from this module's scope.
function inspectLayout({ opening, check, from }) {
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

  if (check === "focus") {
    const active = document.activeElement;
    const focused = active && active !== document.body && active !== document.documentElement ? active : null;
    if (focused === null) return { faults: [`a Tab after ${from ?? "the start"} focuses nothing`], focused: null, id: null };
    // Each control keeps one number for the page's life, so a walk knows when it is back round.
    const ids = (window.__focusIds ??= new WeakMap());
    if (!ids.has(focused)) ids.set(focused, (window.__focusCount = (window.__focusCount ?? 0) + 1));
    const rect = focused.getBoundingClientRect();
    const area = focused.closest("[data-scroll-area]");
    if (area) {
      const seen = area.getBoundingClientRect();
      if (rect.top < seen.top - SLACK || rect.bottom > seen.bottom + SLACK) {
        faults.push(`Tab to ${describe(focused)} leaves it at ${box(rect)}, out of the scrolling area's view at ${box(seen)}`);
      }
      const fade = area.querySelector("[data-more-below]");
      if (fade && parseFloat(getComputedStyle(fade).opacity) > 0) {
        const under = rect.bottom - fade.getBoundingClientRect().top;
        if (under > SLACK && rect.top < seen.bottom) {
          // Where the area stood and what the fade showed, to tell a focus scroll that stopped
          // short from a fade that missed the end of the scroll.
          const viewport = area.querySelector("[data-radix-scroll-area-viewport]");
          const at = viewport ? ` (scrolled ${viewport.scrollTop} of ${viewport.scrollHeight - viewport.clientHeight} px, fade opacity ${getComputedStyle(fade).opacity})` : "";
          faults.push(`Tab to ${describe(focused)} leaves its lower ${Math.round(under)} px under the "more below" fade${at}`);
        }
      }
    }
    return { faults, focused: describe(focused), id: ids.get(focused) };
  }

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
  // A control counts as far as it can be seen: the part its clipping ancestors (a scrolling
  // area) leave of it.
  const seenRect = (control) => {
    const rect = control.getBoundingClientRect();
    let { left, right, top: upper, bottom } = rect;
    for (let up = control.parentElement; up && up !== document.body; up = up.parentElement) {
      if (!clips(up)) continue;
      const outer = up.getBoundingClientRect();
      left = Math.max(left, outer.left);
      right = Math.min(right, outer.right);
      upper = Math.max(upper, outer.top);
      bottom = Math.min(bottom, outer.bottom);
    }
    return { left, right, top: upper, bottom, width: right - left, height: bottom - upper };
  };
  const controls = [...top.querySelectorAll(CONTROLS)].filter((control) => {
    if (!shown.includes(control) || control.closest('[aria-hidden="true"]')) return false;
    const rect = seenRect(control);
    return rect.width > 1 && rect.height > 1;
  });
  for (let i = 0; i < controls.length; i += 1) {
    for (let j = i + 1; j < controls.length; j += 1) {
      const [a, b] = [controls[i], controls[j]];
      if (a.contains(b) || b.contains(a)) continue;
      const [p, q] = [seenRect(a), seenRect(b)];
      const across = Math.min(p.right, q.right) - Math.max(p.left, q.left);
      const down = Math.min(p.bottom, q.bottom) - Math.max(p.top, q.top);
      if (across > SLACK && down > SLACK) {
        faults.push(`${describe(a)} at ${box(p)} overlaps ${describe(b)} at ${box(q)} by ${across.toFixed(1)} px`);
      }
    }
  }

  // Line breaks. A line of a text node is told by the top of its characters' boxes.
  const language = document.documentElement.lang || "en";
  const segmenter = new Intl.Segmenter(language, { granularity: "word" });
  const charTop = (node, at) => {
    const range = document.createRange();
    range.setStart(node, at);
    range.setEnd(node, at + 1);
    const rect = [...range.getClientRects()].find((r) => r.width > 0 || r.height > 0);
    return rect ? rect.top : null;
  };
  const oneLine = (element) => style(element).whiteSpace === "nowrap" || style(element).textOverflow === "ellipsis";
  // The words of a text: as the segmenter finds them, and in Japanese also each run of
  // katakana (a loanword the segmenter may cut in two, as "ビル" + "ド") and each honorific
  // prefix with the word it honours ("お" + "試し"). The phrase breaks are left out first.
  const japanese = /^ja/i.test(language);
  const wordsOf = (text) => {
    const words = [...segmenter.segment(text)].filter((word) => word.isWordLike).map(({ segment, index }) => ({ text: segment, index }));
    if (japanese) {
      for (const match of text.matchAll(/[\p{Script=Katakana}\u30fc](?:\u200b?[\p{Script=Katakana}\u30fc])*/gu)) words.push({ text: match[0], index: match.index });
      for (const match of text.matchAll(/[おご]\u200b?[\p{Script=Han}\p{Script=Katakana}]+/gu)) words.push({ text: match[0], index: match.index });
    }
    return words;
  };
  for (const node of texts) {
    const element = node.parentElement;
    if (!inTop(node) || oneLine(element) || frameFrom(element) === "clipped") continue;
    for (const word of wordsOf(node.data)) {
      const letters = word.text.replace(/\u200b/g, "");
      if (letters.length < 2) continue;
      const first = charTop(node, word.index);
      const last = charTop(node, word.index + word.text.length - 1);
      if (first !== null && last !== null && Math.abs(first - last) > 2) {
        faults.push(`${describe(node)} breaks inside the word "${letters}"`);
      }
    }
  }

  // A short word alone on the last line of a text (less than a third of the line), where the
  // last word of the line before would have fitted beside it and left company behind. A text
  // is what one box lays out in lines: the words of the text nodes whose nearest ancestor that
  // is not plain inline is that box (a paragraph with its bold words, a title, a notice's
  // text, a list item), with a box laid out as one piece inside the line (a link button in a
  // sentence) as one more word; unless it keeps its text on one line.
  const spaced = !/^(ja|zh|ko)/i.test(language);
  const boxOf = (node) => {
    for (let up = node.parentElement; up; up = up.parentElement) {
      if (!["inline", "contents"].includes(style(up).display)) return up;
    }
    return document.body;
  };
  const textBoxes = new Set(spaced ? texts.filter(inTop).map(boxOf) : []);
  for (const block of textBoxes) {
    if (oneLine(block) || frameFrom(block) === "clipped") continue;
    const words = [];
    const walker = document.createTreeWalker(block, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT, {
      acceptNode: (node) => {
        if (node.nodeType === Node.TEXT_NODE) return boxOf(node) === block ? NodeFilter.FILTER_ACCEPT : NodeFilter.FILTER_REJECT;
        if (hidden(node)) return NodeFilter.FILTER_REJECT;
        const display = style(node).display;
        if (display === "inline" || display === "contents") return NodeFilter.FILTER_SKIP;
        return display.startsWith("inline") ? NodeFilter.FILTER_ACCEPT : NodeFilter.FILTER_REJECT;
      },
    });
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (node.nodeType !== Node.TEXT_NODE) {
        const rect = node.getBoundingClientRect();
        if (rect.width > 0) words.push({ text: describe(node), top: rect.top, bottom: rect.bottom, width: rect.width });
        continue;
      }
      for (const match of node.data.matchAll(/\S+/g)) {        const range = document.createRange();
        range.setStart(node, match.index);
        range.setEnd(node, match.index + match[0].length);
        const rect = range.getClientRects()[0];
        if (rect) words.push({ text: match[0], top: rect.top, bottom: rect.bottom, width: rect.width });
      }
    }
    // A word is on the line of the line's first word when its middle is within that word's height.
    const lines = [];
    for (const word of words) {
      const line = lines.at(-1);
      const middle = (word.top + word.bottom) / 2;
      if (line && middle >= line[0].top && middle <= line[0].bottom) line.push(word);
      else lines.push([word]);
    }
    // Only a line before with three words or more can give one away and keep company itself,
    // and a word is alone when it leaves most of its line empty (a long word ends a text well).
    if (lines.length < 2 || lines.at(-1).length !== 1 || lines.at(-2).length < 3) continue;
    const alone = lines.at(-1)[0];
    const before = lines.at(-2).at(-1);
    const space = parseFloat(style(block).fontSize) * 0.3;
    const area = contentBox(block);
    const room = area.right - area.left;
    if (alone.width <= room / 3 && alone.width + space + before.width <= room) {
      faults.push(`${describe(block)} leaves "${alone.text}" alone on its last line`);
    }
  }

  // Tiles side by side: their values on one line.
  const tiles = [...top.querySelectorAll("[data-tile]")].filter((tile) => shown.includes(tile));
  for (let i = 1; i < tiles.length; i += 1) {
    const [a, b] = [tiles[i - 1], tiles[i]].map((tile) => tile.querySelector("[data-tile-value]"));
    if (!a || !b || tiles[i - 1].parentElement !== tiles[i].parentElement) continue;
    const [p, q] = [a.getBoundingClientRect(), b.getBoundingClientRect()];
    if (Math.abs(p.top - q.top) > SLACK && Math.abs(p.top - q.top) < Math.max(p.height, q.height) * 2) {
      faults.push(`${describe(b)} sits ${Math.round(q.top - p.top)} px below ${describe(a)} beside it`);
    }
  }

  // Scrolling areas: at the top on a new screen, and saying when more lies below.
  for (const element of shown) {
    if (!inTop(element) || !scrolls(element) || element.scrollHeight <= element.clientHeight + 1) continue;
    if (opening && element.scrollTop > 0) faults.push(`${describe(element)} opens scrolled ${Math.round(element.scrollTop)} px down`);
    const hint = element.closest("[data-scroll-area]")?.querySelector("[data-more-below]");
    if (element.scrollTop === 0 && (!hint || !shown.includes(hint) || parseFloat(style(hint).opacity) === 0)) {
      faults.push(`${describe(element)} has ${element.scrollHeight - element.clientHeight} px more below and nothing says so`);
    }
  }
  return faults;
}
