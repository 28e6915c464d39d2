// The call page's player: shown only for a call with audio. Nothing is
// loaded until the user plays: `call_audio` then gives the call's tracks
// mixed into one WAV file as a data URL (the pages' policy lets media come
// from data URLs), and the page's audio element plays it with the web
// view's own controls. Each transcript line's clock plays from that line.
// A part of the notes page's one script (ui/notes/*.js, joined in order
// after the frame); the call page asks `callPlayer` and `lineClock`.
import { fillPlaceholder as fillPlayerText } from './shared.js';

// The one player of the shown call, kept across redraws of its page so that
// a poll does not cut the sound off.
const player = { id: null, node: null, audio: null, loading: null };

// The data URL `call_audio` answers, and nothing else, may become the
// audio element's source.
const wavSourcePrefix = 'data:audio/wav;base64,';
function checkedMediaSource(url) {
  if (typeof url !== 'string' || !url.startsWith(wavSourcePrefix)) return null;
  return /^[A-Za-z0-9+/]*={0,2}$/.test(url.slice(wavSourcePrefix.length)) ? url : null;
}

function playFromText(page, clock) {
  return fillPlayerText(String(page.v2?.play_from ?? ''), clock);
}

function forgetPlayer() {
  if (player.audio) player.audio.pause();
  player.id = null;
  player.node = null;
  player.audio = null;
  player.loading = null;
}

// The audio element of the call, asked for once; null when the call has no
// sound after all (its tracks were removed since the page was drawn).
function loadAudio(id) {
  if (player.audio) return Promise.resolve(player.audio);
  if (!player.loading) {
    player.node.dataset.state = 'loading';
    player.loading = call('call_audio', { id }).then((url) => {
      const source = checkedMediaSource(url);
      if (player.id !== id) return null;
      if (source === null) {
        player.node.dataset.state = 'none';
        return null;
      }
      const audio = document.createElement('audio');
      audio.controls = true;
      audio.preload = 'auto';
      audio.className = 'player-audio';
      audio.src = checkedMediaSource(source);
      player.audio = audio;
      fill(player.node, audio);
      player.node.dataset.state = 'ready';
      return audio;
    }).catch(() => {
      if (player.id === id) player.node.dataset.state = 'none';
      showFailure();
      return null;
    }).finally(() => {
      if (player.id === id) player.loading = null;
    });
  }
  return player.loading;
}

async function playFrom(id, seconds) {
  const audio = await loadAudio(id);
  if (!audio) return;
  const at = Number(seconds);
  if (Number.isFinite(at) && at >= 0) audio.currentTime = at;
  audio.play().catch(() => {});
}

// The player block at the head of the transcript, or null without audio.
function callPlayer(page) {
  if (!page.has_audio) {
    if (player.id === page.id) forgetPlayer();
    return null;
  }
  if (player.id === page.id && player.node) return player.node;
  forgetPlayer();
  player.id = page.id;
  const text = playFromText(page, '0:00');
  const start = el('button', { class: 'button player-start', type: 'button', 'data-action': 'play' }, text);
  start.addEventListener('click', () => {
    start.disabled = true;
    playFrom(page.id, 0);
  });
  player.node = el('div', { class: 'player', 'data-part': 'player', 'data-state': 'idle' }, start);
  return player.node;
}

// A transcript line's clock: a button that plays from the line's start
// when the call has audio, else the clock as text.
function lineClock(page, entry) {
  const clock = String(entry.clock ?? '');
  if (!page.has_audio || !Number.isFinite(Number(entry.start))) return el('span', { class: 'clock' }, clock);
  const text = playFromText(page, clock);
  const button = el('button', { class: 'clock clock-play', type: 'button', title: text, 'aria-label': text,
    'data-start': String(entry.start) }, clock);
  button.addEventListener('click', () => playFrom(page.id, entry.start));
  return button;
}
