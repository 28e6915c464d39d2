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
    forgetTyped(page.id);
    // A failure is not shown: the list asked again shows whether the call went.
    call('delete_call', { id: page.id }).catch(() => {}).finally(() => {
      if (state.call === page.id) state.call = null;
      setPage(null);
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

// What the user has open on the call page: the notes editor's edit (see
// 15-typing.js), the ask panel's answer and the dismissed banner, which
// outlive a redraw. Made on first use: the frame draws before the top-level
// lines of its parts have run.
function callEdit() {
  callEdit.open ??= { notes: null, answer: null, bannerGone: false, rewriting: null };
  return callEdit.open;
}

// The figures of a call page that move while nothing else does: the length
// of a call being recorded. Their own text is written into the page drawn.
const callFigures = new Set(['duration', 'minutes', 'day']);

// Whether `next` differs from `page` in its figures only.
function callFiguresOnly(page, next) {
  if (page.id !== next.id) return false;
  const keys = Object.keys(next);
  if (keys.length !== Object.keys(page).length) return false;
  return keys.every((key) => callFigures.has(key) || (key in page && JSON.stringify(page[key]) === JSON.stringify(next[key])));
}

function callMeta(page) {
  return [page.day, page.minutes, page.app].filter((t) => t).map(String).join(' \u00b7 ');
}

function callPageFigures(page) {
  for (const drawn of main.querySelectorAll('.call-page')) {
    if (drawn.dataset.id !== String(page.id)) continue;
    const meta = drawn.querySelector('.call-page-meta');
    const text = callMeta(page);
    if (meta?.firstChild?.nodeType === Node.TEXT_NODE && meta.firstChild.nodeValue !== text) {
      meta.firstChild.nodeValue = text;
    }
  }
}

// What a change's answer does to the page. The call page as it now stands
// is drawn from the answer and only the list is asked for again. Null (the
// change did not happen): the page is drawn as it was and everything is
// asked for again.
function takeChange(next) {
  if (next && typeof next === 'object' && next.id === shownCall()) {
    setPage(next);
    redrawPage();
    refresh({ page: false });
    return next;
  }
  redrawPage();
  refresh();
  return null;
}

// A failed change: the page stays as it was, drawn again, and the user is
// told.
function failedChange() {
  showFailure();
  redrawPage();
  return null;
}

function changeCall(name, args) {
  return call(name, args).then(takeChange, failedChange);
}

// A change whose null answer means that the user's action did not happen
// (a box ticked, a toggle pressed; why is in the log): the user is told,
// and the page drawn as stored.
function actionCall(name, args) {
  return call(name, args).then((next) => {
    if (!next || typeof next !== 'object') showFailure();
    return takeChange(next);
  }, failedChange);
}

function actionButton(text, action, onClick, extra = {}) {
  const button = el('button', { class: 'button small', type: 'button', 'data-action': action, ...extra }, String(text));
  button.addEventListener('click', onClick);
  return button;
}

// The naming popover of a voice chip: the question, why the name is offered,
// the name field, and what saving teaches (only a voice with a print can be
// known again). A name that cannot be saved opens it again with the failure
// text.
function nameVoice(page, chip, failed = false) {
  const texts = page.naming ?? {};
  const ask = chip.ask ?? {};
  const why = [failed ? texts.failed : null, ask.why].filter((t) => typeof t === 'string').join('\n');
  const { sheet, focus } = personSheet({
    title: String(ask.title ?? ''),
    message: why || null,
    field: { placeholder: String(texts.name ?? ''), value: String(ask.draft ?? ''), note: ask.learns ? String(texts.learns ?? '') : '' },
    confirm: String(texts.save ?? ''),
    cancel: String(texts.cancel ?? ''),
    kind: 'naming',
    onConfirm: (name) => saveVoiceName(page, chip, name ?? ''),
  });
  sheet.dataset.label = String(chip.label ?? '');
  document.body.append(sheet);
  focus();
}

function saveVoiceName(page, chip, name) {
  call('name_voice', { id: page.id, label: String(chip.label ?? ''), name })
    .then(takeChange, () => nameVoice(page, chip, true));
}

function chipOf(page, c) {
  const kind = String(c.kind);
  const attrs = { class: `chip chip-${kind} ${colourClass(c.colour)}`, title: c.help ?? null,
    'data-label': c.label ?? null };
  if (kind === 'offered') {
    const button = el('button', { ...attrs, type: 'button', 'data-action': 'accept-name' }, String(c.text ?? ''));
    button.addEventListener('click', () => saveVoiceName(page, c, String(c.offer ?? '')));
    return button;
  }
  if (kind !== 'voice' || !c.ask) return el('span', attrs, String(c.text ?? ''));
  const button = el('button', { ...attrs, type: 'button', 'data-action': c.person ? 'open-person' : 'name' },
    String(c.text ?? ''));
  if (!c.person) {
    button.addEventListener('click', () => nameVoice(page, c));
    return button;
  }
  // A named voice opens the person's card; renaming it in this call is the
  // small button beside it.
  button.addEventListener('click', () => pickPerson(c.person, page.id));
  const rename = el('button', { class: 'chip chip-rename', type: 'button', 'data-action': 'rename',
    'data-label': c.label ?? null, title: page.naming?.rename ?? null, 'aria-label': page.naming?.rename ?? null },
  '\u2026');
  rename.addEventListener('click', () => nameVoice(page, c));
  return el('span', { class: 'chip-pair' }, button, rename);
}

function stepOf(page, st, index) {
  const box = el('input', { type: 'checkbox', class: 'step-box', checked: Boolean(st.done),
    'aria-label': String(st.task ?? ''), 'data-index': String(index) });
  box.addEventListener('change', () => actionCall('tick_step', { id: page.id, index }));
  return el('label', { class: `step ${colourClass(st.colour)}`, 'data-done': String(Boolean(st.done)) },
    box,
    el('span', { class: 'step-text' }, String(st.task ?? ''),
      st.owner ? el('span', { class: 'owner' }, ` \u2014 ${String(st.owner)}`) : null,
      st.deadline ? el('span', { class: 'owner' }, ` \u00b7 ${String(st.deadline)}`) : null));
}

// The summary, under its topics when the call of ideas has them.
function summaryOf(page) {
  const lines = Array.isArray(page.summary) ? page.summary : [];
  const bullet = (t) => el('p', { class: 'bullet' }, String(t ?? ''));
  if (!Array.isArray(page.idea_groups)) return lines.map(bullet);
  return page.idea_groups.map((g) => el('div', { class: 'idea-group' },
    typeof g.topic === 'string' ? el('h3', { class: 'idea-topic' }, g.topic) : null,
    list(g.lines, (i) => bullet(lines[i]))));
}

function toolBar(page) {
  const buttons = page.buttons ?? {};
  const v2 = page.v2 ?? {};
  const hasNotes = page.transcript_open === false;
  const tools = [];
  const editing = callEdit().notes && callEdit().notes.id === page.id;
  if (hasNotes && !page.writing && !editing) {
    tools.push(actionButton(v2.edit_notes ?? '', 'edit-notes', () => openNotesEditor(page)));
    tools.push(rewriteMenu(page));
  }
  // The share menu and the player are parts of their own; each draws its
  // piece of the bar when it is there.
  if (buttons.share && typeof callShareMenu === 'function') tools.push(callShareMenu(page));
  for (const [key, command] of [['memory', 'leave_out'], ['agents', 'call_agents_out']]) {
    const toggle = buttons[key];
    if (!toggle || typeof toggle !== 'object') continue;
    tools.push(actionButton(toggle.title ?? '', `${key}-toggle`,
      () => actionCall(command, { id: page.id, out: !toggle.out }), { 'aria-pressed': String(Boolean(toggle.out)) }));
  }
  if (typeof buttons.delete === 'string') {
    tools.push(actionButton(buttons.delete, 'delete', () => deleteCall(page), { class: 'button small danger' }));
  }
  return el('div', { class: 'call-tools', role: 'toolbar' }, tools);
}

function rewriteMenu(page) {
  const v2 = page.v2 ?? {};
  const wrap = el('span', { class: 'menu-wrap' });
  if (callEdit().rewriting === page.id) {
    wrap.append(el('span', { class: 'call-busy', 'data-part': 'rewriting' }, String(v2.rewriting ?? '')));
    return wrap;
  }
  const menu = el('div', { class: 'menu', role: 'menu', hidden: true, 'aria-label': String(v2.rewrite_title ?? '') });
  const open = actionButton(v2.rewrite ?? '', 'rewrite', () => {
    menu.hidden = !menu.hidden;
    open.setAttribute('aria-expanded', String(!menu.hidden));
  }, { title: v2.rewrite_title ?? null, 'aria-haspopup': 'menu', 'aria-expanded': 'false' });
  for (const [key, label] of Array.isArray(v2.templates) ? v2.templates : []) {
    const item = el('button', { class: 'menu-item', type: 'button', role: 'menuitemradio', 'data-template': String(key),
      'aria-checked': String(page.template === key) }, String(label));
    item.addEventListener('click', () => {
      callEdit().rewriting = page.id;
      renderMain();
      // On a failure the old page stays.
      call('rewrite_notes', { id: page.id, template: String(key) }).then((next) => {
        callEdit().rewriting = null;
        takeChange(next);
      }, () => {
        callEdit().rewriting = null;
        failedChange();
      });
    });
    menu.append(item);
  }
  // Escape closes it, as the button does again.
  const close = () => {
    menu.hidden = true;
    open.setAttribute('aria-expanded', 'false');
  };
  wrap.addEventListener('keydown', (event) => { if (event.key === 'Escape') close(); });
  wrap.append(open, menu);
  return wrap;
}

function askPanel(page) {
  const v2 = page.v2 ?? {};
  const answer = callEdit().answer && callEdit().answer.id === page.id ? callEdit().answer : null;
  const input = el('input', { type: 'text', class: 'sheet-field ask-input', placeholder: String(v2.ask_placeholder ?? ''),
    'aria-label': String(v2.ask_title ?? '') });
  keptField(input, 'ask', '');
  const out = el('div', { class: 'ask-answer', 'data-state': answer?.state ?? 'none' }, answer ? answer.text : null);
  const ask = (recipe, question) => {
    callEdit().answer = { id: page.id, state: 'asking', text: '\u2026' };
    out.dataset.state = 'asking';
    out.textContent = callEdit().answer.text;
    call('ask_call', { id: page.id, recipe, question }).then((text) => {
      callEdit().answer = { id: page.id, state: 'answered', text: String(text ?? '') };
    }).catch(() => {
      callEdit().answer = { id: page.id, state: 'failed', text: String(v2.ask_failed ?? '') };
    }).finally(() => {
      out.dataset.state = callEdit().answer.state;
      out.textContent = callEdit().answer.text;
    });
  };
  input.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && input.value.trim()) ask('', input.value.trim());
  });
  const recipes = el('div', { class: 'recipes' }, (Array.isArray(v2.recipes) ? v2.recipes : []).map(([key, label]) =>
    actionButton(label, 'recipe', () => ask(String(key), ''), { 'data-recipe': String(key) })));
  return el('details', { class: 'call-part ask-panel', open: answer ? true : null },
    el('summary', { class: 'group-title' }, String(v2.ask_title ?? '')),
    input, recipes, out);
}

function upgradeBanner(page) {
  if (!page.upgrade_nudge || callEdit().bannerGone) return null;
  const v2 = page.v2 ?? {};
  const banner = el('div', { class: 'note banner', 'data-part': 'upgrade' },
    el('span', { class: 'banner-text' }, String(v2.upgrade_text ?? '')));
  const upgrade = actionButton(v2.upgrade_btn ?? '', 'upgrade',
    () => call('open_settings_tab', { tab: 'notes' }).catch(showFailure));
  const dismiss = actionButton(v2.dismiss ?? '', 'dismiss-banner', () => {
    // Hidden first; whether the marker was written does not matter here, and
    // a failure is not shown.
    callEdit().bannerGone = true;
    banner.remove();
    call('dismiss_upgrade_banner', {}).catch(() => {});
  });
  banner.append(upgrade, dismiss);
  return banner;
}

function stateLine(page) {
  if (typeof page.state !== 'string') return null;
  const retry = typeof page.buttons?.try_again === 'string'
    ? actionButton(page.buttons.try_again, 'try-again', () => changeCall('try_again', { id: page.id }))
    : null;
  return el('p', { class: 'call-state-line', 'data-writing': String(Boolean(page.writing)) }, page.state, retry);
}

function callPage(page) {
  const editing = callEdit().notes && callEdit().notes.id === page.id;
  if (callEdit().notes && !editing) callEdit().notes = null;
  const meta = callMeta(page);
  const head = el('header', { class: 'call-head' },
    el('h1', { class: 'call-page-title' }, String(page.title ?? '')),
    el('p', { class: 'call-page-meta' }, meta,
      typeof page.model_badge === 'string' ? el('span', { class: 'badge', title: page.model_id ?? null },
        page.model_badge) : null),
    toolBar(page));
  const chips = el('div', { class: 'chips' }, list(page.chips, (c) => chipOf(page, c)));
  const section = (title, body, part) => (body.length ? el('section', { class: 'call-part', 'data-part': part },
    el('h2', { class: 'group-title' }, String(title ?? '')), body) : null);
  const notes = editing ? [notesEditor(page)] : [
    // The summary lines are the sections' items in short: one or the other.
    Array.isArray(page.sections) && page.sections.length > 0 ? null : section(page.summary_title, summaryOf(page), 'summary'),
    ...list(page.sections, (s) => section(s.heading, list(s.items, (i) => el('div', { class: 'item' },
      el('p', { class: 'bullet' }, String(i.text ?? '')),
      list(i.details, (d) => el('p', { class: 'detail' }, String(d))))), 'section')),
    section(page.decisions_title, list(page.decisions, (t) => el('p', { class: 'bullet' }, String(t))), 'decisions'),
    section(page.steps_title, list(page.steps, (st, index) => stepOf(page, st, index)), 'steps'),
  ];
  return el('article', { class: 'call-page', 'data-id': String(page.id) },
    head,
    chips,
    stateLine(page),
    upgradeBanner(page),
    typeof page.draft === 'string' ? el('p', { class: 'note' }, page.draft) : null,
    list(page.notices, (n) => el('p', { class: 'note notice', 'data-kind': String(n.kind) }, String(n.text ?? ''))),
    notes,
    typeof page.no_notes === 'string' ? el('p', { class: 'empty' }, page.no_notes) : null,
    scratchpad(page),
    hasAnyNotes(page) ? askPanel(page) : null,
    page.has_audio && typeof callPlayer === 'function' ? callPlayer(page) : null,
    transcriptPart(page));
}

// Lines built at a time: enough to fill a tall window several times over.
const transcriptPiece = 200;
// How far below the visible part the next piece is already built, in pixels.
const transcriptAhead = 1200;
// A reader who has scrolled past the lines built (a drag to the bottom of a
// long call) would otherwise wait a frame for every piece: then a turn builds
// several, as many as fit in about three frames' time.
const transcriptCatchUpPieces = 5;
const transcriptCatchUpMs = 50;

function transcriptLine(page, t) {
  return el('p', { class: 'line' },
    el('span', { class: `speaker ${colourClass(t.colour)}` }, String(t.name ?? '')),
    lineClock(page, t),
    el('span', { class: 'said' }, lineText(t)));
}

// The transcript. Folded it is its title only; unfolded, its lines are built
// in pieces, the next one as the end of those built scrolls near the view, so
// a call of many thousand turns opens at once. Whether it is open and how
// much is built outlive a redraw of the page.
function transcriptPart(page) {
  const turns = Array.isArray(page.transcript) ? page.transcript : [];
  const kept = callEdit().transcript?.id === page.id ? callEdit().transcript : null;
  // A redraw builds the pieces anew, and a piece not yet drawn again takes
  // the height its counterpart had: every line stays where it was, the one
  // at the top of the view too.
  let drawn = kept ? drawnTranscript(page.id) : { heights: [], top: null };
  // The height of one line as last drawn, for the pieces not drawn yet.
  let lineHeight = 0;
  const details = el('details', { class: 'call-part transcript', 'data-turns': String(turns.length),
    open: (kept ? kept.open : page.transcript_open) ? true : null },
  el('summary', { class: 'group-title' }, String(page.transcript_title ?? '')));
  const lines = el('div', { class: 'transcript-lines' });
  const end = el('div', { class: 'transcript-end', 'aria-hidden': 'true' });
  let built = 0;
  let watcher = null;
  // The next piece, or several while the end of what is built is in sight.
  const buildMore = (caught) => {
    // Measured once a turn, before it adds anything: the last piece was laid
    // out at the frame before, and nothing added since is laid out for it.
    const before = lines.lastElementChild;
    if (before && before.childElementCount > 0) {
      const height = before.getBoundingClientRect().height / before.childElementCount;
      if (height > 0) lineHeight = height;
    }
    const started = performance.now();
    let pieces = 0;
    do {
      buildTo(built + transcriptPiece);
      pieces += 1;
    } while (caught && built < turns.length && pieces < transcriptCatchUpPieces
      && performance.now() - started < transcriptCatchUpMs);
  };
  const buildTo = (count) => {
    const upTo = Math.min(turns.length, count);
    // Each piece is a block of its own that is laid out only while it is
    // near the view, so that a piece costs the same at any depth. Until it
    // is, it stands as high as its counterpart before a redraw, else as high
    // as its lines would be if drawn like the ones before, so that the view
    // lands near the line it is sent to.
    while (built < upTo) {
      const piece = el('div', { class: 'transcript-piece' });
      const last = Math.min(upTo, built + transcriptPiece);
      const height = drawn.heights[lines.childElementCount] ?? (lineHeight > 0 ? lineHeight * (last - built) : 0);
      if (height > 0) piece.style.containIntrinsicHeight = `auto ${height}px`;
      for (; built < last; built += 1) piece.append(transcriptLine(page, turns[built]));
      lines.append(piece);
    }
    details.dataset.built = String(built);
    callEdit().transcript = { id: page.id, open: details.open, built };
    if (built >= turns.length) {
      lines.dataset.whole = 'true';
      watcher?.disconnect();
      main.removeEventListener('scroll', nearEnd);
      end.remove();
    } else if (watcher) {
      // Asked afresh: the end may still be near the view after this piece.
      watcher.unobserve(end);
      watcher.observe(end);
    }
  };
  // The user's scrolling is answered at its own frame: the end near the view
  // brings the next piece then, without waiting for the observer's turn.
  function nearEnd() {
    if (!details.isConnected) {
      main.removeEventListener('scroll', nearEnd);
      watcher?.disconnect();
      return;
    }
    if (!details.open || built >= turns.length) return;
    const top = end.getBoundingClientRect().top;
    const bottom = main.getBoundingClientRect().bottom;
    if (top <= bottom + transcriptAhead) buildMore(top <= bottom);
  }
  const unfold = () => {
    callEdit().transcript = { id: page.id, open: details.open, built };
    if (!details.open || lines.isConnected) return;
    details.append(lines, end);
    buildTo(Math.max(transcriptPiece, kept?.built ?? 0));
    if (drawn.top) keepTopLine(lines, drawn.top);
    // Only for the page that replaced the one measured.
    drawn = { heights: [], top: null };
    if (built >= turns.length) return;
    watcher = new IntersectionObserver((seen) => {
      const near = seen.filter((entry) => entry.isIntersecting);
      if (near.length > 0) {
        buildMore(near.some((entry) => entry.boundingClientRect.top <= (entry.rootBounds?.bottom ?? 0) - transcriptAhead));
      }
    }, { root: main, rootMargin: `0px 0px ${transcriptAhead}px 0px` });
    watcher.observe(end);
    main.addEventListener('scroll', nearEnd, { passive: true });
  };
  details.addEventListener('toggle', unfold);
  unfold();
  return details;
}

// The call's transcript as it stands in the page, before the page is drawn
// again: the heights of its pieces, drawn or not, and the line at the top of
// the view (its piece, its place in it and how far below the top it starts),
// or null when no line is there.
function drawnTranscript(id) {
  const part = [...main.querySelectorAll('.call-page')].find((drawn) => drawn.dataset.id === String(id));
  const lines = part?.querySelector('.transcript-lines');
  if (!lines) return { heights: [], top: null };
  const heights = [...lines.children].map((piece) => piece.getBoundingClientRect().height);
  const view = main.getBoundingClientRect();
  const line = document.elementFromPoint(view.left + view.width / 2, view.top + 1)?.closest('.line');
  const piece = line?.parentElement;
  if (!line || piece?.parentElement !== lines) return { heights, top: null };
  return {
    heights,
    top: { piece: [...lines.children].indexOf(piece), line: [...piece.children].indexOf(line),
      below: line.getBoundingClientRect().top - view.top },
  };
}

// Once the page drawn again is in place, the line that was at the top of the
// view is brought back there, whatever changed above it, and kept there
// until the reader scrolls. What is above it settles over the next frames:
// a piece near the view is laid out only then, at the height its lines now
// take (a voice named with a name that wraps makes each of its lines
// taller), and the view moving it back may bring other pieces near. So the
// line is put back after every layout that changed a height above it,
// before that layout is drawn.
function keepTopLine(lines, top) {
  releaseTopLine();
  const kept = { scrolled: null, watcher: null };
  const line = () => (lines.isConnected ? lines.children[top.piece]?.children[top.line] : null);
  const putBack = () => {
    if (keepTopLine.kept !== kept) return;
    const at = line();
    // The page was drawn again, or the view scrolled by someone else.
    if (!at || (kept.scrolled !== null && Math.abs(main.scrollTop - kept.scrolled) > 1)) {
      releaseTopLine();
      return;
    }
    const moved = at.getBoundingClientRect().top - main.getBoundingClientRect().top - top.below;
    if (Math.abs(moved) >= 0.5) main.scrollTop += moved;
    kept.scrolled = main.scrollTop;
  };
  keepTopLine.kept = kept;
  queueMicrotask(() => {
    putBack();
    if (keepTopLine.kept !== kept) return;
    // Each height above the line: the page around the transcript, and the
    // pieces up to the line's own.
    kept.watcher = new ResizeObserver(putBack);
    kept.watcher.observe(lines.closest('.call-page') ?? lines);
    for (let k = 0; k <= top.piece && k < lines.children.length; k += 1) kept.watcher.observe(lines.children[k]);
  });
}

// The line kept at the top of the view is `keepTopLine.kept`: where the
// view was scrolled when it was last put back, and the watcher of the
// heights above it; none when no line is kept.
function releaseTopLine() {
  keepTopLine.kept?.watcher?.disconnect();
  keepTopLine.kept = null;
}

// The reader's own scrolling lets the line go at once.
for (const intent of ['wheel', 'keydown', 'mousedown', 'touchstart']) {
  main.addEventListener(intent, releaseTopLine, { capture: true, passive: true });
}
main.addEventListener('scroll', () => {
  const kept = keepTopLine.kept;
  if (kept && kept.scrolled !== null && Math.abs(main.scrollTop - kept.scrolled) > 1) releaseTopLine();
}, { passive: true });

// A call that has notes or a transcript can be asked about.
function hasAnyNotes(page) {
  return page.transcript_open === false || (Array.isArray(page.transcript) && page.transcript.length > 0);
}
