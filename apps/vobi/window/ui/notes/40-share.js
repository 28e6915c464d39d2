// The call page's share menu and the print sheet. A part of the notes page's
// one script (ui/notes/*.js, joined in order after the frame): the call
// page's tool bar calls `callShareMenu`.
//
// With notes the menu offers the PDF and Markdown shares, saving either,
// the transcript switch, the copies and the chat apps with the people who
// can be sent the notes; without notes it is one "Copy Transcript" button.
// Printing lays the call's print sheet out as A4 pages (a header with the
// title, a footer with the page count) that only print shows, and then asks
// the window to print.

import { fillPlaceholder } from './shared.js';

const copiedMs = 1600;
// Points to millimetres, and the room the printer's own margins may take.
const mmPerPoint = 25.4 / 72;
const printMarginMm = 30;

// The transcript switch is kept per call while the window is open.
const shareTranscript = new Map();

// The menu that is open, closed by a click anywhere else.
let openShareMenu = null;
document.addEventListener('pointerdown', (event) => {
  if (openShareMenu && !openShareMenu.tools.contains(event.target)) openShareMenu.close();
});

// The call's start as the share texts date it: long date, short time, in the
// page's language and clock.
function shareDate(page, menu) {
  const at = Number(menu.at);
  if (!Number.isFinite(at)) return '';
  const options = { dateStyle: 'long', timeStyle: 'short', hour12: Boolean(page.hour12) };
  try {
    return new Intl.DateTimeFormat(page.lang || undefined, options).format(new Date(at * 1000));
  } catch {
    return new Intl.DateTimeFormat(undefined, options).format(new Date(at * 1000));
  }
}

// Through the window's clipboard tools, else the page's own clipboard.
async function copyText(text) {
  try {
    if ((await call('copy', { text })) === true) return true;
  } catch {
    // The page's own clipboard below.
  }
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}

function showCopied(tools, menu) {
  const mark = tools.querySelector('.share-copied');
  if (!mark) return;
  mark.textContent = String(menu.copied ?? '');
  mark.hidden = false;
  clearTimeout(mark.vobiTimer);
  mark.vobiTimer = setTimeout(() => { mark.hidden = true; }, copiedMs);
}

// --- The print sheet -----------------------------------------------------------

function sheetBlock(cls, ...children) {
  return el('div', { class: `print-block ${cls}` }, ...children);
}

// The sheet's content as blocks that a page break may fall between.
function sheetBlocks(sheet, lang) {
  const blocks = [];
  const people = Array.isArray(sheet.people) ? sheet.people.map(String) : [];
  const when = (() => {
    const at = Number(sheet.at);
    if (!Number.isFinite(at)) return '';
    const options = { dateStyle: 'full', timeStyle: 'short', hour12: Boolean(sheet.hour12) };
    try {
      return new Intl.DateTimeFormat(lang || undefined, options).format(new Date(at * 1000));
    } catch {
      return new Intl.DateTimeFormat(undefined, options).format(new Date(at * 1000));
    }
  })();
  let together = '';
  if (people.length > 0) {
    let list = people.join(', ');
    try {
      list = new Intl.ListFormat(lang || undefined, { style: 'long', type: 'conjunction' }).format(people);
    } catch {
      // The plain list above.
    }
    together = fillPlaceholder(String(sheet.with ?? ''), list);
  }
  blocks.push(sheetBlock('print-intro',
    el('h1', { class: 'print-title' }, String(sheet.title ?? '')),
    el('p', { class: 'print-when' }, [when, String(sheet.minutes ?? '')].filter((t) => t).join('  \u00b7  ')),
    together ? el('p', { class: 'print-with' }, together) : null));
  const heading = (title) => el('h2', { class: 'print-heading' },
    String(title ?? '').toLocaleUpperCase(lang || undefined).replace(/ /g, '\u00a0'));
  const section = (title, items, make) => {
    if (!Array.isArray(items) || items.length === 0) return;
    // The heading stays with the first entry.
    blocks.push(sheetBlock('print-section', heading(title), make(items[0])));
    for (const item of items.slice(1)) blocks.push(sheetBlock('print-entry', make(item)));
  };
  section(sheet.summary_title, sheet.summary, (t) => el('p', { class: 'print-bullet' }, String(t)));
  section(sheet.decisions_title, sheet.decisions, (t) => el('p', { class: 'print-bullet' }, String(t)));
  section(sheet.steps_title, sheet.steps, (s) => el('p', {
    class: `print-step ${colourClass(s.colour)}`, 'data-done': String(Boolean(s.done)) },
  el('span', { class: 'print-box' }, s.done ? '\u2611' : '\u2610'), ` ${String(s.task ?? '')}`,
  s.owner ? el('span', { class: 'print-owner' }, ` \u2014 ${String(s.owner)}`) : null));
  section(sheet.transcript_title, sheet.transcript, (t) => el('p', { class: 'print-turn' },
    el('span', { class: `print-speaker ${colourClass(t.colour)}` }, String(t.name ?? '')),
    el('span', { class: 'print-clock' }, String(t.clock ?? '')),
    el('span', { class: 'print-said' }, String(t.text ?? ''))));
  return blocks;
}

function printPage(sheet, height) {
  const body = el('div', { class: 'print-body' });
  const page = el('section', { class: 'print-page' },
    el('header', { class: 'print-head' }, String(sheet.title ?? '')),
    body,
    el('footer', { class: 'print-foot' },
      el('span', { class: 'print-footer' }, String(sheet.footer ?? '')),
      el('span', { class: 'print-count' })));
  page.style.height = `${height}mm`;
  return { page, body };
}

// Lays the sheet out as pages inside `holder`: blocks are added to a page
// until it overflows, and the one that overflowed starts the next page.
function layOutSheet(holder, sheet, lang) {
  const paper = Array.isArray(sheet.paper) ? sheet.paper.map(Number) : [595.28, 841.89];
  const width = paper[0] * mmPerPoint - printMarginMm / 2;
  const height = paper[1] * mmPerPoint - printMarginMm;
  holder.style.width = `${width}mm`;
  const pages = [];
  let current = null;
  for (const block of sheetBlocks(sheet, lang)) {
    if (!current) {
      current = printPage(sheet, height);
      holder.append(current.page);
      pages.push(current.page);
    }
    current.body.append(block);
    if (current.body.scrollHeight > current.body.clientHeight && current.body.childElementCount > 1) {
      block.remove();
      current = printPage(sheet, height);
      holder.append(current.page);
      pages.push(current.page);
      current.body.append(block);
    }
  }
  pages.forEach((p, i) => { p.querySelector('.print-count').textContent = `${i + 1} / ${pages.length}`; });
  return pages.length;
}

// The sheet of the last print stays (hidden on screen) until the next one:
// the print dialog prints the page after the command has answered. A print
// that could not be handed over is shown as failed.
async function printCall(page, command, args) {
  const transcript = shareTranscript.get(page.id) === true;
  let sheet;
  try {
    sheet = await call('print_sheet', { id: page.id, transcript });
  } catch {
    showFailure();
    return false;
  }
  if (!sheet || typeof sheet !== 'object') return false;
  document.querySelector('.print-sheet')?.remove();
  const holder = el('div', { class: 'print-sheet', 'data-id': String(page.id) });
  document.body.append(holder);
  holder.dataset.pages = String(layOutSheet(holder, sheet, page.lang));
  await document.fonts.ready;
  let done = false;
  try {
    done = (await call(command, args)) === true;
  } catch {
    done = false;
  }
  if (!done) showFailure();
  return done;
}

// --- The menu ------------------------------------------------------------------

function callShareMenu(page) {
  const menu = page.buttons?.share;
  if (!menu || typeof menu !== 'object') return null;
  const tools = el('div', { class: 'call-share' });
  const date = () => shareDate(page, menu);
  const transcript = () => shareTranscript.get(page.id) === true;
  const copied = el('span', { class: 'share-copied', role: 'status', hidden: true });

  const copyFrom = async (args) => {
    let text = null;
    try {
      text = await call('share_text', { id: page.id, date: date(), ...args });
    } catch {
      showFailure();
      return;
    }
    if (typeof text !== 'string') return;
    if (await copyText(text)) showCopied(tools, menu);
    else showFailure();
  };
  const shareFile = (pdf) => {
    const args = { id: page.id, date: date(), transcript: transcript(), pdf };
    if (pdf) printCall(page, 'share_file', args);
    else call('share_file', args).catch(showFailure);
  };

  if (!menu.notes) {
    const copy = el('button', { class: 'button small share-main', type: 'button', 'data-action': 'copy-transcript' },
      String(menu.copy_markdown ?? ''));
    copy.addEventListener('click', () => copyFrom({ chat: false }));
    tools.append(copy, copied);
    return tools;
  }

  const shares = Array.isArray(menu.share) ? menu.share.map(String) : [];
  const main = el('button', { class: 'button small share-main', type: 'button', 'data-action': 'share-pdf' },
    shares[0] ?? String(menu.title ?? ''));
  main.addEventListener('click', () => shareFile(true));
  const more = el('button', { class: 'button small share-more', type: 'button', 'aria-haspopup': 'menu',
    'aria-expanded': 'false', 'aria-label': String(menu.title ?? ''), title: String(menu.title ?? '') }, '\u25be');
  const list = el('div', { class: 'share-menu', role: 'menu', hidden: true, 'aria-label': String(menu.title ?? '') });

  const close = () => {
    list.hidden = true;
    more.setAttribute('aria-expanded', 'false');
    if (openShareMenu?.tools === tools) openShareMenu = null;
  };
  const item = (text, action, run, extra = {}) => {
    const button = el('button', { class: 'share-item', type: 'button', role: 'menuitem', 'data-action': action,
      ...extra }, String(text));
    button.addEventListener('click', () => {
      close();
      more.focus();
      run();
    });
    return button;
  };
  const separator = () => el('div', { class: 'share-separator', role: 'separator' });

  const items = [];
  if (shares.length === 2) {
    items.push(item(shares[0], 'share-pdf', () => shareFile(true)));
    items.push(item(shares[1], 'share-markdown', () => shareFile(false)));
  }
  if (typeof menu.save_pdf === 'string') {
    items.push(item(menu.save_pdf, 'save-pdf', () => printCall(page, 'save_pdf', { id: page.id })));
  }
  items.push(item(menu.save_markdown, 'save-markdown', () => {
    // False is also a cancelled dialog: only a failure is shown.
    call('save_share', { id: page.id, date: date(), transcript: transcript() }).catch(showFailure);
  }));
  if (typeof menu.transcript === 'string') {
    const check = el('input', { type: 'checkbox', checked: transcript() });
    check.addEventListener('change', () => shareTranscript.set(page.id, check.checked));
    items.push(separator(), el('label', { class: 'share-item share-check', role: 'menuitemcheckbox',
      'aria-checked': String(transcript()), 'data-action': 'transcript' }, check, String(menu.transcript)));
    check.addEventListener('change', () => check.parentElement.setAttribute('aria-checked', String(check.checked)));
  }
  items.push(separator());
  items.push(item(menu.copy_markdown, 'copy-markdown', () => copyFrom({ chat: false })));
  items.push(item(menu.copy_chat, 'copy-chat', () => copyFrom({ chat: true })));
  const apps = Array.isArray(menu.apps) ? menu.apps : [];
  const drafts = Array.isArray(menu.drafts) ? menu.drafts : [];
  if (apps.length > 0 || drafts.length > 0) {
    const sub = el('div', { class: 'share-sub', role: 'group', hidden: true, 'aria-label': String(menu.copy_for ?? '') },
      apps.map((name, app) => item(name, 'copy-for', () => copyFrom({ chat: true, app }), { 'data-app': app })),
      drafts.length > 0 ? separator() : null,
      drafts.map((text, index) => item(text, 'send', () => {
        call('send_share', { id: page.id, date: date(), index })
          .then((sent) => { if (sent !== true) showFailure(); }, showFailure);
      }, { 'data-index': index })));
    const open = el('button', { class: 'share-item share-submenu', type: 'button', role: 'menuitem',
      'aria-haspopup': 'true', 'aria-expanded': 'false', 'data-action': 'copy-for-menu' },
    String(menu.copy_for ?? ''));
    open.addEventListener('click', () => {
      sub.hidden = !sub.hidden;
      open.setAttribute('aria-expanded', String(!sub.hidden));
    });
    items.push(open, sub);
  }
  list.append(...items);

  more.addEventListener('click', () => {
    if (!list.hidden) {
      close();
      return;
    }
    list.hidden = false;
    more.setAttribute('aria-expanded', 'true');
    openShareMenu = { tools, close };
    list.querySelector('.share-item')?.focus();
  });
  list.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      close();
      more.focus();
    }
  });
  tools.append(el('div', { class: 'share-pair' }, main, more), list, copied);
  return tools;
}
