// The notes window: the calls list beside the picked call, or the People
// tab. The views come from the commands; this frame opens the call or tab of
// its URL and follows the "pick" and "people" events. While any call in the
// list is unfinished (a state mark other than "failed") the list and the
// picked call are asked for again every five seconds.
import { call, on } from './bridge.js';
import { applyTheme, callRows, callsKeepPolling, contentHeight, el, fill, poll, redrawGate } from './shared.js';

const query = new URLSearchParams(location.search);
applyTheme(document, location.search);

const side = document.getElementById('side');
const main = document.getElementById('main');

const refreshMs = 5000;

const state = {
  tab: query.get('tab') === 'people' ? 'people' : 'calls', call: query.get('call'), list: null, page: null,
};
const sideGate = redrawGate();
const mainGate = redrawGate();
let stopPolling = null;
let polling = false;  // a refresh is running or waiting for its next period

function setTab(tab) {
  state.tab = tab;
  render();
}

function pick(id) {
  state.tab = 'calls';
  state.call = id;
  state.page = null;
  render();
  refresh();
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
  el('span', { class: 'call-title ellipsis', title }, title),
  el('span', { class: 'call-meta' },
    el('span', { class: 'call-day ellipsis' }, String(r.day ?? '')),
    el('span', { class: 'call-minutes' }, String(r.minutes ?? '')),
    r.state ? el('span', { class: `call-state state-${String(r.state.kind)}`, 'data-kind': String(r.state.kind) },
      String(r.state.text ?? '')) : null));
  button.addEventListener('click', () => pick(r.id));
  return button;
}

function renderSide() {
  const list = state.list;
  if (!list) return;
  const rows = callRows(list);
  const search = typeof list.search === 'string'
    ? el('input', { class: 'notes-search', type: 'search', placeholder: list.search, 'aria-label': list.search })
    : null;
  const importButton = el('button', { class: 'button notes-import', type: 'button' }, String(list.import_label ?? ''));
  importButton.addEventListener('click', () => {
    call('import_recording', {}).then((id) => { if (typeof id === 'string') pick(id); }).catch(() => {});
  });
  fill(side,
    tabs(list),
    search,
    rows.length === 0
      ? el('p', { class: 'empty notes-empty' }, String(list.empty ?? ''))
      : el('div', { class: 'call-rows' }, rows.map(row)),
    el('div', { class: 'notes-foot' }, importButton));
}

// The transcript text cut at the asides' UTF-16 offsets, which JavaScript
// strings count in.
function lineText(entry) {
  const text = String(entry.text ?? '');
  const out = [];
  let at = 0;
  for (const aside of Array.isArray(entry.asides) ? entry.asides : []) {
    const from = Math.max(at, Number(aside.from) || 0);
    const to = Math.max(from, Number(aside.to) || 0);
    if (from > at) out.push(text.slice(at, from));
    out.push(el('span', { class: `aside ${colourClass(aside.colour)}`, title: String(aside.name ?? '') },
      text.slice(from, to)));
    at = to;
  }
  out.push(text.slice(at));
  return out;
}

function colourClass(colour) {
  return Number.isInteger(colour) ? `colour-${((colour % 8) + 8) % 8}` : 'colour-none';
}

function list(items, make) {
  return Array.isArray(items) ? items.map(make) : [];
}

function deleteCall(page) {
  const buttons = page.buttons;
  const sheet = el('div', { class: 'sheet', role: 'dialog', 'aria-label': String(buttons.delete_ask ?? '') });
  const cancel = el('button', { class: 'button', type: 'button' }, String(buttons.cancel ?? ''));
  const confirm = el('button', { class: 'button danger', type: 'button', 'data-action': 'confirm-delete' },
    String(buttons.delete ?? ''));
  cancel.addEventListener('click', () => sheet.remove());
  confirm.addEventListener('click', () => {
    sheet.remove();
    call('delete_call', { id: page.id }).catch(() => {}).finally(() => {
      if (state.call === page.id) state.call = null;
      state.page = null;
      refresh();
    });
  });
  sheet.append(el('div', { class: 'sheet-body' },
    el('h2', { class: 'sheet-title' }, String(buttons.delete_ask ?? '')),
    el('p', { class: 'row-detail' }, String(buttons.delete_says ?? '')),
    el('div', { class: 'sheet-actions' }, cancel, confirm)));
  document.body.append(sheet);
  cancel.focus();
}

function callPage(page) {
  const head = el('header', { class: 'call-head' },
    el('h1', { class: 'call-page-title' }, String(page.title ?? '')),
    el('p', { class: 'call-page-meta' }, [page.day, page.minutes, page.app].filter((t) => t).map(String).join(' \u00b7 ')),
    page.buttons && typeof page.buttons.delete === 'string'
      ? (() => {
        const button = el('button', { class: 'button call-delete', type: 'button', 'data-action': 'delete' },
          page.buttons.delete);
        button.addEventListener('click', () => deleteCall(page));
        return button;
      })()
      : null);
  const chips = el('div', { class: 'chips' }, list(page.chips, (c) => el('span', {
    class: `chip chip-${String(c.kind)} ${colourClass(c.colour)}`, title: c.help ?? null }, String(c.text ?? ''))));
  const section = (title, body) => (body.length ? el('section', { class: 'call-part' },
    el('h2', { class: 'group-title' }, String(title ?? '')), body) : null);
  return el('article', { class: 'call-page', 'data-id': String(page.id) },
    head,
    chips,
    typeof page.state === 'string' ? el('p', { class: 'call-state-line' }, page.state) : null,
    typeof page.draft === 'string' ? el('p', { class: 'note' }, page.draft) : null,
    list(page.notices, (n) => el('p', { class: 'note notice', 'data-kind': String(n.kind) }, String(n.text ?? ''))),
    section(page.summary_title, list(page.summary, (t) => el('p', { class: 'bullet' }, String(t)))),
    list(page.sections, (s) => section(s.heading, list(s.items, (i) => el('div', { class: 'item' },
      el('p', { class: 'bullet' }, String(i.text ?? '')),
      list(i.details, (d) => el('p', { class: 'detail' }, String(d)))))) ),
    section(page.decisions_title, list(page.decisions, (t) => el('p', { class: 'bullet' }, String(t)))),
    section(page.steps_title, list(page.steps, (st) => el('p', { class: `step ${colourClass(st.colour)}`,
      'data-done': String(Boolean(st.done)) }, String(st.task ?? ''),
    st.owner ? el('span', { class: 'owner' }, ` \u2014 ${String(st.owner)}`) : null))),
    typeof page.no_notes === 'string' ? el('p', { class: 'empty' }, page.no_notes) : null,
    el('details', { class: 'call-part transcript', open: page.transcript_open ? true : null },
      el('summary', { class: 'group-title' }, String(page.transcript_title ?? '')),
      list(page.transcript, (t) => el('p', { class: 'line' },
        el('span', { class: `speaker ${colourClass(t.colour)}` }, String(t.name ?? '')),
        el('span', { class: 'clock' }, String(t.clock ?? '')),
        el('span', { class: 'said' }, lineText(t))))));
}

function renderMain() {
  const list = state.list;
  if (state.tab === 'people') {
    fill(main, el('div', { class: 'placeholder', 'data-part': 'people' }));
    return;
  }
  if (state.page && state.page.id === state.call) {
    fill(main, callPage(state.page));
    return;
  }
  const pickText = list ? String(list.pick ?? '') : '';
  fill(main, el('div', { class: 'placeholder', 'data-part': 'calls' }, state.call ? null : pickText));
}

function render() {
  document.body.dataset.view = state.tab;
  if (state.call) document.body.dataset.call = state.call;
  else delete document.body.dataset.call;
  if (mainGate(JSON.stringify([state.tab, state.call, state.page, state.list?.pick]))) renderMain();
  if (state.list) {
    // The side is redrawn only when the answer or the pick changed.
    if (sideGate(JSON.stringify([state.list, state.call, state.tab]))) renderSide();
  }
}

// The picked call's page; null keeps the placeholder.
async function loadPage() {
  const id = state.call;
  if (!id || state.tab !== 'calls') return;
  try {
    const page = await call('call', { id });
    if (state.call === id) state.page = page && typeof page === 'object' ? page : null;
  } catch {
    // The page keeps what it showed.
  }
}

// One pass: the list, the first row picked when none is or the picked call
// is gone. False ends the polling.
async function loadList() {
  let list;
  try {
    list = await call('calls', {});
  } catch {
    return true;
  }
  state.list = list;
  const rows = callRows(list);
  if (rows.length > 0 && !rows.some((r) => r.id === state.call)) state.call = rows[0].id;
  await loadPage();
  render();
  polling = callsKeepPolling(list);
  document.body.dataset.polling = String(polling);
  return polling;
}

// Asks now, then every five seconds for as long as the list keeps polling.
function refresh() {
  if (stopPolling) stopPolling();
  polling = true;
  stopPolling = poll(loadList, refreshMs);
}

render();
refresh();

on('pick', (id) => {
  if (typeof id !== 'string') return;
  pick(id);
});
on('people', () => {
  state.tab = 'people';
  state.call = null;
  render();
});
// Focus brings the list up to date when it has stopped asking; while it
// asks, the next period comes soon enough.
window.addEventListener('focus', () => { if (!polling) refresh(); });

// Laid out once: that shows the window (the notes window keeps its size).
// Not tied to an animation frame, which a hidden window never gets.
call('fit', { height: contentHeight(document) }).catch(() => {});
