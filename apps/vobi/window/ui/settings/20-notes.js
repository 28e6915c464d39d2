// The Notes tab: the user's name, the notes model (which tiers this PC runs,
// the download, the models on disk), the voice models, the cloud engine, the
// folder notes are saved to, the audio and call-app switches and the
// dictionary. Edits are `notes_change`; its answer is the pane. The pane is
// asked for every second while the tab is shown, so a download moves on
// screen; when only the model part changed, only that part is drawn again,
// and a field the user is typing in is never replaced.
import { poll as pollNotes } from './shared.js';

{
  let container = null;
  let modelNode = null;
  let stopPolling = null;
  const changed = redrawGate();
  const restChanged = redrawGate();
  const modelChanged = redrawGate();

  // The pane without its model part: what decides a whole redraw.
  const restOf = (view) => JSON.stringify({ ...view, model: null, models_inventory: null });
  const modelOf = (view) => JSON.stringify([view.model, view.models_inventory]);

  function take(view) {
    const whole = JSON.stringify(view);
    if (!changed(whole)) return;
    if (restChanged(restOf(view)) || !modelNode) {
      modelChanged(modelOf(view));
      draw(view);
    } else if (modelChanged(modelOf(view))) {
      const next = modelSection(view);
      modelNode.replaceWith(next);
      modelNode = next;
    }
  }

  function forget() {
    changed(undefined);
    restChanged(undefined);
    modelChanged(undefined);
  }

  async function load() {
    try {
      take(await call('notes_pane'));
    } catch {
      // Kept as it was; the next poll asks again.
    }
  }

  async function run(command, args) {
    try {
      take(await call(command, args));
    } catch {
      showFailure();
      forget();
      await load();
    }
  }
  const send = (change) => run('notes_change', { change });

  // A text field that sends its value when it is left or Enter is pressed,
  // once per value.
  function textField(props, value, onSend) {
    const field = el('input', { type: 'text', class: 'field', ...props });
    field.value = value;
    field.vobiDrawn = value;
    let sent = value;
    const commit = () => {
      if (field.value === sent) return;
      sent = field.value;
      onSend(field.value);
    };
    field.addEventListener('change', commit);
    field.addEventListener('keydown', (event) => {
      if (event.key === 'Enter') commit();
    });
    return field;
  }

  function modelSection(view) {
    const m = view.model;
    const unavailable = new Set(m.unavailable ?? []);
    const select = el('select', { 'aria-label': m.title, id: 'notes-model' });
    m.choices.forEach((entry, i) => {
      select.append(el('option', { value: String(i), disabled: unavailable.has(entry.key) }, entry.title));
    });
    select.selectedIndex = Math.max(0, m.choices.findIndex((c) => c.key === m.chosen));
    select.addEventListener('change', () => send({ kind: 'model', id: m.choices[select.selectedIndex].key }));

    let bar = null;
    if (typeof m.share === 'number') {
      bar = el('progress', { class: 'bar', 'aria-label': m.line });
      bar.max = 1;
      bar.value = m.share;
    }
    let retry = null;
    if (typeof m.try_again === 'string') {
      retry = el('button', { type: 'button', class: 'link', id: 'notes-try-again' }, m.try_again);
      retry.addEventListener('click', () => run('notes_try_again'));
    }
    const speed = m.speed_tier
      ? el('div', { class: 'row-detail speed', 'data-speed': m.speed_tier.tier }, m.speed_tier.label) : null;
    const line = el('div', { class: 'row-detail', id: 'notes-model-line', 'aria-live': 'polite' }, m.line,
      retry ? ' ' : null, retry);
    const inventory = view.models_inventory.map((entry) => {
      let remove = null;
      if (typeof entry.remove_label === 'string') {
        remove = el('button', { type: 'button', class: 'button danger', 'data-remove': entry.id }, entry.remove_label);
        remove.addEventListener('click', () => run('delete_notes_model', { id: entry.id }));
      }
      // "-" stands for no state at all (not on this PC, nothing under way):
      // the row then ends with its title rather than with a bare dash.
      const state = entry.status_label === '-' ? null
        : el('span', { class: 'model-state', 'data-installed': entry.installed ? 'true' : 'false' }, entry.status_label);
      return el('div', { class: 'row', 'data-model': entry.id },
        el('div', { class: 'row-text' }, el('div', { class: 'row-title' }, entry.title)),
        state, remove);
    });
    return el('section', { class: 'group', 'data-block': 'model' },
      el('h3', { class: 'group-title' }, m.title),
      el('div', { class: 'card' },
        el('div', { class: 'row' }, el('div', { class: 'row-text' }, line, bar, speed), select),
        ...inventory));
  }

  function cloudSection(view) {
    const c = view.cloud;
    const at = Math.max(0, c.choices.findIndex((entry) => entry.key === c.provider));
    const pick = choice(c.title, c.choices, at, (entry) => send({ kind: 'cloudProvider', provider: entry.key }));
    const rows = [row(c.title, c.text, pick)];
    if (c.provider !== 'local') {
      // The key is never shown: the field starts empty, a stored key shows
      // as dots, and only a typed key is sent.
      const key = el('input', { type: 'password', class: 'field', id: 'cloud-key', 'aria-label': c.key_prompt,
        placeholder: c.has_key ? '\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022' : c.key_prompt });
      const sendKey = () => {
        if (key.value === '') return;
        const typed = key.value;
        key.value = '';
        send({ kind: 'cloudApiKey', key: typed });
      };
      key.addEventListener('change', sendKey);
      key.addEventListener('keydown', (event) => {
        if (event.key === 'Enter') sendKey();
      });
      rows.push(el('div', { class: 'row column' }, key,
        c.has_key ? el('div', { class: 'row-detail', id: 'cloud-saved' }, c.saved) : null));
      rows.push(el('div', { class: 'row column' },
        textField({ id: 'cloud-model', 'aria-label': c.model_prompt, placeholder: c.model_prompt }, c.model,
          (model) => send({ kind: 'cloudModel', model }))));
    }
    return section(null, ...rows);
  }

  function exportSection(view) {
    const e = view.export_folder;
    const field = el('input', { type: 'text', class: 'field grow', id: 'export-folder', 'aria-label': e.title });
    field.value = e.value;
    field.vobiDrawn = e.value;
    const save = el('button', { type: 'button', class: 'button', id: 'export-save' }, e.action);
    save.addEventListener('click', async () => {
      save.disabled = true;
      try {
        await call('set_export_folder', { folder: field.value });
        await call('export_all_to_folder');
      } catch {
        // The pane shows the folder that is stored.
        showFailure();
      }
      save.disabled = false;
      forget();
      await load();
    });
    return section(e.title, el('div', { class: 'row' }, field, save));
  }

  function dictionarySection(view) {
    const d = view.dictionary;
    const words = d.words.map((entry) => {
      const remove = el('button', { type: 'button', class: 'link', 'aria-label': entry.remove,
        'data-word': entry.word }, '\u00d7');
      remove.addEventListener('click', () => send({ kind: 'removeWord', word: entry.word }));
      return el('span', { class: 'word-chip' }, el('span', {}, entry.word), remove);
    });
    const field = el('input', { type: 'text', class: 'field grow', id: 'add-word', 'aria-label': d.prompt,
      placeholder: d.prompt });
    const add = el('button', { type: 'button', class: 'button', id: 'add-word-button' }, d.add);
    const addWord = () => {
      const word = field.value;
      if (word.trim() === '') return;
      field.value = '';
      send({ kind: 'addWord', word });
    };
    add.addEventListener('click', addWord);
    field.addEventListener('keydown', (event) => {
      if (event.key === 'Enter') addWord();
    });
    return section(d.title,
      el('div', { class: 'row column' }, el('div', { class: 'row-detail' }, d.text),
        words.length ? el('div', { class: 'word-chips' }, words) : null,
        el('div', { class: 'row' }, field, add)));
  }

  function draw(view) {
    if (!container) return;
    keepingFocus(container, () => drawPane(view));
  }

  function drawPane(view) {
    document.documentElement.lang = view.lang;
    const name = textField({ id: 'your-name', 'aria-label': view.your_name.title, placeholder: view.me }, view.name,
      (text) => send({ kind: 'yourName', name: text }));
    modelNode = modelSection(view);
    const names = switchControl(view.names.title, view.names_on, (on) => send({ kind: 'names', on }));
    fill(container,
      section(null, row(view.your_name.title, view.your_name.text, name)),
      modelNode,
      section(null, row(view.voice_models_title, view.voice_models_status, null)),
      cloudSection(view),
      exportSection(view),
      section(null,
        row(view.keep_audio.title, view.keep_audio.text,
          switchControl(view.keep_audio.title, view.keep, (on) => send({ kind: 'keepAudio', on }))),
        row(view.names.title, view.names.text, names,
          typeof view.names_note === 'string' ? el('p', { class: 'note', role: 'note' }, view.names_note) : null)),
      dictionarySection(view));
  }

  registerPane('notes', {
    show(node) {
      stopPolling?.();
      container = el('div', { class: 'pane', 'data-pane': 'notes' });
      modelNode = null;
      node.append(container);
      forget();
      const shown = container;
      stopPolling = pollNotes(async () => {
        if (!shown.isConnected) return false;
        if (!document.hidden) await load();
        return true;
      }, 1000);
    },
    refresh() {
      load();
    },
  });
}
