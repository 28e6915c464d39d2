// The Memory tab: remembering across calls on or off, its pause, rebuilding
// the index, forgetting everything, the voices Vobi knows and the calendar
// feed of the briefs. Every edit is one `memory_change`; its answer is the
// pane. A failed one asks for the pane again.
import { joinChunks as memoryChunks } from './shared.js';

// The pause row of the Memory and Agents tabs: a menu of the choices, or
// what is paused with a button that resumes. `onPick(id)` and `onResume()`
// send the edit.
function pauseControl(title, pause, lang, onPick, onResume) {
  if (pause.kind === 'paused') {
    const resume = el('button', { type: 'button', class: 'button', 'data-action': 'resume' }, pause.resume);
    resume.addEventListener('click', onResume);
    return row(title, memoryChunks([pause.until], lang), resume);
  }
  const select = el('select', { 'aria-label': pause.title, 'data-action': 'pause' },
    el('option', { value: '' }, pause.title));
  for (const c of pause.choices) select.append(el('option', { value: c.id }, c.title));
  select.selectedIndex = 0;
  select.addEventListener('change', () => {
    const id = select.value;
    select.selectedIndex = 0;
    if (id) onPick(id);
  });
  return row(title, null, select);
}

// The window follows the frame's height: while a sheet is open the frame
// holds the sheet body's own height and the sheet's padding around it.
// Called again when the sheet's content changes; `null` lets go.
function holdSheetHeight(body) {
  frame.style.minHeight = body ? `${body.scrollHeight + 32}px` : '';
}

// A confirmation sheet whose accented cancel button has the focus; Escape
// closes it, `onConfirm` runs after it closed.
function confirmSheet(opener, title, message, confirmText, cancelText, onConfirm) {
  const cancel = el('button', { type: 'button', class: 'button primary', 'data-action': 'cancel' }, cancelText);
  const confirm = el('button', { type: 'button', class: 'button danger', 'data-action': 'confirm' }, confirmText);
  const sheet = el('div', { class: 'sheet', role: 'alertdialog', 'aria-modal': 'true', 'aria-label': title },
    el('div', { class: 'sheet-body' },
      el('h2', { class: 'sheet-title' }, title),
      message ? el('p', { class: 'row-detail' }, message) : null,
      el('div', { class: 'sheet-actions' }, confirm, cancel)));
  const close = () => {
    sheet.remove();
    holdSheetHeight(null);
    if (opener?.isConnected) opener.focus();
  };
  cancel.addEventListener('click', close);
  confirm.addEventListener('click', () => {
    close();
    onConfirm();
  });
  sheet.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') close();
  });
  document.body.append(sheet);
  holdSheetHeight(sheet.firstChild);
  cancel.focus();
  return sheet;
}

{
  let container = null;
  // The calendar field as the user left it, kept across redraws.
  let briefs = '';

  const send = async (change) => {
    try {
      loader.take(await call('memory_change', { change }));
    } catch {
      showFailure();
      loader.forget();
      loader.load();
    }
  };

  async function loadBriefs(view, node) {
    if (view.calendar_ics.value.trim() === '') {
      briefs = '';
      node.textContent = '';
      return;
    }
    try {
      const found = await call('upcoming_briefs', { horizonMinutes: 180 });
      const titles = Array.isArray(found) ? found.map((b) => String(b?.title ?? '')).filter((t) => t) : [];
      briefs = titles.length ? `${view.calendar_ics.brief_title}: ${titles.join(' \u00b7 ')}` : '';
    } catch {
      briefs = '';
    }
    node.textContent = briefs;
  }

  function calendar(view) {
    const block = view.calendar_ics;
    const field = el('input', { type: 'text', class: 'field', id: 'calendar-ics', placeholder: block.hint,
      'aria-label': block.title, value: block.value });
    field.value = block.value;
    const brief = el('div', { class: 'row-detail', id: 'calendar-briefs', 'aria-live': 'polite' }, briefs);
    let sent = block.value;
    const store = async () => {
      if (field.value === sent) return;
      sent = field.value;
      try {
        await call('set_calendar_ics', { source: field.value });
      } catch {
        // The pane shows what is stored.
        showFailure();
      }
      loader.forget();
      await loader.load();
    };
    field.addEventListener('change', store);
    field.addEventListener('keydown', (event) => {
      if (event.key === 'Enter') store();
    });
    return section(block.title, el('div', { class: 'row column' }, field, brief));
  }

  function draw(view) {
    if (!container) return;
    keepingFocus(container, () => drawPane(view));
  }

  function drawPane(view) {
    document.documentElement.lang = view.lang;
    const toggle = switchControl(view.remember.title, view.on, (on) => send({ change: 'on', on }));
    const buttons = el('div', { class: 'buttons' });
    if (typeof view.rebuild === 'string') {
      const rebuild = el('button', { type: 'button', class: 'button', 'data-action': 'rebuild' }, view.rebuild);
      rebuild.addEventListener('click', () => send({ change: 'rebuild' }));
      buttons.append(rebuild);
    }
    const forget = el('button', { type: 'button', class: 'button', 'data-action': 'forget' }, view.forget);
    forget.addEventListener('click', () => confirmSheet(forget, view.confirm.title, view.confirm.message,
      view.confirm.button, view.confirm.cancel, () => send({ change: 'forgetEverything' })));
    buttons.append(forget);
    const show = el('button', { type: 'button', class: 'button', 'data-action': 'show-people',
      disabled: !view.voices.people }, view.voices.show);
    show.addEventListener('click', () => call('show_people').catch(showFailure));
    fill(container,
      section(null,
        row(view.remember.title, view.remember.text, toggle),
        view.pause ? pauseControl(view.pause_title, view.pause, view.lang,
          (id) => send({ change: 'pause', pause: id }), () => send({ change: 'resume' })) : null,
        row(view.memory, null, buttons)),
      el('p', { class: 'footnote' }, view.footer),
      section(null, row(view.voices.title, view.voices.text, show)),
      calendar(view));
    const briefNode = container.querySelector('#calendar-briefs');
    loadBriefs(view, briefNode);
  }

  const loader = viewLoader('memory_pane', draw);
  registerPane('memory', {
    show(node) {
      container = el('div', { class: 'pane', 'data-pane': 'memory' });
      node.append(container);
      loader.forget();
      loader.load();
    },
    refresh() {
      loader.load();
    },
  });
}
