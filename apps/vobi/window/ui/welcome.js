// The welcome page shown on the first start: the voice models arriving, the
// microphone that will be heard, a privacy note and the user's name. Its
// whole content is the answer of `welcome_status`, asked every 1200 ms; the
// first answer builds the page, later ones update what can change.
import { call } from './bridge.js';
import { appIcon } from './icon.js';
import { applyTheme, el, fill, poll, redrawGate } from './shared.js';

applyTheme(document, location.search);

const root = document.getElementById('welcome');
const pollMs = 1200;

let parts = null;   // the nodes later answers update
let sentName = null; // the name as last stored
let fitted = false;

function card(icon, title, detail, badge) {
  return el('section', { class: 'card' },
    el('div', { class: 'card-head' },
      el('span', { class: `card-icon ${icon}`, 'aria-hidden': 'true' }),
      el('h2', { class: 'card-title' }, title),
      badge),
    detail);
}

function build(status) {
  const labels = status.labels;
  document.documentElement.lang = status.lang;
  const bar = el('progress', { class: 'bar', 'aria-label': labels.models_title });
  bar.max = 100;
  const hint = el('p', { class: 'hint' });
  // Only after a download that stopped: starts it again.
  const tryAgain = el('button', { type: 'button', id: 'models-try-again', class: 'link', hidden: true });
  tryAgain.addEventListener('click', () => call('retry_voice_models').catch(() => {}));
  const modelsDetail = el('p', { class: 'detail' });
  const modelsBadge = el('span', { class: 'badge' });
  const micDetail = el('p', { class: 'detail' });
  const micBadge = el('span', { class: 'badge' });
  const name = el('input', {
    id: 'name', type: 'text', placeholder: labels.name_placeholder, 'aria-label': labels.name_title,
  });
  name.autocomplete = 'name';
  name.maxLength = 200;
  name.value = status.your_name;
  sentName = status.your_name;
  const micButton = el('button', { type: 'button', class: 'link', hidden: true }, labels.mic_button);
  micButton.addEventListener('click', () => call('open_mic_settings').catch(() => {}));

  const settings = el('button', { type: 'button', id: 'settings', class: 'button' }, labels.settings_btn);
  const done = el('button', { type: 'button', id: 'done', class: 'button primary' }, labels.done_btn);

  fill(root,
    el('header', { class: 'hello' },
      appIcon(72),
      el('h1', { class: 'brand' }, labels.heading.toLocaleUpperCase(status.lang)),
      el('p', { class: 'lead' }, labels.lead)),
    card('models', labels.models_title, [modelsDetail, bar, hint, tryAgain], modelsBadge),
    card('mic', labels.mic_title, [micDetail, micButton], micBadge),
    card('privacy', labels.privacy_title, el('p', { class: 'detail' }, labels.privacy_text)),
    card('name', labels.name_title, [el('p', { class: 'detail' }, labels.name_detail), name]),
    el('div', { class: 'actions' }, settings, done),
    el('footer', { class: 'footer' }, labels.footer));

  name.addEventListener('blur', () => sendName());
  name.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      sendName();
    }
  });
  done.addEventListener('click', async () => {
    await sendName();
    call('finish_welcome').catch(() => {});
  });
  settings.addEventListener('click', async () => {
    await sendName();
    call('open_settings').catch(() => {});
  });
  parts = { bar, hint, tryAgain, modelsDetail, modelsBadge, micDetail, micBadge, micButton, name, labels };
}

// The dynamic parts: the download, the microphone, and the name while the
// user is not typing in it.
function update(status) {
  const { bar, hint, tryAgain, modelsDetail, modelsBadge, micDetail, micBadge, micButton, name } = parts;
  const labels = status.labels;
  modelsDetail.textContent = labels.models_detail;
  modelsBadge.textContent = labels.models_badge;
  modelsBadge.classList.toggle('done', status.models_ready);
  bar.value = status.models_percent;
  bar.hidden = status.models_ready;
  hint.textContent = labels.models_bg_hint;
  hint.hidden = status.models_ready || status.models_failed === true;
  tryAgain.textContent = labels.models_try_again ?? '';
  tryAgain.hidden = status.models_failed !== true;
  micDetail.textContent = labels.mic_detail;
  micBadge.textContent = labels.mic_badge;
  micBadge.classList.toggle('done', status.mic_name !== null);
  micButton.hidden = !(status.mic_allowed === false && status.os === 'Windows');
  if (document.activeElement !== name && name.value.trim() === (sentName ?? '')) {
    name.value = status.your_name;
    sentName = status.your_name;
  }
}

async function sendName() {
  if (!parts) return;
  const text = parts.name.value.trim();
  if (text === sentName) return;
  sentName = text;
  try {
    await call('set_welcome_name', { name: text });
  } catch {
    // The field keeps what the user typed; the next answer shows the store.
  }
}

function fitOnce() {
  if (fitted) return;
  fitted = true;
  // Not tied to an animation frame, which a hidden window never gets.
  const height = Math.ceil(root.getBoundingClientRect().height);
  call('fit', { height }).catch(() => {});
}

const changed = redrawGate();
poll(async () => {
  try {
    const status = await call('welcome_status');
    if (changed(JSON.stringify(status))) {
      if (!parts) build(status);
      update(status);
    }
  } finally {
    fitOnce();
  }
}, pollMs);
