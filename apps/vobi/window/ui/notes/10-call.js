// The call page: the picked call's notes, speakers, transcript and tools.
// A part of the notes page's one script (ui/notes/*.js, joined in order after
// the frame), so it uses the frame's names and the frame calls `callPage`.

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
    callPlayer(page),
    el('details', { class: 'call-part transcript', open: page.transcript_open ? true : null },
      el('summary', { class: 'group-title' }, String(page.transcript_title ?? '')),
      list(page.transcript, (t) => el('p', { class: 'line' },
        el('span', { class: `speaker ${colourClass(t.colour)}` }, String(t.name ?? '')),
        lineClock(page, t),
        el('span', { class: 'said' }, lineText(t))))));
}
