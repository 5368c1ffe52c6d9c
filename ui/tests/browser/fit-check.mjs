// Looks for what a window's size, its language or a long name can break in the page as drawn:
// text or pictures cut by a box that hides its overflow (an ellipsis counts as a cut unless the
// element carries the whole text in a tooltip, `title`), scroll boxes squeezed too small to use,
// controls outside the window, cut by their box or covered by something else, and units (elements
// marked `data-unit`) broken over two lines.

/**
 * Runs in the page. `scope`: a selector of the part whose controls must be usable (default: the
 * open modal dialog, else the whole page). Answers a list of problems as plain texts.
 */
export function fitProblems(scope) {
  const problems = [];
  const TOL = 1.5;
  const viewport = { left: 0, top: 0, right: window.innerWidth, bottom: window.innerHeight };

  const visible = (el) =>
    el.checkVisibility({ opacityProperty: true, visibilityProperty: true, contentVisibilityAuto: true });
  const label = (el) => {
    const parts = [];
    for (let e = el; e && e !== document.body && parts.length < 3; e = e.parentElement) {
      let part = e.tagName.toLowerCase();
      const id = e.getAttribute('data-testid');
      if (id) part += `[${id}]`;
      else if (typeof e.className === 'string' && e.className.trim()) {
        part += '.' + e.className.trim().split(/\s+/).slice(0, 2).join('.');
      }
      parts.unshift(part);
    }
    return parts.join(' > ');
  };
  const short = (text) => {
    const t = text.replace(/\s+/g, ' ').trim();
    return t.length > 48 ? t.slice(0, 45) + '...' : t;
  };
  // The inner (padding) box of an element in window coordinates.
  const innerBox = (el) => {
    const r = el.getBoundingClientRect();
    const left = r.left + el.clientLeft;
    const top = r.top + el.clientTop;
    return { left, top, right: left + el.clientWidth, bottom: top + el.clientHeight };
  };
  const scrolls = (value) => value === 'auto' || value === 'scroll';
  const styles = new Map();
  const css = (el) => {
    let style = styles.get(el);
    if (!style) styles.set(el, (style = getComputedStyle(el)));
    return style;
  };

  // The boxes that clip an element, following its containing blocks: a positioned element escapes
  // the static boxes between it and its containing block; a fixed one escapes them all.
  const clipperCache = new Map();
  const clippers = (el) => {
    if (clipperCache.has(el)) return [...clipperCache.get(el)];
    const out = [];
    clipperCache.set(el, out);
    let position = css(el).position;
    for (let cur = el.parentElement; cur; cur = cur.parentElement) {
      if (position === 'fixed') break;
      const style = css(cur);
      const establishes = style.position !== 'static' || style.transform !== 'none' || style.filter !== 'none';
      if (position === 'absolute' && !establishes) continue;
      if (cur === document.body || cur === document.documentElement) break;
      if (style.overflowX !== 'visible' || style.overflowY !== 'visible') {
        out.push({ el: cur, x: style.overflowX, y: style.overflowY });
      }
      position = style.position;
    }
    return [...out];
  };

  // Whether the element or a box up to the one that cuts it (included) carries a tooltip.
  const titled = (from, upTo) => {
    for (let e = from; e; e = e.parentElement) {
      if (e.hasAttribute('title')) return true;
      if (e === upTo) break;
    }
    return false;
  };

  // Whether a rectangle drawn for `el` is cut by one of its clipping boxes or by the window. Text
  // is also cut by the box of its own element (an ellipsis, a clamp to two lines).
  const cutBy = (el, rect, tolY = TOL, own = false) => {
    let scrollX = false;
    let scrollY = false;
    const boxes = clippers(el);
    const style = css(el);
    if (own && (style.overflowX !== 'visible' || style.overflowY !== 'visible')) {
      boxes.unshift({ el, x: style.overflowX, y: style.overflowY });
    }
    for (const c of boxes) {
      const box = innerBox(c.el);
      if (!scrolls(c.x) && !scrollX && (rect.left < box.left - TOL || rect.right > box.right + TOL)) return c.el;
      if (!scrolls(c.y) && !scrollY && (rect.top < box.top - tolY || rect.bottom > box.bottom + tolY)) return c.el;
      scrollX ||= scrolls(c.x);
      scrollY ||= scrolls(c.y);
    }
    if (!scrollX && (rect.left < viewport.left - TOL || rect.right > viewport.right + TOL)) return 'the window';
    if (!scrollY && (rect.top < viewport.top - tolY || rect.bottom > viewport.bottom + tolY)) return 'the window';
    return null;
  };
  const where = (by) => (by === 'the window' ? by : label(by));

  // 1. Text and pictures cut.
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  const range = document.createRange();
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const parent = node.parentElement;
    if (!parent || !node.textContent.trim() || !visible(parent)) continue;
    if (parent.closest('script, style, [aria-hidden="true"]')) continue;
    range.selectNodeContents(node);
    // A glyph's box may reach a little beyond a tight line; a cut line is far larger.
    const tolY = 1 + 0.25 * parseFloat(css(parent).fontSize);
    for (const rect of range.getClientRects()) {
      if (rect.width < 1) continue;
      const by = cutBy(parent, rect, tolY, true);
      if (by && !titled(parent, by === 'the window' ? null : by)) {
        problems.push(`text cut: "${short(node.textContent)}" in ${label(parent)} by ${where(by)}`);
        break;
      }
    }
  }
  for (const el of document.querySelectorAll('img, svg:not(svg svg), [role="img"]')) {
    if (!visible(el)) continue;
    const rect = el.getBoundingClientRect();
    if (rect.width < 1 || rect.height < 1) continue;
    const by = cutBy(el, rect);
    if (by) problems.push(`picture cut: ${label(el)} by ${where(by)}`);
  }
  // Placeholders and values of text fields, which are not text nodes.
  const canvas = document.createElement('canvas').getContext('2d');
  for (const input of document.querySelectorAll('input:not([type]), input[type="text"], input[type="search"]')) {
    if (!visible(input)) continue;
    const text = input.value || input.placeholder;
    if (!text) continue;
    const style = getComputedStyle(input);
    canvas.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
    const room = input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    if (canvas.measureText(text).width > room + TOL && !input.hasAttribute('title')) {
      problems.push(`field text cut: "${short(text)}" in ${label(input)}`);
    }
  }

  // 2. Scroll boxes too small to show their content.
  for (const el of document.querySelectorAll('body *')) {
    const style = css(el);
    if (!scrolls(style.overflowY) || el.scrollHeight <= el.clientHeight + 1 || !visible(el)) continue;
    if (el.clientHeight < Math.min(el.scrollHeight, 48)) {
      problems.push(`scroll box squeezed to ${el.clientHeight}px of ${el.scrollHeight}px: ${label(el)}`);
    }
  }

  // 3. Controls: each must fit in its boxes and the window once its scroll boxes show it, and be
  // what a click at its centre reaches.
  let root = document;
  if (scope) {
    root = document.querySelector(scope);
    if (!root) return [`no element matches ${scope}`];
  } else {
    const modals = [...document.querySelectorAll('[aria-modal="true"]')].filter(visible);
    if (modals.length) root = modals[modals.length - 1];
  }
  const scrolled = new Map();
  const controls = root.querySelectorAll(
    'button, input:not([type="hidden"]), select, textarea, a[href], [role="tab"], [role="option"], [role="button"]',
  );
  for (const control of controls) {
    if (!visible(control) || css(control).pointerEvents === 'none') continue;
    for (const c of [...clippers(control)].reverse()) {
      if (!scrolls(c.y) && !scrolls(c.x)) continue;
      if (!scrolled.has(c.el)) scrolled.set(c.el, [c.el.scrollLeft, c.el.scrollTop]);
      const box = innerBox(c.el);
      const rect = control.getBoundingClientRect();
      if (scrolls(c.y)) {
        if (rect.bottom > box.bottom) c.el.scrollTop += Math.min(rect.bottom - box.bottom, rect.top - box.top);
        else if (rect.top < box.top) c.el.scrollTop -= box.top - rect.top;
      }
      if (scrolls(c.x)) {
        if (rect.right > box.right) c.el.scrollLeft += Math.min(rect.right - box.right, rect.left - box.left);
        else if (rect.left < box.left) c.el.scrollLeft -= box.left - rect.left;
      }
    }
    const rect = control.getBoundingClientRect();
    if (rect.width < 1 || rect.height < 1) continue;
    let by = null;
    for (const c of clippers(control)) {
      const box = innerBox(c.el);
      if (rect.left < box.left - TOL || rect.right > box.right + TOL || rect.top < box.top - TOL || rect.bottom > box.bottom + TOL) {
        by = c.el;
        break;
      }
    }
    if (!by && (rect.left < -TOL || rect.top < -TOL || rect.right > viewport.right + TOL || rect.bottom > viewport.bottom + TOL)) {
      by = 'the window';
    }
    if (by) {
      problems.push(`control cut: ${label(control)} "${short(control.textContent || control.placeholder || '')}" by ${where(by)}`);
      continue;
    }
    const hit = document.elementFromPoint(rect.left + rect.width / 2, rect.top + rect.height / 2);
    const reaches = hit && (hit === control || control.contains(hit) || (hit.tagName === 'LABEL' && hit.contains(control)));
    if (!reaches) {
      problems.push(`control covered: ${label(control)} "${short(control.textContent || '')}" under ${hit ? label(hit) : 'nothing'}`);
    }
  }
  for (const [el, [left, top]] of scrolled) {
    el.scrollLeft = left;
    el.scrollTop = top;
  }

  // On how many lines the text of an element is drawn: two pieces of text share a line when their
  // boxes overlap vertically.
  const linesOf = (el) => {
    const rects = [];
    const texts = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let node = texts.nextNode(); node; node = texts.nextNode()) {
      if (!node.textContent.trim()) continue;
      range.selectNodeContents(node);
      for (const rect of range.getClientRects()) if (rect.width >= 1) rects.push(rect);
    }
    rects.sort((a, b) => a.top - b.top);
    let lines = 0;
    let bottom = -Infinity;
    for (const rect of rects) {
      if (rect.top >= bottom - 1) lines += 1;
      bottom = Math.max(bottom, rect.bottom);
    }
    return lines;
  };

  // 4. Units that never break (a count "2/2", a key chord): an element marked `data-unit` keeps
  // its text on one line.
  for (const el of document.querySelectorAll('[data-unit]')) {
    if (!visible(el)) continue;
    const lines = linesOf(el);
    if (lines > 1) problems.push(`unit broken over ${lines} lines: "${short(el.textContent)}" in ${label(el)}`);
  }
  return problems;
}

/** Lets the page settle: fonts loaded, finite animations ended, two frames drawn. */
export async function settle(page) {
  await page.evaluate(async () => {
    await document.fonts.ready;
    const finite = document.getAnimations().filter((a) => {
      const timing = a.effect?.getComputedTiming?.();
      return timing && Number.isFinite(timing.endTime);
    });
    await Promise.all(finite.map((a) => a.finished.catch(() => undefined)));
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  });
}

/**
 * Runs in the page on the element that proves a state is shown. Answers null when the element is in
 * sight: not only drawn, but inside every box that clips it (a scroll box scrolled elsewhere hides
 * it) and inside the window; a small element must show whole, a large one at least 40 px of it each
 * way. Else answers what hides it.
 */
export function proofInSight(el) {
  const TOL = 1.5;
  const ENOUGH = 40;
  const rect = el.getBoundingClientRect();
  if (rect.width < 1 || rect.height < 1) return 'it has no size';
  let left = rect.left;
  let top = rect.top;
  let right = rect.right;
  let bottom = rect.bottom;
  const hiddenBy = [];
  const cut = (box, what) => {
    const l = Math.max(left, box.left);
    const t = Math.max(top, box.top);
    const r = Math.max(l, Math.min(right, box.right));
    const b = Math.max(t, Math.min(bottom, box.bottom));
    if (l - left > TOL || t - top > TOL || right - r > TOL || bottom - b > TOL) hiddenBy.push(what);
    [left, top, right, bottom] = [l, t, r, b];
  };
  // The boxes that clip it, following its containing blocks (as the fit check does).
  let position = getComputedStyle(el).position;
  for (let cur = el.parentElement; cur; cur = cur.parentElement) {
    if (position === 'fixed') break;
    const style = getComputedStyle(cur);
    const establishes = style.position !== 'static' || style.transform !== 'none' || style.filter !== 'none';
    if (position === 'absolute' && !establishes) continue;
    if (cur === document.body || cur === document.documentElement) break;
    if (style.overflowX !== 'visible' || style.overflowY !== 'visible') {
      const box = cur.getBoundingClientRect();
      const l = box.left + cur.clientLeft;
      const t = box.top + cur.clientTop;
      const name = cur.getAttribute('data-testid') || (typeof cur.className === 'string' && cur.className.trim().split(/\s+/)[0]) || '';
      cut({ left: l, top: t, right: l + cur.clientWidth, bottom: t + cur.clientHeight }, `${cur.tagName.toLowerCase()}${name ? '.' + name : ''}`);
    }
    position = style.position;
  }
  cut({ left: 0, top: 0, right: window.innerWidth, bottom: window.innerHeight }, 'the window');
  const shownWidth = right - left;
  const shownHeight = bottom - top;
  if (shownWidth + TOL >= Math.min(rect.width, ENOUGH) && shownHeight + TOL >= Math.min(rect.height, ENOUGH)) return null;
  return `${Math.round(shownWidth)}x${Math.round(shownHeight)}px of its ${Math.round(rect.width)}x${Math.round(rect.height)}px show, hidden by ${hiddenBy.join(', ')}`;
}
