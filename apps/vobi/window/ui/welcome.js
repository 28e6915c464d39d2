// The welcome page shown on the first start.
import { call } from './bridge.js';
import { appIcon } from './icon.js';
import { applyTheme, contentHeight, el, fill } from './shared.js';

applyTheme(document, location.search);

const root = document.getElementById('welcome');
fill(root, appIcon(96), el('h1', { class: 'brand', text: 'Vobi' }));

// Shown once laid out; the window takes the content's height within its
// bounds. Not tied to an animation frame, which a hidden window never gets.
call('fit', { height: contentHeight(document) }).catch(() => {});
