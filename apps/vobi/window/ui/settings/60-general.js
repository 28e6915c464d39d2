// The General tab: the product, its switches, the update check, the problem
// report and how Vobi treats the user's data. A switch stores its setting
// and answers the pane; a failed one reloads it.
{
  let container = null;
  // The update row's state lives only in the page: idle, checking, latest,
  // failed, available (with the version) or updating.
  let update = { state: 'idle' };

  async function flip(command, on) {
    try {
      loader.take(await call(command, { on }));
    } catch {
      showFailure();
      loader.forget();
      loader.load();
    }
  }

  function switchRow(view, key, command) {
    const r = view[key];
    if (!r) return null;
    return row(r.title, r.text ?? null, switchControl(r.title, r.on, (on) => flip(command, on)));
  }

  // The update row as last drawn: a reply that comes after a redraw paints
  // the row on screen, not the one it was asked from.
  let updateRowNodes = null;

  function paintUpdate() {
    if (!updateRowNodes) return;
    const { button, detail, view } = updateRowNodes;
    button.disabled = update.state === 'checking' || update.state === 'updating';
    button.classList.toggle('primary', update.state === 'available');
    button.textContent = update.state === 'available'
      ? fillPlaceholder(view.update_to, update.version) : view.check_updates;
    detail.textContent = {
      checking: view.checking_updates,
      latest: view.up_to_date,
      failed: view.cant_check,
      updating: fillPlaceholder(view.updating_to, update.version ?? ''),
    }[update.state] ?? '';
  }

  async function pressUpdate() {
    if (update.state === 'available') {
      update = { state: 'updating', version: update.version };
      paintUpdate();
      try {
        await call('apply_app_update');
      } catch {
        // Back to idle whatever the result.
      }
      update = { state: 'idle' };
      paintUpdate();
      return;
    }
    update = { state: 'checking' };
    paintUpdate();
    try {
      const check = await call('check_for_updates');
      update = check.available ? { state: 'available', version: check.available } : { state: 'latest' };
    } catch {
      update = { state: 'failed' };
    }
    paintUpdate();
  }

  function updateRow(view) {
    const detail = el('div', { class: 'row-detail', id: 'update-detail', 'aria-live': 'polite' });
    const button = el('button', { type: 'button', class: 'button', id: 'update-button' });
    button.addEventListener('click', pressUpdate);
    updateRowNodes = { button, detail, view };
    paintUpdate();
    const title = view.version ? `Vobi ${view.version}` : view.check_updates;
    return row(title, null, button, detail);
  }

  function reportRow(view) {
    const label = el('span', {}, view.copy_report);
    const button = el('button', { type: 'button', class: 'button', id: 'copy-report' }, label);
    const status = el('span', { class: 'visually-hidden', role: 'status' });
    let timer = null;
    button.addEventListener('click', async () => {
      let copied = false;
      try {
        copied = await call('copy_report');
      } catch {
        copied = false;
      }
      if (copied !== true) {
        showFailure();
        return;
      }
      label.textContent = `\u2713 ${view.report_copied}`;
      status.textContent = view.report_copied;
      clearTimeout(timer);
      timer = setTimeout(() => {
        label.textContent = view.copy_report;
        status.textContent = '';
      }, 3000);
    });
    return row(view.something_wrong.title, view.something_wrong.text, button, status);
  }

  async function showAcknowledgements(opener) {
    let view;
    try {
      view = await call('acknowledgements');
    } catch {
      showFailure();
      return;
    }
    const done = el('button', { type: 'button', class: 'button primary' }, view.done);
    const dialog = el('div', { class: 'sheet', role: 'dialog', 'aria-modal': 'true', 'aria-label': view.title },
      el('div', { class: 'sheet-body' },
        el('h2', { class: 'sheet-title' }, view.title),
        el('pre', { class: 'notices' }, view.text),
        el('div', { class: 'sheet-actions' }, done)));
    const close = () => {
      dialog.remove();
      opener.focus();
    };
    done.addEventListener('click', close);
    dialog.addEventListener('keydown', (event) => {
      if (event.key === 'Escape') close();
    });
    document.body.append(dialog);
    done.focus();
  }

  function draw(view) {
    if (!container) return;
    document.documentElement.lang = view.lang;
    const acknowledgements = el('button', { type: 'button', class: 'link', id: 'acknowledgements' },
      view.acknowledgements);
    acknowledgements.addEventListener('click', () => showAcknowledgements(acknowledgements));
    fill(container,
      el('section', { class: 'brand-card card' },
        appIcon(48),
        el('div', {},
          el('div', { class: 'brand-line' }, el('span', { class: 'brand big' }, 'VOBI'),
            el('span', { class: 'badge' }, view.version)),
          el('div', { class: 'row-detail' }, view.tagline))),
      section(null,
        switchRow(view, 'sound', 'set_sound'),
        switchRow(view, 'login', 'set_login'),
        switchRow(view, 'updates', 'set_updates'),
        updateRow(view),
        switchRow(view, 'diagnostics', 'set_diagnostics'),
        reportRow(view)),
      section(view.how, view.how_lines.map((line) => row(line.title, line.text, null))),
      el('p', { class: 'footnote' }, acknowledgements));
  }

  const loader = viewLoader('general_pane', draw);
  registerPane('general', {
    show(node) {
      container = el('div', { class: 'pane', 'data-pane': 'general' });
      node.append(container);
      loader.forget();
      loader.load();
    },
    refresh() {
      loader.load();
    },
  });
}
