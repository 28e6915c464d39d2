// The Calls tab: what happens when a call starts, the recording pill, the
// microphone, the policy of every call app, and the voice-model download
// while it runs. Every edit is one `calls_change`; its answer is the pane.
{
  let container = null;
  let consentAsked = false;

  const send = async (change) => {
    try {
      const [pane, consent] = await call('calls_change', { change });
      consentAsked = consent || (consentAsked && pane.start === 'always');
      loader.take(pane);
      drawConsent(pane);
    } catch {
      showFailure();
      loader.forget();
      loader.load();
    }
  };

  let consentNode = null;
  function drawConsent(pane) {
    if (consentNode) consentNode.hidden = !(consentAsked && pane.start === 'always');
  }

  function download(view) {
    const d = view.download;
    if (!d) return null;
    const bar = el('progress', { class: 'bar', 'aria-label': d.line });
    bar.max = 1;
    bar.value = d.share;
    // Offered before anything arrived, and after a fetch that stopped.
    const retry = d.share <= 0 || d.failed === true
      ? el('button', { type: 'button', class: 'link', id: 'try-again' }, d.try_again)
      : null;
    retry?.addEventListener('click', async () => {
      try {
        loader.take(await call('retry_voice_models'));
      } catch {
        showFailure();
        loader.load();
      }
    });
    return el('section', { class: 'group download' },
      el('div', { class: 'card' },
        el('div', { class: 'row-title' }, d.line), bar,
        el('div', { class: 'row-detail' }, d.hint || null, d.hint && retry ? ' ' : null, retry)));
  }

  function apps(view) {
    if (view.apps.length === 0) return el('p', { class: 'empty' }, view.no_apps);
    return view.apps.map((app) => {
      const at = Math.max(0, view.policies.findIndex((p) => p.key === app.policy));
      const pick = choice(app.name, view.policies, at,
        (entry) => send({ change: 'policy', id: app.id, policy: entry.key }));
      let note = null;
      if (app.no_pill) {
        const again = el('button', { type: 'button', class: 'link' }, app.no_pill[1]);
        again.addEventListener('click', () => send({ change: 'showPill', id: app.id, shows: true }));
        note = el('div', { class: 'row-detail' }, app.no_pill[0], ' · ', again);
      }
      return row(el('span', { class: 'ellipsis', title: app.name }, app.name), null, pick, note);
    });
  }

  function draw(view) {
    if (!container) return;
    document.documentElement.lang = view.lang;
    const startAt = Math.max(0, view.starts.findIndex((s) => s.key === view.start));
    const pillAt = Math.max(0, view.pills.findIndex((p) => p.key === view.pill_setting));
    const otherAt = Math.max(0, view.others.findIndex((o) => o.key === view.other));
    consentNode = el('p', { class: 'note', role: 'note' }, view.consent);
    fill(container,
      download(view),
      section(null,
        row(view.when, null, choice(view.when, view.starts, startAt,
          (entry) => send({ change: 'start', start: entry.key })), consentNode),
        row(view.pill.title, view.pill.text, choice(view.pill.title, view.pills, pillAt,
          (entry) => send({ change: 'pill', pill: entry.key }))),
        row(view.microphone, null, choice(view.microphone, view.microphones, view.mic_chosen,
          (entry) => send({ change: 'microphone', id: entry.key })))),
      section(view.call_apps, apps(view)),
      section(null,
        row(view.other_apps, view.only_listed, choice(view.other_apps, view.others, otherAt,
          (entry) => send({ change: 'otherApps', otherApps: entry.key })))),
      el('p', { class: 'footnote' }, view.footer));
    drawConsent(view);
  }

  const loader = viewLoader('calls_pane', draw);
  registerPane('calls', {
    show(node) {
      container = el('div', { class: 'pane', 'data-pane': 'calls' });
      node.append(container);
      loader.forget();
      loader.load();
    },
    refresh() {
      loader.load();
    },
  });
}
