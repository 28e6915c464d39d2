// Helpers shared by the pages. Text from calls, people and files is never
// markup here: the DOM builder makes elements with fixed attributes and text
// nodes only.

const allowedAttributes = new Set(['id', 'title', 'role', 'type', 'tabindex', 'for', 'name', 'value', 'placeholder',
  'lang', 'dir', 'disabled', 'checked', 'hidden', 'open']);

// el('p', {class: 'line', title: full}, 'text', childNode)
export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') node.className = String(value);
    else if (key === 'text') node.textContent = String(value);
    else if (key.startsWith('data-') || key.startsWith('aria-') || allowedAttributes.has(key)) {
      node.setAttribute(key, value === true ? '' : String(value));
    } else {
      throw new Error(`el: attribute ${key} is not allowed`);
    }
  }
  for (const child of children.flat()) {
    if (child === undefined || child === null || child === false) continue;
    node.append(typeof child === 'string' ? document.createTextNode(child) : child);
  }
  return node;
}

// Replaces the children of `node` with `children`.
export function fill(node, ...children) {
  node.replaceChildren();
  for (const child of children.flat()) {
    if (child === undefined || child === null || child === false) continue;
    node.append(typeof child === 'string' ? document.createTextNode(child) : child);
  }
  return node;
}

// A search snippet: pieces between U+0001 and U+0002 marks, every second
// piece a match to be shown in bold.
export function snippetPieces(text) {
  return String(text).split(/[\u0001\u0002]/).map((piece, i) => ({ text: piece, bold: i % 2 === 1 }))
    .filter((piece) => piece.text !== '');
}

// The first "%@" of a text replaced by a value the page holds.
export function fillPlaceholder(template, value) {
  const at = template.indexOf('%@');
  if (at < 0) return template;
  return template.slice(0, at) + String(value) + template.slice(at + 2);
}

// The date formatting options of each date chunk style.
export const dateStyles = Object.freeze({
  yMMMd: { year: 'numeric', month: 'short', day: 'numeric' },
  EEE: { weekday: 'short' },
  'd MMM': { day: 'numeric', month: 'short' },
});

// The texts of one date chunk: a "text" chunk as it is; a "day" chunk as
// before, the instant in the page's language, after. `format` is injectable
// so that the split can be checked without a locale.
export function dateChunkTexts(chunk, lang, format = formatDate) {
  if (!chunk || chunk.kind !== 'day') return [String(chunk?.text ?? '')];
  const when = typeof chunk.at === 'number' && Number.isFinite(chunk.at) ? format(chunk.at, lang, chunk.style) : '';
  return [String(chunk.before ?? ''), when, String(chunk.after ?? '')];
}

export function formatDate(seconds, lang, style) {
  const options = dateStyles[style] ?? dateStyles.yMMMd;
  try {
    return new Intl.DateTimeFormat(lang || undefined, options).format(new Date(seconds * 1000));
  } catch {
    return new Intl.DateTimeFormat(undefined, options).format(new Date(seconds * 1000));
  }
}

// Several chunks on one line.
export function joinChunks(chunks, lang, format = formatDate) {
  return chunks.map((chunk) => dateChunkTexts(chunk, lang, format).join('')).join(' \u00b7 ');
}

// True the first time and whenever the text differs from the last one seen:
// panes redraw only when the JSON of the answer changed.
export function redrawGate() {
  let last;
  return (text) => {
    if (text === last) return false;
    last = text;
    return true;
  };
}

// Runs `task` now and then `intervalMs` after each run has ended, until the
// returned stop function is called or `task` resolves to false. Timers are
// injectable for tests; only functions are ever handed to them.
export function poll(task, intervalMs, timers = globalThis) {
  let stopped = false;
  let handle = null;
  const run = async () => {
    handle = null;
    if (stopped) return;
    let again = true;
    try {
      again = (await task()) !== false;
    } catch {
      again = true;
    }
    if (!stopped && again) handle = timers.setTimeout(run, intervalMs);
  };
  run();
  return () => {
    stopped = true;
    if (handle !== null) timers.clearTimeout(handle);
  };
}

// The rows of a calls list, [] for anything else.
export function callRows(list) {
  return Array.isArray(list?.rows) ? list.rows : [];
}

// Whether the notes window keeps asking for the calls list: while any row
// carries a state mark whose kind is not "failed" ("recording", "writing",
// "draft"), or a failed one the engine waits to save ("waiting"), which
// changes once the engine takes it up. Rows without a mark are finished.
export function callsKeepPolling(list) {
  return callRows(list).some((row) => row && row.state && (row.state.kind !== 'failed' || row.state.waiting === true));
}

// "light" or "dark" from the page query, else null (follow the desktop).
export function themeFromQuery(search) {
  const theme = new URLSearchParams(search).get('theme');
  return theme === 'light' || theme === 'dark' ? theme : null;
}

export function applyTheme(doc, search) {
  const theme = themeFromQuery(search);
  if (theme) doc.documentElement.dataset.theme = theme;
  return theme;
}

// The height the page's content needs, for "fit".
export function contentHeight(doc) {
  return Math.ceil(doc.documentElement.scrollHeight);
}

// --- Redraws under the user's hands ------------------------------------------

// Where the user is, for a redraw that replaces the element with the focus:
// the element; for a text field also what it holds, its caret and selection;
// and its scroll. Null when nothing has the focus.
export function focusedState(doc = globalThis.document) {
  const node = doc.activeElement;
  if (!node || node === doc.body || node === doc.documentElement) return null;
  const saved = { node, value: null, selection: null, scroll: [node.scrollTop ?? 0, node.scrollLeft ?? 0] };
  if ((node.tagName === 'TEXTAREA' || node.tagName === 'INPUT') && typeof node.value === 'string') {
    saved.value = node.value;
    // Inputs without a caret (a check box) have no selection and throw on
    // some engines.
    try {
      if (node.selectionStart !== null) saved.selection = [node.selectionStart, node.selectionEnd, node.selectionDirection];
    } catch {
      saved.selection = null;
    }
  }
  return saved;
}

// Puts the user back where `saved` says, in `node` (the same element, or its
// counterpart in what was drawn): with `typed`, the text they typed; then
// the focus, the caret and selection, and the scroll, each only where it
// differs, so that an element the redraw left alone is not touched. A
// field's own first focus would put the caret at its start: the selection is
// set right after.
export function refocus(node, saved, { typed = false } = {}) {
  if (!node || !saved || !node.isConnected) return;
  if (typed && saved.value !== null && node.value !== saved.value) node.value = saved.value;
  if (node.ownerDocument.activeElement !== node) node.focus({ preventScroll: true });
  if (saved.selection) {
    const [start, end, direction] = saved.selection;
    if (node.selectionStart !== start || node.selectionEnd !== end || node.selectionDirection !== direction) {
      node.setSelectionRange(start, end, direction ?? 'none');
    }
  }
  const [top, left] = saved.scroll;
  if (node.scrollTop !== top) node.scrollTop = top;
  if (node.scrollLeft !== left) node.scrollLeft = left;
}

// Whether a field holds text other than what it was drawn with (`vobiDrawn`
// where the drawing set it, else its default value).
export function typedIn(node) {
  if (!node || typeof node.value !== 'string') return false;
  return node.value !== (node.vobiDrawn ?? node.defaultValue ?? '');
}

// --- A failed action of the user -----------------------------------------------

// How long the failure line stays when nothing else replaces it.
const failureShownMs = 8000;
let failureText = '';

// The text of the failure line, from the page's first view (its `failed`
// key): the command's own failure text is never shown (the shell logs it).
export function setFailureText(text) {
  if (typeof text === 'string') failureText = text;
}

// Tells the user that what they just did did not happen: one line at the
// foot of the window, read out by screen readers, gone after a while or with
// Escape. Each showing counts in its `data-shown`, for the tests. Takes no
// argument, so that it can be a promise's rejection handler as it stands.
export function showFailure() {
  const doc = globalThis.document;
  let line = doc.querySelector('.failure-line');
  if (!line) {
    line = el('div', { class: 'failure-line', role: 'alert', 'data-part': 'failure', tabindex: '-1' });
    line.addEventListener('keydown', (event) => { if (event.key === 'Escape') line.hidden = true; });
    doc.body.append(line);
  }
  line.textContent = failureText;
  line.hidden = false;
  line.dataset.shown = String(Number(line.dataset.shown ?? 0) + 1);
  globalThis.clearTimeout(line.vobiTimer);
  line.vobiTimer = globalThis.setTimeout(() => { line.hidden = true; }, failureShownMs);
  return null;
}
