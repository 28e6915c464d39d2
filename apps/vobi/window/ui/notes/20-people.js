// The People tab of the notes window: the rows of the people the memory
// knows, and one person's card with their links, the calls together, the
// open items and the rename and forget actions. A part of the notes page's
// one script: it uses the frame's imports (`call`, `el`, `fill`) and
// declares functions only. Every text comes from the view models; names,
// titles and links are text nodes.

// The side column's rows, or the list's empty text.
function peopleRows(list, current, onPick) {
  const rows = Array.isArray(list?.rows) ? list.rows : [];
  if (rows.length === 0) return el('p', { class: 'empty notes-empty' }, String(list?.empty ?? ''));
  return el('div', { class: 'person-rows' }, rows.map((r) => {
    const name = String(r.name ?? '');
    const button = el('button', { class: 'person-row', type: 'button', 'data-id': String(r.id),
      'aria-current': current === r.id ? 'true' : null },
    el('span', { class: 'person-name-line' },
      el('span', { class: 'person-name ellipsis', title: name }, name),
      r.calls === null || r.calls === undefined ? null : el('span', { class: 'person-calls' }, String(r.calls))),
    // The line wraps rather than end cut off: it is a sentence.
    el('span', { class: 'person-meta' }, el('span', { class: 'person-line' }, String(r.line ?? ''))));
    button.addEventListener('click', () => onPick(r.id));
    return button;
  }));
}

// A small dialog over the card: a title, a message or a field, and two
// buttons. Escape cancels, Enter confirms.
function personSheet({ title, message, field, confirm, cancel, kind, onConfirm }) {
  const sheet = el('div', { class: 'sheet', role: 'dialog', 'aria-modal': 'true', 'aria-label': title,
    'data-sheet': kind });
  const close = () => sheet.remove();
  const ok = el('button', { class: 'button primary', type: 'button', 'data-action': 'confirm' }, confirm);
  const no = el('button', { class: 'button', type: 'button', 'data-action': 'cancel' }, cancel);
  const input = field ? el('input', { type: 'text', class: 'sheet-field', placeholder: field.placeholder,
    'aria-label': field.placeholder, value: field.value }) : null;
  const run = () => {
    const value = input ? input.value : null;
    close();
    onConfirm(value);
  };
  ok.addEventListener('click', run);
  no.addEventListener('click', close);
  sheet.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') close();
    else if (event.key === 'Enter') run();
  });
  fill(sheet, el('div', { class: 'sheet-body' },
    el('h2', { class: 'sheet-title' }, title),
    message ? el('p', { class: 'row-detail' }, message) : null,
    input,
    field?.note ? el('p', { class: 'row-detail' }, field.note) : null,
    el('div', { class: 'sheet-actions' }, no, ok)));
  return { sheet, focus: () => (input ?? ok).focus() };
}

// The card of `page` (a person page view). `on.page(next)` gets the page a
// person action answered with (null when the person is gone), `on.gone()`
// is told after a forget, `on.openCall(id)` opens a call.
function personCard(page, on) {
  const card = el('article', { class: 'person-card', 'data-person': String(page.id) });
  const words = page.words ?? {};
  const actions = page.actions ?? {};
  const show = (parts) => {
    card.append(parts.sheet);
    parts.focus();
  };
  // A rejected call keeps the card as it is and says that it did not
  // happen (never with the failure text itself).
  const answer = (promise) => promise.then((next) => on.page(next), showFailure);
  // A link action answers true when it happened.
  const happened = (promise) => promise.then((done) => { if (done !== true) showFailure(); }, showFailure);

  const rename = el('button', { class: 'button', type: 'button', 'data-action': 'rename' }, String(actions.rename ?? ''));
  rename.addEventListener('click', () => show(personSheet({
    kind: 'rename', title: String(actions.rename_title ?? ''), confirm: String(actions.save ?? ''),
    cancel: String(words.cancel ?? ''),
    field: { placeholder: String(actions.name ?? ''), value: String(page.name ?? ''), note: String(actions.every_call ?? '') },
    onConfirm: (name) => answer(call('rename_person', { id: page.id, name, from: on.from ?? null })),
  })));
  const forget = el('button', { class: 'button danger', type: 'button', 'data-action': 'forget' }, String(actions.forget ?? ''));
  forget.addEventListener('click', () => show(personSheet({
    kind: 'forget', title: String(actions.forget_title ?? ''), message: String(actions.forget_message ?? ''),
    confirm: String(actions.forget_button ?? ''), cancel: String(words.cancel ?? ''),
    // A failure leaves the person, and says so.
    onConfirm: () => call('forget_person', { id: page.id }).then(() => on.gone(), showFailure),
  })));
  const agents = typeof actions.agents === 'string'
    ? el('button', { class: 'button', type: 'button', 'data-action': 'agents' }, actions.agents) : null;
  if (agents) {
    // With agent access on, `agents_out` holds a text exactly when the
    // person is kept from agents: the button turns that around.
    const out = page.agents_out === null;
    agents.addEventListener('click', () => answer(call('set_agents_out', { id: page.id, out, from: on.from ?? null })));
  }

  const links = (Array.isArray(page.links) ? page.links : []).map((link) => {
    const open = el('button', { class: 'button small', type: 'button', 'data-action': 'open' }, String(words.open ?? ''));
    open.addEventListener('click', () => { happened(call('open_link', { url: link.url })); });
    const copy = el('button', { class: 'button small', type: 'button', 'data-action': 'copy' }, String(words.copy ?? ''));
    copy.addEventListener('click', () => {
      copyText(String(link.copy ?? '')).then((done) => { if (!done) showFailure(); });
    });
    const remove = el('button', { class: 'button small', type: 'button', 'data-action': 'remove-link' },
      String(words.remove_link ?? ''));
    remove.addEventListener('click', () => show(personSheet({
      kind: 'remove-link', title: String(link.remove_title ?? ''), message: String(link.remove_message ?? ''),
      confirm: String(words.remove ?? ''), cancel: String(words.cancel ?? ''),
      onConfirm: () => answer(call('remove_link', { id: page.id, url: link.url, from: on.from ?? null })),
    })));
    // Sending needs a call whose notes are ready; the view offers it only then.
    let send = null;
    if (typeof link.send === 'string') {
      send = el('button', { class: 'button small', type: 'button', 'data-action': 'send' }, link.send);
      send.addEventListener('click', () => {
        happened(call('send_notes', { id: page.id, url: link.url, from: on.from ?? null, date: null }));
      });
    }
    const handle = String(link.handle ?? '');
    return el('li', { class: `person-link link-${String(link.kind)}`, 'data-url': String(link.url) },
      el('span', { class: 'link-label' }, String(link.label ?? '')),
      el('span', { class: 'link-handle ellipsis', title: handle }, handle),
      el('span', { class: 'link-seen' }, String(link.seen ?? '')),
      el('span', { class: 'link-buttons' }, send, open, copy, remove));
  });

  const together = page.together;
  const steps = (section) => {
    const list = Array.isArray(section?.steps) ? section.steps : [];
    if (list.length === 0) return null;
    return el('section', { class: 'person-steps' },
      el('h4', {}, String(section.title ?? '')),
      el('ul', {}, list.map((s) => {
        const item = el('li', { class: 'person-step', 'data-call': String(s.call) },
          el('span', { class: 'step-text' }, String(s.text ?? '')),
          el('span', { class: 'step-from' }, String(s.from ?? '')));
        item.addEventListener('click', () => on.openCall(s.call));
        return item;
      })),
      typeof section.more === 'string' ? el('p', { class: 'more' }, section.more) : null);
  };
  const hasSteps = together && [together.theirs, together.yours].some((s) => Array.isArray(s?.steps) && s.steps.length > 0);

  // DOM append writes a null as the text "null": the parts left out are dropped.
  card.append(...[
    el('header', { class: 'person-head' },
      el('h1', { class: 'person-title ellipsis', title: String(page.name ?? '') }, String(page.name ?? '')),
      el('p', { class: 'person-voice', 'data-known': String(Boolean(page.voice_known)) }, String(page.voice ?? '')),
      typeof page.agents_out === 'string' ? el('p', { class: 'person-agents' }, page.agents_out) : null,
      el('div', { class: 'person-actions' }, rename, agents, forget)),
    el('section', { class: 'person-links' },
      el('h3', {}, String(words.links ?? '')),
      links.length > 0 ? el('ul', {}, links) : el('p', { class: 'empty' }, String(page.no_links ?? '')),
      typeof page.send_help === 'string' ? el('p', { class: 'row-detail person-send-help' }, page.send_help) : null),
    together ? el('section', { class: 'person-together' },
      el('h3', {}, String(words.together ?? '')),
      (together.lines ?? []).map((line) => el('p', { class: 'together-line' }, String(line))),
      el('ul', { class: 'together-calls' }, (together.calls ?? []).map((c) => {
        const item = el('li', { class: 'together-call', 'data-call': String(c.id) },
          el('span', { class: 'ellipsis', title: String(c.title ?? '') }, String(c.title ?? '')),
          el('span', { class: 'call-day' }, String(c.day ?? '')));
        item.addEventListener('click', () => on.openCall(c.id));
        return item;
      }))) : null,
    hasSteps ? el('section', { class: 'person-todo' },
      el('h3', {}, String(words.to_do ?? '')), steps(together.theirs), steps(together.yours)) : null].filter((part) => part !== null));
  return card;
}
