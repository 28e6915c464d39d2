// The settings window's frame: the tab bar and the pane of the open tab.
// Each tab's part is a file of its own under ui/settings/, joined after this
// one into the page's single script. The window follows the content's
// height after every layout.
import { call } from './bridge.js';
import { appIcon } from './icon.js';
import { applyTheme, contentHeight, el, fill } from './shared.js';

applyTheme(document, location.search);

const head = document.getElementById('head');
fill(head, appIcon(32), el('span', { class: 'brand', text: 'Vobi' }));

let lastHeight = -1;
function fitToContent() {
  const height = contentHeight(document);
  if (height === lastHeight) return;
  lastHeight = height;
  call('fit', { height }).catch(() => {});
}
new ResizeObserver(() => fitToContent()).observe(document.getElementById('frame'));
// The first fit shows the window: a hidden window gets no animation frames.
fitToContent();
