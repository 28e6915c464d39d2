// The notes window: the calls list beside the picked call, or the People
// tab. The views come from the commands; this frame opens the call or tab of
// its URL and follows the "pick" and "people" events. While any call in the
// list is unfinished (a state mark other than "failed") the list and the
// picked call are asked for again every five seconds.
// Each part of the page is a file of its own under ui/notes/ ("10-call.js",
// ...), joined after this one into the page's single module, so the parts
// share its names and their top-level functions.
import { call, callText, on } from './bridge.js';
import { applyTheme, callRows, callsKeepPolling, contentHeight, el, fill, focusedState, poll, redrawGate, refocus,
  setFailureText, showFailure, snippetPieces, typedIn } from './shared.js';

const query = new URLSearchParams(location.search);
applyTheme(document, location.search);

const side = document.getElementById('side');
const main = document.getElementById('main');

const refreshMs = 5000;

// On the People tab `person` is the picked person, `personPage` their card,
// `from` the call they were opened from and `personCall` the newest call
// together, shown under the card.
const state = {
  tab: query.get('tab') === 'people' ? 'people' : 'calls', call: query.get('call'), list: null, page: null,
  people: null, person: null, personPage: null, from: null, personCall: null,
};
const sideGate = redrawGate();
// The calls list's last answer as text, and a count that moves when it
// differs: a poll that brings nothing new is neither parsed nor drawn.
let listText = null;
let listVersion = 0;
const mainGate = redrawGate();
// The shown call's last answer as text, and a count that moves when the page
// must be drawn again: a poll that brings the same page is not parsed, and
// one whose only change is a figure that moves (the length of a call being
// recorded) is written into the page as it stands.
let pageText = null;
let pageVersion = 0;
let stopPolling = null;
let polling = false;  // a refresh is running or waiting for its next period

function setTab(tab) {
  if (state.tab === tab) return;
  leavingEdit(null, () => {
    state.tab = tab;
    setPage(null);
    render();
    refresh();
  });
}

// The call shown in the detail column: the picked call, or on the People
// tab the picked person's newest call together.
function shownCall() {
  return state.tab === 'calls' ? state.call : state.personCall;
}

function pickPerson(id, from = null) {
  leavingEdit(null, () => {
    state.tab = 'people';
    state.person = id;
    state.from = from;
    state.personPage = null;
    state.personCall = null;
    setPage(null);
    render();
    refresh();
  });
}

// What the person card's actions report back.
const personActions = {
  // The card the action answered with is drawn as it is, and not asked for
  // again; the lists and the call under it are.
  page(next) {
    if (next && typeof next === 'object') {
      state.personPage = next;
      render();
      refresh({ card: false });
      return;
    }
    forgetPick();
    refresh();
  },
  gone() {
    forgetPick();
    refresh();
  },
  openCall(id) { pick(id); },
  get from() { return state.from; },
};

function forgetPick() {
  state.person = null;
  state.personPage = null;
  state.personCall = null;
  setPage(null);
  render();
}

// An open notes edit is saved before another call is shown (see
// `leavingEdit`), as on every road away from the call.
function pick(id) {
  leavingEdit(id, () => {
    state.tab = 'calls';
    state.call = id;
    setPage(null);
    render();
    refresh();
  });
}

// Every new page of the detail column comes here.
function setPage(next, text = null) {
  pageText = text;
  if (next && state.page && callFiguresOnly(state.page, next)) {
    state.page = next;
    callPageFigures(next);
    return;
  }
  state.page = next;
  pageVersion += 1;
}

function tabs(list) {
  if (!Array.isArray(list.tabs)) return null;
  const keys = ['calls', 'people'];
  return el('div', { class: 'notes-tabs', role: 'tablist' },
    list.tabs.map((title, i) => {
      const button = el('button', { class: 'tab', type: 'button', role: 'tab', 'data-key': keys[i],
        'aria-selected': String(state.tab === keys[i]) }, String(title));
      button.addEventListener('click', () => setTab(keys[i]));
      return button;
    }));
}

function row(r) {
  const title = String(r.title ?? '');
  const button = el('button', { class: 'call-row', type: 'button', 'data-id': String(r.id),
    'aria-current': state.call === r.id ? 'true' : null },
  // The state mark beside the title, so that the day and minutes under it
  // keep their room.
  el('span', { class: 'call-line' },
    el('span', { class: 'call-title ellipsis', title }, title),
    r.state ? el('span', { class: `call-state state-${String(r.state.kind)}`, 'data-kind': String(r.state.kind) },
      String(r.state.text ?? '')) : null),
  el('span', { class: 'call-meta' },
    el('span', { class: 'call-day ellipsis' }, String(r.day ?? '')),
    el('span', { class: 'call-minutes' }, String(r.minutes ?? ''))));
  button.addEventListener('click', () => pick(r.id));
  return button;
}

// The calls side as drawn, kept between answers so that a change touches its
// own rows only: what the frame around the rows (tabs, search field, import
// button) was drawn from, the node in the rows' place, the rows' box and each
// row by its key (the call id) with the answer it was drawn from.
const sideCalls = { frame: null, area: null, box: null, rows: new Map(), current: null };

function forgetSideCalls() {
  sideCalls.frame = null;
  sideCalls.area = null;
  sideCalls.box = null;
  sideCalls.rows.clear();
  sideCalls.current = null;
}

// Every redraw of a column keeps what the user is typing and where
// (`keepingFields`).
function renderSide() {
  keepingFields(drawSide);
}

function renderMain() {
  keepingFields(drawMain);
}

function drawSide() {
  const list = state.list;
  if (!list) return;
  if (state.tab === 'people') {
    forgetSideCalls();
    fill(side, tabs(list), state.people ? peopleRows(state.people, state.person, (id) => pickPerson(id)) : null);
    return;
  }
  const frame = JSON.stringify([list.tabs, list.search, list.import_label]);
  if (frame !== sideCalls.frame || !sideCalls.area || !side.contains(sideCalls.area)) {
    const search = typeof list.search === 'string' ? searchField(list.search) : null;
    const importButton = el('button', { class: 'button notes-import', type: 'button' }, String(list.import_label ?? ''));
    importButton.addEventListener('click', () => {
      call('import_recording', {}).then((id) => { if (typeof id === 'string') pick(id); }).catch(() => {});
    });
    sideCalls.frame = frame;
    sideCalls.area = sideArea(list);
    fill(side, tabs(list), search, sideCalls.area, el('div', { class: 'notes-foot' }, importButton));
    return;
  }
  const area = sideArea(list);
  if (area !== sideCalls.area) {
    sideCalls.area.replaceWith(area);
    sideCalls.area = area;
  }
}

// What stands in the rows' place: the search's results, the empty text or
// the rows' box brought up to date.
function sideArea(list) {
  return sideList(() => {
    const rows = callRows(list);
    if (rows.length === 0) {
      sideCalls.box = null;
      sideCalls.rows.clear();
      return el('p', { class: 'empty notes-empty' }, String(list.empty ?? ''));
    }
    sideCalls.box ??= el('div', { class: 'call-rows' });
    updateCallRows(sideCalls.box, rows);
    return sideCalls.box;
  });
}

function sameRow(a, b) {
  return a.id === b.id && a.title === b.title && a.day === b.day && a.minutes === b.minutes
    && (a.state?.kind ?? null) === (b.state?.kind ?? null) && (a.state?.text ?? null) === (b.state?.text ?? null);
}

// Rows in a group of the rows' box, which is laid out as one piece.
const callGroupSize = 100;

// Brings the rows' box to the list's order: a row whose answer is the same
// keeps its node, a changed one is drawn anew in its place, a new one is put
// where it belongs and one no longer listed goes. The rows stand in groups
// by their place in the list; rows that keep their place are not moved, so a
// change of one row touches that row's group only.
function updateCallRows(box, rows) {
  const held = sideCalls.rows;
  const next = new Map();
  const nodes = new Array(rows.length);
  for (let i = 0; i < rows.length; i += 1) {
    const r = rows[i];
    const id = String(r.id);
    let key = id;
    for (let n = 1; next.has(key); n += 1) key = `${id}\u0000${n}`;
    let kept = held.get(key);
    if (kept && !sameRow(kept.row, r)) {
      const node = row(r);
      kept.node.replaceWith(node);
      kept = { row: r, node };
    } else if (!kept) {
      kept = { row: r, node: row(r) };
    } else {
      kept.row = r;
    }
    next.set(key, kept);
    nodes[i] = kept.node;
  }
  for (const [key, kept] of held) {
    if (!next.has(key)) kept.node.remove();
  }
  const groups = Math.ceil(rows.length / callGroupSize);
  while (box.children.length > groups) box.lastElementChild.remove();
  while (box.children.length < groups) box.append(el('div', { class: 'call-group' }));
  let group = box.firstElementChild;
  for (let g = 0; g < groups; g += 1, group = group.nextElementSibling) {
    let cursor = group.firstChild;
    const last = Math.min(rows.length, (g + 1) * callGroupSize);
    for (let i = g * callGroupSize; i < last; i += 1) {
      if (nodes[i] === cursor) cursor = cursor.nextSibling;
      else group.insertBefore(nodes[i], cursor);
    }
    // What is left belongs further down or is gone.
    while (cursor) {
      const after = cursor.nextSibling;
      cursor.remove();
      cursor = after;
    }
  }
  sideCalls.rows = next;
  const current = state.call === null ? null : next.get(String(state.call))?.node ?? null;
  if (sideCalls.current !== current) {
    if (sideCalls.current && sideCalls.current.isConnected) sideCalls.current.removeAttribute('aria-current');
    if (current) current.setAttribute('aria-current', 'true');
    sideCalls.current = current;
  }
}

function drawMain() {
  const list = state.list;
  if (state.tab === 'people') {
    const card = state.personPage;
    if (card && card.id === state.person) {
      const page = state.page && state.page.id === state.personCall ? callPage(state.page) : null;
      fill(main, el('div', { class: 'person-view' }, personCard(card, personActions), page));
      return;
    }
    const pickText = state.people && !state.person ? String(state.people.pick ?? '') : '';
    fill(main, el('div', { class: 'placeholder', 'data-part': 'people' }, pickText));
    return;
  }
  if (state.page && state.page.id === state.call) {
    fill(main, callPage(state.page));
    return;
  }
  const pickText = list ? String(list.pick ?? '') : '';
  fill(main, el('div', { class: 'placeholder', 'data-part': 'calls' }, state.call ? null : pickText));
}

// What the detail column shows, for its redraw gate.
function mainKey() {
  return JSON.stringify([state.tab, state.call, state.page ? [state.page.id, pageVersion] : null, state.list?.pick,
    state.people?.pick, state.person, state.personPage, state.personCall]);
}

// The page's address names what it shows, the call or the People tab, so
// that the page loaded again from it (after its web process died) opens
// where the user was.
function keepAddress() {
  const query = new URLSearchParams(location.search);
  query.delete('call');
  query.delete('tab');
  const first = state.tab === 'people' ? [['tab', 'people']] : state.call ? [['call', String(state.call)]] : [];
  const next = new URLSearchParams([...first, ...query]);
  if (`?${next}` !== location.search) history.replaceState(null, '', `?${next}`);
}

function render() {
  keepAddress();
  document.body.dataset.view = state.tab;
  if (state.call && state.tab === 'calls') document.body.dataset.call = state.call;
  else delete document.body.dataset.call;
  if (state.person) document.body.dataset.person = state.person;
  else delete document.body.dataset.person;
  // Not under the user's hands while they edit on the call page.
  if (!callEditing() && mainGate(mainKey())) renderMain();
  if (state.list) {
    // The side is redrawn only when the answer or the pick changed.
    if (sideGate(JSON.stringify([listVersion, state.call, state.tab, state.people, state.person, searchKey()]))) {
      renderSide();
    }
  }
}

// Draws the call page again from what the page holds, also while the user
// is in one of its fields: after their own action, whether it happened or
// not (a box the user ticked shows the stored state again).
function redrawPage() {
  mainGate(mainKey());
  renderMain();
  render();
}

// The picked call's page; null keeps the placeholder.
async function loadPage() {
  const id = shownCall();
  if (!id) return;
  try {
    const text = await callText('call', { id });
    if (shownCall() !== id || (text === pageText && state.page?.id === id)) return;
    const page = JSON.parse(text);
    setPage(page && typeof page === 'object' ? page : null, text);
  } catch {
    // The page keeps what it showed.
  }
}

// One pass: the list, the first row picked when none is or the picked call
// is gone, the picked call's page unless `page` is false and the picked
// person's card unless `card` is false (a change just answered with it).
// False ends the polling.
async function loadList({ page = true, card = true } = {}) {
  let list = state.list;
  try {
    const text = await callText('calls', {});
    if (text !== listText) {
      list = JSON.parse(text);
      listText = text;
      listVersion += 1;
    }
  } catch {
    return true;
  }
  state.list = list;
  setFailureText(list?.failed);
  const rows = callRows(list);
  const picked = state.call;
  if (rows.length > 0 && !rows.some((r) => r.id === state.call)) state.call = rows[0].id;
  if (state.tab === 'people') await loadPeople({ card });
  else await refreshSearch();
  if (page || state.call !== picked) await loadPage();
  render();
  polling = callsKeepPolling(list);
  document.body.dataset.polling = String(polling);
  return polling;
}

// The People tab: the list, and the picked person's card. A person no
// longer in the list (forgotten elsewhere) is no longer picked; a failed
// answer keeps what was shown.
async function loadPeople({ card = true } = {}) {
  try {
    state.people = await call('people', {});
  } catch {
    // Kept as it was.
  }
  const rows = Array.isArray(state.people?.rows) ? state.people.rows : [];
  if (state.person && state.people && !rows.some((r) => r.id === state.person)) forgetPick();
  const id = state.person;
  if (!id) return;
  if (!card) {
    state.personCall = rows.find((r) => r.id === state.person)?.last_call ?? null;
    return;
  }
  try {
    const card = await call('person', { id, from: state.from });
    if (state.person !== id) return;
    if (card && typeof card === 'object') state.personPage = card;
    else forgetPick();
  } catch {
    // Kept as it was.
  }
  state.personCall = rows.find((r) => r.id === state.person)?.last_call ?? null;
}

// Asks now, then every five seconds for as long as the list keeps polling.
// With `page` (or `card`) false the first pass leaves out the picked call's
// page (or the person's card), which the change that asked for the pass has
// just answered with.
function refresh({ page = true, card = true } = {}) {
  if (stopPolling) stopPolling();
  polling = true;
  let first = true;
  stopPolling = poll(() => {
    const pass = first ? loadList({ page, card }) : loadList();
    first = false;
    return pass;
  }, refreshMs);
}

render();
refresh();

on('pick', (id) => {
  if (typeof id !== 'string') return;
  pick(id);
});
on('people', () => {
  leavingEdit(null, () => {
    state.tab = 'people';
    setPage(null);
    render();
    refresh();
  });
});
// Focus brings the list up to date when it has stopped asking; while it
// asks, the next period comes soon enough.
window.addEventListener('focus', () => { if (!polling) refresh(); });

// Laid out once: that shows the window (the notes window keeps its size).
// Not tied to an animation frame, which a hidden window never gets.
call('fit', { height: contentHeight(document) }).catch(() => {});
