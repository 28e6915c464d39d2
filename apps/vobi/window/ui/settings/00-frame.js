// The settings window's frame: the tab bar and the pane of the open tab.
// Each tab's part is a file of its own under ui/settings/ ("10-calls.js",
// "60-general.js", ...), joined after this one into the page's single
// script; a part uses the names imported here and enters its pane with
// `registerPane(key, pane)`, where `pane.show(container, context)` draws the
// tab and `pane.refresh()` asks for its view again (the tab shown again, the
// window focused). The window follows the content's height after every
// layout.
import { call } from './bridge.js';
import { appIcon } from './icon.js';
import { applyTheme, drawQr, el, fill, fillPlaceholder, focusedState, qrCode, redrawGate, refocus, setFailureText,
  showFailure, typedIn } from './shared.js';

applyTheme(document, location.search);

const frame = document.getElementById('frame');
const head = document.getElementById('head');
const tabBar = document.getElementById('tabs');
const paneNode = document.getElementById('pane');
fill(head, appIcon(28), el('span', { class: 'brand' }, 'VOBI'));

const panes = new Map();
function registerPane(key, pane) {
  panes.set(key, pane);
}

// A view asked for again and drawn only when its JSON changed; a command
// that fails leaves the last drawing.
function viewLoader(command, draw) {
  const changed = redrawGate();
  return {
    async load() {
      try {
        const view = await call(command);
        if (changed(JSON.stringify(view))) draw(view);
      } catch {
        // Kept as it was; the next refresh asks again.
      }
    },
    // A reply that carries the view already (a change command's answer).
    take(view) {
      if (changed(JSON.stringify(view))) draw(view);
    },
    forget() {
      changed(undefined);
    },
  };
}

// Draws a pane with `draw` so that the field the user is in keeps what they
// typed, the focus, the caret, the selection and the scroll: its counterpart
// in the new drawing is the element of the same id (or the element itself
// when the drawing kept it). A pane asked for every second (a download
// moving) would otherwise take the field from under the user's keys.
function keepingFocus(container, draw) {
  const saved = focusedState(document);
  if (!saved || !container.contains(saved.node)) {
    draw();
    return;
  }
  const typed = typedIn(saved.node);
  draw();
  const id = saved.node.id;
  const node = saved.node.isConnected ? saved.node : id ? container.querySelector(`#${CSS.escape(id)}`) : null;
  refocus(node, saved, { typed });
}

// The building blocks the panes share.
function section(title, ...children) {
  return el('section', { class: 'group' }, title ? el('h3', { class: 'group-title' }, title) : null,
    el('div', { class: 'card' }, ...children));
}

function row(title, text, control, extra) {
  return el('div', { class: 'row' },
    el('div', { class: 'row-text' }, el('div', { class: 'row-title' }, title),
      text ? el('div', { class: 'row-detail' }, text) : null, extra),
    control);
}

// A choice list of {key, title} entries; `onPick` gets the chosen entry.
function choice(label, entries, chosenIndex, onPick) {
  const select = el('select', { 'aria-label': label });
  entries.forEach((entry, i) => {
    const option = el('option', { value: String(i) }, entry.title);
    select.append(option);
  });
  select.selectedIndex = chosenIndex;
  select.addEventListener('change', () => onPick(entries[select.selectedIndex]));
  return select;
}

function switchControl(label, on, onFlip) {
  const button = el('button', { type: 'button', class: 'switch', role: 'switch', 'aria-label': label,
    'aria-checked': on ? 'true' : 'false' }, el('span', { class: 'knob' }));
  button.addEventListener('click', () => {
    const next = button.getAttribute('aria-checked') !== 'true';
    button.setAttribute('aria-checked', next ? 'true' : 'false');
    onFlip(next);
  });
  return button;
}

let tabs = [];
let current = null;

function selectTab(key, remember) {
  const pane = panes.get(key);
  current = key;
  for (const button of tabBar.children) {
    const chosen = button.dataset.key === key;
    button.setAttribute('aria-selected', chosen ? 'true' : 'false');
    button.tabIndex = chosen ? 0 : -1;
  }
  document.body.dataset.tab = key;
  paneNode.replaceChildren();
  if (pane) pane.show(paneNode);
  // Only the tab to open next time: a failure to remember it is not shown.
  if (remember) call('pick_tab', { key }).catch(() => {});
}

function drawTabs(view) {
  setFailureText(view.failed);
  tabs = view.tabs;
  fill(tabBar, tabs.map((tab) => {
    const button = el('button', { type: 'button', class: 'tab', role: 'tab', 'data-key': tab.key }, tab.title);
    button.addEventListener('click', () => selectTab(tab.key, true));
    return button;
  }));
  selectTab(view.opening, false);
}

tabBar.addEventListener('keydown', (event) => {
  const step = { ArrowRight: 1, ArrowLeft: -1 }[event.key];
  if (!step || tabs.length === 0) return;
  const at = tabs.findIndex((tab) => tab.key === current);
  const next = tabs[(at + step + tabs.length) % tabs.length].key;
  selectTab(next, true);
  tabBar.querySelector(`[data-key="${next}"]`)?.focus();
});

window.addEventListener('focus', () => panes.get(current)?.refresh?.());

// A pane taller than the window shows at rest that more lies below: a fade
// over the foot of the window while the page is not scrolled to its end.
const moreBelow = el('div', { class: 'more-below', 'aria-hidden': 'true' });
document.body.append(moreBelow);
function markMoreBelow() {
  document.body.dataset.moreBelow = String(paneNode.getBoundingClientRect().bottom > window.innerHeight + 1);
}
window.addEventListener('scroll', markMoreBelow, { passive: true });
window.addEventListener('resize', markMoreBelow);

let lastHeight = -1;
function fitToContent() {
  markMoreBelow();
  const height = Math.ceil(frame.getBoundingClientRect().height);
  if (height === lastHeight) return;
  lastHeight = height;
  call('fit', { height }).catch(() => {});
}
new ResizeObserver(() => fitToContent()).observe(frame);

call('tabs').then(drawTabs).catch(() => {}).finally(() => fitToContent());
