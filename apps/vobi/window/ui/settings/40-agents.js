// The Agents tab: agent access on or off, its pause, the agents that hold a
// grant with what each reads, revoking, connecting a new agent and the
// access log. While the tab is shown and access is on, the pane is asked for
// again every 30 seconds (and on focus); it redraws only when it changed.
import { joinChunks as agentChunks, poll as agentsPoll } from './shared.js';

{
  const refreshMs = 30000;
  let container = null;
  let on = false;
  let stopPolling = null;

  async function change(command, args) {
    try {
      take(await call(command, args));
    } catch {
      showFailure();
      loader.forget();
      await loader.load();
    }
  }

  function take(view) {
    loader.take(view);
    keepPolling();
  }

  // Asks now and then every 30 s for as long as the tab is shown and agent
  // access is on.
  function keepPolling() {
    if (!container?.isConnected || !on || stopPolling) return;
    let first = true;
    const shown = () => Boolean(container?.isConnected && on);
    stopPolling = agentsPoll(async () => {
      if (!first && shown()) await loader.load();
      first = false;
      const again = shown();
      if (!again) stopPolling = null;
      return again;
    }, refreshMs);
  }

  function grantRow(view, grant) {
    const revoke = el('button', { type: 'button', class: 'link', 'data-action': 'revoke', 'data-id': grant.id },
      grant.revoke);
    revoke.addEventListener('click', () => confirmSheet(revoke, grant.confirm, view.confirm_message, view.revoke,
      view.cancel, () => change('revoke', { id: grant.id })));
    return el('div', { class: 'row', 'data-grant': grant.id },
      el('div', { class: 'row-text' },
        el('div', { class: 'row-title ellipsis', title: grant.name }, grant.name),
        el('div', { class: 'grant-line' }, agentChunks(grant.line, view.lang))),
      revoke);
  }

  function draw(view) {
    if (!container) return;
    document.documentElement.lang = view.lang;
    on = view.on;
    const toggle = switchControl(view.switch_title, view.on, (next) => change('set_on', { on: next }));
    const parts = [section(null, row(view.switch_title, view.switch_explain, toggle))];
    if (view.on) {
      const connect = el('button', { type: 'button', class: 'button', 'data-action': 'connect' }, view.connect);
      connect.addEventListener('click', () => openConnectSheet(connect));
      const log = el('button', { type: 'button', class: 'button', 'data-action': 'log' }, view.log);
      log.addEventListener('click', () => openAccessLog(log));
      parts.push(
        typeof view.memory_off === 'string' ? el('p', { class: 'note', role: 'note' }, view.memory_off) : null,
        section(null, pauseControl(view.pause_title, view.pause, view.lang,
          (choice) => change('pause', { choice }), () => change('unpause'))),
        section(null,
          typeof view.empty === 'string' ? el('p', { class: 'empty' }, view.empty) : null,
          view.grants.map((grant) => grantRow(view, grant)),
          el('div', { class: 'row' }, el('div', { class: 'row-text' }), el('div', { class: 'buttons' }, connect, log))));
    }
    parts.push(el('p', { class: 'footnote' }, view.footer));
    fill(container, parts);
  }

  // A text to copy with its button, which says "Copied" once it worked.
  function copyRow(text, copyText, copiedText, name) {
    const button = el('button', { type: 'button', class: 'button', 'data-copy': name }, copyText);
    button.addEventListener('click', async () => {
      let copied = false;
      try {
        copied = await call('copy', { text });
      } catch {
        copied = false;
      }
      if (copied === true) button.textContent = copiedText;
      else showFailure();
    });
    return el('div', { class: 'copy-row' }, el('pre', { class: 'secret', 'data-secret': name }, text), button);
  }

  async function openConnectSheet(opener) {
    let view;
    try {
      view = await call('connect_sheet');
    } catch {
      showFailure();
      return;
    }
    const body = el('div', { class: 'sheet-body connect' });
    const sheet = el('div', { class: 'sheet', role: 'dialog', 'aria-modal': 'true', 'aria-label': view.title }, body);
    let connected = false;
    const close = () => {
      sheet.remove();
      holdSheetHeight(null);
      if (opener.isConnected) opener.focus();
    };
    sheet.addEventListener('keydown', (event) => {
      if (event.key === 'Escape' && !connected) close();
    });

    const name = el('input', { type: 'text', class: 'field', id: 'agent-name', placeholder: view.prompt });
    const pick = (id, list, chosen) => {
      const select = el('select', { id });
      for (const c of list) select.append(el('option', { value: c.id }, c.title));
      select.value = chosen;
      return select;
    };
    const preset = pick('agent-preset', view.presets, view.chosen.preset);
    const since = pick('agent-since', view.since, view.chosen.since);
    const lasts = pick('agent-lasts', view.lasts, view.chosen.lasts);
    const cancel = el('button', { type: 'button', class: 'button', 'data-action': 'cancel' }, view.cancel);
    const connect = el('button', { type: 'button', class: 'button primary', 'data-action': 'connect-agent',
      disabled: true }, view.connect);
    cancel.addEventListener('click', close);

    // The name is checked by the window after every keystroke; only the
    // answer to what the field still holds enables the button.
    name.addEventListener('input', async () => {
      const typed = name.value;
      let accepted = null;
      try {
        accepted = await call('connect_name', { typed });
      } catch {
        accepted = null;
      }
      if (name.value === typed) connect.disabled = accepted === null;
    });

    const submit = async () => {
      if (connect.disabled) return;
      connect.disabled = true;
      let done;
      try {
        done = await call('connect', { name: name.value, preset: preset.value, since: since.value,
          lasts: lasts.value });
      } catch {
        close();
        showFailure();
        loader.forget();
        loader.load();
        return;
      }
      connected = true;
      const finish = el('button', { type: 'button', class: 'button primary', 'data-action': 'done' }, view.done);
      finish.addEventListener('click', close);
      fill(body,
        el('h2', { class: 'sheet-title' }, view.title),
        el('p', { class: 'row-detail' }, view.key), copyRow(done.token, view.copy, view.copied, 'token'),
        el('p', { class: 'row-detail' }, view.claude), copyRow(done.claude_code, view.copy, view.copied, 'claude'),
        el('p', { class: 'row-detail' }, view.others), copyRow(done.mcp_config, view.copy, view.copied, 'mcp'),
        el('div', { class: 'sheet-actions' }, finish));
      holdSheetHeight(body);
      finish.focus();
      loader.forget();
      loader.load();
    };
    connect.addEventListener('click', submit);
    name.addEventListener('keydown', (event) => {
      if (event.key === 'Enter') submit();
    });

    fill(body,
      el('h2', { class: 'sheet-title' }, view.title),
      el('div', { class: 'sheet-form' },
        el('label', { for: 'agent-name' }, view.name), name,
        el('label', { for: 'agent-preset' }, view.reads), preset,
        el('label', { for: 'agent-since' }, view.calls), since,
        el('label', { for: 'agent-lasts' }, view.lasts_title), lasts),
      el('div', { class: 'sheet-actions' }, cancel, connect));
    document.body.append(sheet);
    holdSheetHeight(body);
    name.focus();
  }

  function logTime(at, lang, hour12) {
    if (typeof at !== 'number') return '';
    const options = { dateStyle: 'short', timeStyle: 'short', hour12 };
    try {
      return new Intl.DateTimeFormat(lang || undefined, options).format(new Date(at * 1000));
    } catch {
      return new Intl.DateTimeFormat(undefined, options).format(new Date(at * 1000));
    }
  }

  async function openAccessLog(opener) {
    let view;
    try {
      view = await call('log');
    } catch {
      showFailure();
      return;
    }
    const done = el('button', { type: 'button', class: 'button primary', 'data-action': 'done' }, view.done);
    const rows = typeof view.empty === 'string'
      ? el('p', { class: 'empty' }, view.empty)
      : el('div', { class: 'log-rows' }, view.rows.map((r) => el('div', { class: 'log-row' },
        el('div', { class: 'row-title' }, r.who, ' \u00b7 ', r.tool),
        el('div', { class: 'row-detail' }, logTime(r.at, view.lang, view.hour12)),
        typeof r.refused === 'string' ? el('div', { class: 'log-refused' }, r.refused) : null,
        r.calls ? el('div', { class: 'row-detail ellipsis', title: r.calls }, r.calls) : null)));
    const sheet = el('div', { class: 'sheet', role: 'dialog', 'aria-modal': 'true', 'aria-label': view.title },
      el('div', { class: 'sheet-body' },
        el('h2', { class: 'sheet-title' }, view.title), rows, el('div', { class: 'sheet-actions' }, done)));
    const close = () => {
      sheet.remove();
      holdSheetHeight(null);
      if (opener.isConnected) opener.focus();
    };
    done.addEventListener('click', close);
    sheet.addEventListener('keydown', (event) => {
      if (event.key === 'Escape') close();
    });
    document.body.append(sheet);
    holdSheetHeight(sheet.firstChild);
    done.focus();
  }

  const loader = viewLoader('agents', draw);
  registerPane('agents', {
    async show(node) {
      container = el('div', { class: 'pane', 'data-pane': 'agents' });
      node.append(container);
      stopPolling?.();
      stopPolling = null;
      loader.forget();
      await loader.load();
      keepPolling();
    },
    refresh() {
      loader.load();
    },
  });
}
