// The Devices tab: the devices of this library with their sync state,
// removing one after a confirmation, the add-device sheet with the pairing
// link as a QR code, and the switch that shares voice prints. Every answer
// of a device command is the pane (or the sheet) to show.
{
  let container = null;
  const changed = redrawGate();
  // The side of the pairing code on screen, in CSS pixels.
  const qrSide = 196;

  async function load() {
    try {
      take(await call('devices_pane', { removing: null }));
    } catch {
      // Kept as it was; the next refresh asks again.
    }
  }

  function take(view) {
    if (changed(JSON.stringify(view))) draw(view);
  }

  function reload() {
    changed(undefined);
    load();
  }

  // A dialog over the pane. The window grows to hold it while it is open
  // (the window follows the frame's height), and the focus goes back to
  // the control that opened it when it closes.
  function openSheet(label, body, opener) {
    const dialog = el('div', { class: 'sheet', role: 'dialog', 'aria-modal': 'true', 'aria-label': label }, body);
    const close = () => {
      dialog.remove();
      frame.style.minHeight = '';
      if (opener?.isConnected) opener.focus();
    };
    dialog.addEventListener('keydown', (event) => {
      if (event.key === 'Escape') close();
    });
    document.body.append(dialog);
    // The body's own height, not the part a short window shows of it, and
    // the sheet's padding around it.
    frame.style.minHeight = `${body.scrollHeight + 32}px`;
    return { dialog, close };
  }

  async function askRemove(row, opener) {
    let view;
    try {
      view = await call('devices_pane', { removing: row.device });
    } catch {
      showFailure();
      return;
    }
    const confirm = view.confirm;
    if (!confirm) return;
    const cancelText = confirm.buttons.find((b) => b.role === 'cancel')?.text ?? 'Cancel';
    const removeText = confirm.buttons.find((b) => b.role === 'destructive')?.text ?? 'Remove';
    const cancel = el('button', { type: 'button', class: 'button', id: 'remove-cancel' }, cancelText);
    const remove = el('button', { type: 'button', class: 'button destructive', id: 'remove-confirm' }, removeText);
    const body = el('div', { class: 'sheet-body confirm' },
      el('h2', { class: 'sheet-title' }, confirm.title),
      el('p', { class: 'row-detail' }, confirm.says),
      el('div', { class: 'sheet-actions' }, cancel, remove));
    const sheet = openSheet(confirm.title, body, opener);
    cancel.addEventListener('click', sheet.close);
    remove.addEventListener('click', async () => {
      sheet.close();
      try {
        take(await call('devices_remove', { device: confirm.device }));
      } catch {
        showFailure();
        reload();
      }
    });
    cancel.focus();
  }

  function sheetBody(view, onButton) {
    const pairing = view.pairing;
    const code = el('canvas', { class: 'qr', id: 'pairing-qr', role: 'img', 'aria-label': pairing.says ?? view.title });
    drawQr(code, pairing.qr ? qrCode(pairing.qr) : null, qrSide, window.devicePixelRatio || 1);
    code.hidden = !pairing.qr;
    const buttons = pairing.buttons.length > 0
      ? pairing.buttons.map((b) => {
        const button = el('button', { type: 'button', class: b.role === 'primary' ? 'button primary' : 'button',
          'data-id': b.id }, b.text);
        button.addEventListener('click', () => onButton(b));
        return button;
      })
      : [(() => {
        const button = el('button', { type: 'button', class: 'button', 'aria-label': view.title }, '\u00d7');
        button.addEventListener('click', () => onButton({ id: 'close' }));
        return button;
      })()];
    return el('div', { class: 'sheet-body pairing' },
      el('h2', { class: 'sheet-title' }, view.title),
      pairing.says ? el('p', { class: 'row-detail' }, pairing.says) : null,
      el('div', { class: 'qr-frame' }, code),
      pairing.digits ? el('p', { class: 'digits' }, pairing.digits) : null,
      pairing.notes.map((note) => el('p', { class: 'row-detail' }, note)),
      el('div', { class: 'sheet-actions' }, buttons));
  }

  async function addDevice(opener) {
    let view;
    try {
      view = await call('devices_add_code');
    } catch {
      showFailure();
      return;
    }
    let sheet = null;
    const onButton = async (button) => {
      if (button.id !== 'new_code') {
        sheet.close();
        load();
        return;
      }
      try {
        const fresh = await call('devices_add_code');
        const body = sheetBody(fresh, onButton);
        sheet.dialog.replaceChildren(body);
        body.querySelector('[data-id="new_code"]')?.focus();
      } catch {
        // The sheet stays as it was.
        showFailure();
      }
    };
    const body = sheetBody(view, onButton);
    sheet = openSheet(view.title, body, opener);
    body.querySelector('.sheet-actions button')?.focus();
  }

  function kindIcon(kind) {
    return el('span', { class: kind === 'phone' ? 'device-icon phone' : 'device-icon computer', 'aria-hidden': 'true' });
  }

  function deviceRow(device) {
    let remove = null;
    if (device.remove) {
      remove = el('button', { type: 'button', class: 'button', 'data-device': device.device }, device.remove.text);
      remove.addEventListener('click', () => askRemove(device, remove));
    }
    const status = device.away ? `${device.status} \u00b7 ${device.away}` : device.status;
    return el('div', { class: 'row device', 'data-state': device.state },
      kindIcon(device.kind),
      el('div', { class: 'row-text' },
        el('div', { class: 'row-title ellipsis', title: device.name }, device.name),
        el('div', { class: 'row-detail' }, status)),
      remove);
  }

  // The control that had the focus before a redraw, as a selector that
  // finds its new self: a row's button by its device, others by id.
  function focusedKey() {
    const active = document.activeElement;
    if (!active || !container?.contains(active)) return null;
    if (active.dataset.device) return `[data-device="${CSS.escape(active.dataset.device)}"]`;
    if (active.id) return `#${CSS.escape(active.id)}`;
    if (active.classList.contains('switch')) return '.switch';
    return null;
  }

  function draw(view) {
    if (!container) return;
    const focused = focusedKey();
    drawPane(view);
    if (focused) container.querySelector(focused)?.focus();
  }

  function drawPane(view) {
    document.documentElement.lang = view.lang;
    const add = el('button', { type: 'button', class: 'button primary', id: 'add-device' }, view.add.text);
    add.addEventListener('click', () => addDevice(add));
    let voices = null;
    if (view.voices) {
      voices = section(null, row(view.voices.title, view.voices.says,
        switchControl(view.voices.title, view.voices.on, async (on) => {
          try {
            take(await call('devices_set_voices', { on }));
          } catch {
            showFailure();
            reload();
          }
        })));
    }
    fill(container,
      section(view.title,
        view.says ? el('p', { class: 'empty devices-says' }, view.says) : null,
        view.rows.map(deviceRow),
        el('div', { class: 'row add-row' }, add)),
      voices);
  }

  registerPane('devices', {
    show(node) {
      container = el('div', { class: 'pane', 'data-pane': 'devices' });
      node.append(container);
      changed(undefined);
      load();
    },
    refresh() {
      load();
    },
  });
}
