// What the user types on the call page, kept until it is stored: My notes,
// held by call until its save is answered; the notes editor's edit, saved
// when the editor is left; both sent again on their own after a save that
// failed; the window's close held back once while any of it could not be
// saved; and redraws that keep the text being typed and the caret. A part of
// the notes page's one script (ui/notes/*.js, joined in order after the
// frame): it uses the frame's names and declares functions only.

// The pause in typing after which My notes is saved, in milliseconds.
function padPauseMs() { return 1000; }
// After a save that failed, what it held is sent again this much later, and
// again after each try that fails, until it is stored: each wait twice the
// one before, up to a minute, so that a disk that stays full is not asked
// (and the log not written) every few seconds for hours.
function heldRetryMs(tries) { return Math.min(3000 * 2 ** tries, 60000); }

// Made on first use: the frame draws before the top-level lines of its
// parts have run.
//   pads      call id -> { text, unsent, failed }: My notes typed and not
//             known to be stored; `unsent` while no save of `text` has gone
//             out, `failed` once the last one failed;
//   stored    call id -> the My notes text stored or on its way there
//             (drawn from the call's page, or sent);
//   pause     the timer of the pause in typing;
//   retry     the timer of the next try of what failed, and `tries` the
//             tries in a row that failed;
//   saving    the last My notes save sent, after which the next one goes;
//   refused   a close was held back for what could not be saved: the next
//             one goes whatever happens (until everything is stored again).
function typing() {
  typing.held ??= { pads: new Map(), stored: new Map(), pause: null, retry: null, tries: 0, saving: null,
    refused: false };
  return typing.held;
}

// --- My notes ----------------------------------------------------------------

// Offered while the call is recorded too: what is jotted down then is woven
// into the notes when they are written. Text typed and not yet stored is
// drawn in place of the stored text, for as long as it is held. It is saved
// after a short pause in typing, when the field is left (also when a redraw
// had put it there, which the field's own change event does not see), when
// another call is shown and when the window closes, so that a crash loses at
// most the pause and a close nothing.
function scratchpad(page) {
  const v2 = page.v2 ?? {};
  const held = typing();
  const id = page.id;
  const entry = held.pads.get(id) ?? null;
  const stored = String(page.scratchpad ?? '');
  // With nothing held, the page says what is stored.
  if (!entry) held.stored.set(id, stored);
  // What other calls hold and have not sent yet goes now; what failed there
  // stays held for its call and is tried again on its own.
  padSend({ except: id });
  const area = el('textarea', { class: 'sheet-field scratchpad', placeholder: String(v2.scratchpad_hint ?? ''),
    'aria-label': String(v2.my_notes ?? ''), 'aria-invalid': entry?.failed ? 'true' : null });
  area.value = entry ? entry.text : stored;
  keptField(area, 'scratchpad', area.value);
  area.addEventListener('input', () => {
    padTyped(id, area.value);
    clearTimeout(held.pause);
    held.pause = setTimeout(() => padSend(), padPauseMs());
  });
  const leave = () => {
    clearTimeout(held.pause);
    held.pause = null;
    const now = held.pads.get(id);
    if (!now || now.text !== area.value) {
      if (!now && held.stored.get(id) === area.value) return;
      padTyped(id, area.value);
    }
    padSave(id);
  };
  area.addEventListener('change', leave);
  area.addEventListener('blur', leave);
  return el('details', { class: 'call-part my-notes', open: page.scratchpad || entry?.text ? true : null },
    el('summary', { class: 'group-title' }, String(v2.my_notes ?? '')), area);
}

function padTyped(id, text) {
  const entry = typing().pads.get(id) ?? { text, unsent: true, failed: false };
  entry.text = text;
  entry.unsent = true;
  typing().pads.set(id, entry);
}

// Sends what is held and not sent yet (and, with `failed`, what failed too),
// except for the call `except`. The answer settles once every save sent so
// far has been answered.
function padSend({ except = null, failed = false, told = true } = {}) {
  const held = typing();
  if (except === null) {
    clearTimeout(held.pause);
    held.pause = null;
  }
  for (const [id, entry] of held.pads) {
    if (id !== except && (entry.unsent || (failed && entry.failed))) padSave(id, told);
  }
  return held.saving ?? Promise.resolve();
}

// Saves what is held for the call unless it is what is stored or already on
// its way. Saves go one after the other, so the last text typed is the one
// stored. A failure is shown (`told`), and the text stays held, marked
// failed, and is sent again on its own a little later.
function padSave(id, told = true) {
  const held = typing();
  const entry = held.pads.get(id);
  if (!entry) return;
  const text = entry.text;
  if (held.stored.get(id) === text) {
    held.pads.delete(id);
    return;
  }
  if (!entry.unsent && !entry.failed) return;
  entry.unsent = false;
  entry.failed = false;
  held.stored.set(id, text);
  const previous = held.saving ?? Promise.resolve();
  const saving = previous.then(() => call('save_scratchpad', { id, text })).then(() => {
    const now = held.pads.get(id);
    if (now && now.text === text && !now.unsent) held.pads.delete(id);
    markHeld(id);
    nothingHeldNow();
    // Its answer is no page: the list and the page are asked for again.
    refresh();
  }, () => {
    if (held.stored.get(id) === text) held.stored.delete(id);
    const now = held.pads.get(id);
    if (now && now.text === text && !now.unsent) {
      now.failed = true;
      markHeld(id);
      retryHeldLater();
    }
    if (told) showFailure();
  });
  held.saving = saving;
  saving.finally(() => { if (held.saving === saving) held.saving = null; });
}

// The call is deleted: what was typed for it goes with it, and is not tried
// again.
function forgetTyped(id) {
  typing().pads.delete(id);
  typing().stored.delete(id);
  if (callEdit().notes?.id === id) callEdit().notes = null;
  nothingHeldNow();
}

// The field of the call as drawn says whether its text failed to save.
function markHeld(id) {
  for (const area of main.querySelectorAll('.scratchpad')) {
    if (area.closest('.call-page')?.dataset.id !== String(id)) continue;
    if (typing().pads.get(id)?.failed) area.setAttribute('aria-invalid', 'true');
    else area.removeAttribute('aria-invalid');
  }
}

// --- The notes editor ------------------------------------------------------

// The call's notes as Markdown, edited in place of the notes. Save stores
// them; leaving the editor for another call or tab, or closing the window,
// saves them as Save does; only Cancel drops the edit. An edit that could
// not be saved stays open on its call with what was typed, marked, and is
// sent again on its own until it is stored or changed.
function notesEditor(page) {
  const v2 = page.v2 ?? {};
  const edit = callEdit().notes;
  const area = el('textarea', { class: 'sheet-field notes-editor', 'aria-label': String(v2.editing_notes ?? ''),
    'aria-invalid': edit.failed !== null && edit.failed === edit.text ? 'true' : null });
  area.value = edit.text;
  keptField(area, 'notes', area.value);
  area.addEventListener('input', () => { edit.text = area.value; });
  const close = () => {
    callEdit().notes = null;
    nothingHeldNow();
    renderMain();
  };
  const save = actionButton(v2.save ?? '', 'save-notes', () => {
    save.disabled = true;
    saveNotesEdit().then(() => { save.disabled = false; });
  }, { class: 'button small primary' });
  const cancel = actionButton(v2.cancel ?? '', 'cancel-notes', close);
  return el('section', { class: 'call-part notes-editing' },
    el('h2', { class: 'group-title' }, String(v2.editing_notes ?? '')),
    area,
    el('div', { class: 'sheet-actions' }, cancel, save));
}

// Opens the editor on the call's notes as Markdown.
function openNotesEditor(page) {
  call('notes_markdown', { id: page.id }).then((text) => {
    if (typeof text !== 'string' || shownCall() !== page.id) return;
    callEdit().notes = { id: page.id, text, failed: null, sending: null };
    renderMain();
    main.querySelector('.notes-editor')?.focus();
  }, showFailure);
}

// Saves the open edit as it now stands; true once it is stored (or when no
// edit is open). The editor closes on the page its save answered with,
// unless the user typed on meanwhile (`show` false: the caller shows what
// comes next itself). A failure is shown (`told`) and marks the editor.
function saveNotesEdit({ told = true, show = true } = {}) {
  const edit = callEdit().notes;
  if (!edit) return Promise.resolve(true);
  const text = edit.text;
  if (edit.sending?.text === text) return edit.sending.done;
  const done = call('save_notes_edit', { id: edit.id, markdown: text }).then((next) => {
    if (callEdit().notes === edit) {
      if (edit.text === text) {
        callEdit().notes = null;
        if (show) takeChange(next);
      } else {
        edit.failed = null;
        if (next && typeof next === 'object' && next.id === shownCall()) setPage(next);
      }
    }
    nothingHeldNow();
    return true;
  }, () => {
    if (callEdit().notes === edit) {
      edit.failed = text;
      if (edit.text === text) main.querySelector('.notes-editor')?.setAttribute('aria-invalid', 'true');
      retryHeldLater();
    }
    if (told) showFailure();
    return false;
  });
  edit.sending = { text, done };
  done.finally(() => { if (edit.sending?.done === done) edit.sending = null; });
  return done;
}

// Runs `go`, a step that shows another call (`next`, null for another tab
// or a person), once the open notes edit is saved. An edit that cannot be
// saved keeps the editor open on its call, and that call stays picked.
function leavingEdit(next, go) {
  const edit = callEdit().notes;
  if (!edit || (next !== null && next === edit.id && state.tab === 'calls')) {
    go();
    return;
  }
  saveNotesEdit({ show: false }).then((saved) => { if (saved) go(); });
}

// --- Sent again, and the close ---------------------------------------------

function retryHeldLater() {
  const held = typing();
  if (held.retry !== null) return;
  held.retry = setTimeout(() => {
    held.retry = null;
    held.tries += 1;
    padSend({ failed: true, told: false });
    const edit = callEdit().notes;
    if (edit && edit.failed !== null && edit.failed === edit.text) saveNotesEdit({ told: false });
  }, heldRetryMs(held.tries));
}

function somethingFailed() {
  const edit = callEdit().notes;
  return [...typing().pads.values()].some((entry) => entry.failed) || Boolean(edit && edit.failed !== null);
}

// Once everything typed is stored again, a later close that fails is held
// back again.
function nothingHeldNow() {
  if (somethingFailed()) return;
  typing().refused = false;
  typing().tries = 0;
}

// The window is closing: what the user typed is saved first, what failed
// before included. The answer is false when some of it could not be saved:
// the window then stays open on that call with the failure line and the
// text (a close by a signal goes all the same). A second close goes
// whatever happens.
async function closingSave() {
  const [, edited] = await Promise.all([padSend({ failed: true }), saveNotesEdit()]);
  const saved = edited && ![...typing().pads.values()].some((entry) => entry.failed || entry.unsent);
  if (saved) {
    typing().refused = false;
    return true;
  }
  if (typing().refused) return true;
  typing().refused = true;
  showHeldCall();
  return false;
}

on('closing', () => closingSave());

// The call whose text could not be saved is the one shown: the open edit's,
// else the shown call when it holds such text, else the first that does.
function showHeldCall() {
  if (callEdit().notes) return;
  const failed = [...typing().pads].filter(([, entry]) => entry.failed).map(([id]) => id);
  if (failed.length === 0 || failed.includes(shownCall())) return;
  pick(failed[0]);
}

// --- Redraws under the user's hands ------------------------------------------

// What the user has open is not redrawn under them: the frame asks this
// before a redraw that nothing the user did asked for. Open are the notes
// editor and a focused text field (My notes, a question, a sheet's field) of
// the call that stays shown; once another call or tab is to be shown, the
// page that held them goes.
function callEditing() {
  const edit = callEdit().notes;
  if (edit) return edit.id === shownCall();
  const focused = document.activeElement;
  if (!focused || !main.contains(focused)) return false;
  if (focused.tagName !== 'TEXTAREA' && !(focused.tagName === 'INPUT' && focused.type === 'text')) return false;
  const page = focused.closest('.call-page');
  return !page || page.dataset.id === String(shownCall());
}

// A text field of the call page whose typing outlives a redraw: `key` finds
// its counterpart in the page drawn next, `drawn` is the text it was drawn
// with.
function keptField(node, key, drawn) {
  node.dataset.keep = key;
  node.vobiDrawn = drawn;
  return node;
}

// Draws with `draw` (the detail column, the side column or both) so that
// what the user is typing, and where, is not lost. A field of the call page
// that holds text other than what it was drawn with keeps that text in the
// page drawn next (inside a part unfolded again). The element that had the
// focus, wherever it stood (a field of the call page, the search field, a
// row or tab of the side), has it again with its caret, selection and scroll,
// whichever road redrew it: a reply, a poll, a row brought up to date. Calls
// inside a redraw that keeps the fields draw at once.
function keepingFields(draw) {
  if (keepingFields.inside) {
    draw();
    return;
  }
  keepingFields.inside = true;
  try {
    const saved = focusedState(document);
    const again = saved ? counterpartOf(saved.node) : null;
    const typed = [...main.querySelectorAll('[data-keep]')].filter((field) => field.value !== field.vobiDrawn)
      .map((field) => ({ key: field.dataset.keep, call: field.closest('.call-page')?.dataset.id ?? null,
        text: field.value }));
    draw();
    for (const kept of typed) {
      const field = keptFieldOf(kept.key, kept.call);
      if (!field) continue;
      if (field.value !== kept.text) field.value = kept.text;
      const part = field.closest('details');
      if (part && !part.open) part.open = true;
    }
    const node = again?.();
    if (!node || node === saved.node) {
      refocus(node, saved);
      return;
    }
    const part = node.closest('details');
    if (part && !part.open) part.open = true;
    refocus(node, saved, { typed: saved.node.dataset.keep !== undefined && typedIn(saved.node) });
  } finally {
    keepingFields.inside = false;
  }
}

function keptFieldOf(key, callId) {
  return [...main.querySelectorAll(`[data-keep="${CSS.escape(key)}"]`)]
    .find((node) => (node.closest('.call-page')?.dataset.id ?? null) === callId) ?? null;
}

// How to find `node` again after a redraw: a kept field by its key in its
// call's page, a row of the side by its id, a tab by its key; an element the
// redraw keeps (the search field) is itself.
function counterpartOf(node) {
  if (node.dataset?.keep !== undefined) {
    const call = node.closest('.call-page')?.dataset.id ?? null;
    return () => keptFieldOf(node.dataset.keep, call);
  }
  const within = side.contains(node) ? side : main.contains(node) ? main : null;
  if (!within) return () => node;
  for (const [selector, key] of [['.call-row', 'id'], ['.person-row', 'id'], ['.tab', 'key']]) {
    if (!node.matches(selector) || node.dataset[key] === undefined) continue;
    const found = `${selector}[data-${key}="${CSS.escape(node.dataset[key])}"]`;
    return () => (node.isConnected ? node : within.querySelector(found));
  }
  return () => (node.isConnected ? node : null);
}
