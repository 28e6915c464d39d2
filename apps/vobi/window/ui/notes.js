// The notes window: the calls list beside the picked call, or the People
// tab. The views come from the commands; this frame opens the call or tab of
// its URL and follows the "pick" and "people" events.
import { call, on } from './bridge.js';
import { applyTheme, contentHeight, el, fill } from './shared.js';

const query = new URLSearchParams(location.search);
applyTheme(document, location.search);

const main = document.getElementById('main');

function show(state) {
  document.body.dataset.view = state.tab;
  if (state.call) document.body.dataset.call = state.call;
  else delete document.body.dataset.call;
  fill(main, el('div', { class: 'placeholder', 'data-part': state.tab }));
}

const state = { tab: query.get('tab') === 'people' ? 'people' : 'calls', call: query.get('call') };
show(state);

on('pick', (id) => {
  if (typeof id !== 'string') return;
  state.tab = 'calls';
  state.call = id;
  show(state);
});
on('people', () => {
  state.tab = 'people';
  state.call = null;
  show(state);
});

// Laid out once: that shows the window (the notes window keeps its size).
// Not tied to an animation frame, which a hidden window never gets.
call('fit', { height: contentHeight(document) }).catch(() => {});
