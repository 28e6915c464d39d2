// The search field of the calls list. Every change of the field asks
// `search` with its trimmed text (an empty field asks nothing and shows the
// calls again); only the answer to the latest question is kept, and a
// failed one keeps what was shown. While the field holds text the list's
// refresh asks again (every action on the shown call ends in a refresh, so
// the results follow it), and the side column shows the calls found, each with
// its hits: the moment in the call (or a notes mark) and the snippet, whose
// matches are bold. A part of the notes page's one script: it uses the
// frame's imports and declares functions only.

const searching = { input: null, text: '', results: null, asked: 0 };

// The one field, kept across redraws of the side column so typing goes on.
function searchField(placeholder) {
  if (!searching.input) {
    searching.input = el('input', { class: 'notes-search', type: 'search' });
    searching.input.addEventListener('input', () => { runSearch(); });
  }
  searching.input.placeholder = placeholder;
  searching.input.setAttribute('aria-label', placeholder);
  return searching.input;
}

// What the side column shows for the search, for its redraw gate.
function searchKey() {
  return searching.text === '' ? null : [searching.text, searching.results];
}

// Asks for the field's text; resolves once the answer is in (or ignored).
async function runSearch() {
  const text = searching.input ? searching.input.value.trim() : '';
  const ticket = ++searching.asked;
  searching.text = text;
  document.body.dataset.searching = String(text !== '');
  if (text === '') {
    searching.results = null;
    render();
    return;
  }
  let results;
  try {
    results = await call('search', { text });
  } catch {
    return;
  }
  if (ticket !== searching.asked) return;
  if (results && typeof results === 'object') searching.results = results;
  render();
}

// The refresh of the list asks again while the field holds text.
async function refreshSearch() {
  if (searching.text !== '') await runSearch();
}

function searchHit(hit, notesTitle) {
  const snippet = el('span', { class: 'search-snippet' },
    snippetPieces(String(hit.snippet ?? '')).map((piece) => (piece.bold ? el('b', {}, piece.text) : piece.text)));
  const when = typeof hit.clock === 'string'
    ? el('span', { class: 'search-clock' }, hit.clock)
    : el('span', { class: 'search-notes-mark', title: notesTitle, role: 'img', 'aria-label': notesTitle });
  return el('span', { class: 'search-hit' }, when, snippet);
}

// The calls found, or the answer's text for none.
function searchResults(results) {
  const found = Array.isArray(results?.found) ? results.found : [];
  if (found.length === 0) return el('p', { class: 'empty notes-empty search-none' }, String(results?.none ?? ''));
  const notesTitle = String(results.notes ?? '');
  return el('div', { class: 'call-rows search-results' }, found.map((c) => {
    const title = String(c.title ?? '');
    const hits = Array.isArray(c.hits) ? c.hits : [];
    const button = el('button', { class: 'call-row search-call', type: 'button', 'data-id': String(c.id),
      'aria-current': state.call === c.id ? 'true' : null },
    el('span', { class: 'call-title ellipsis', title }, title),
    el('span', { class: 'call-meta' }, el('span', { class: 'call-day ellipsis' }, String(c.day ?? ''))),
    el('span', { class: 'search-hits' }, hits.map((h) => searchHit(h, notesTitle))));
    button.addEventListener('click', () => pick(c.id));
    return button;
  }));
}

// The side column's list: the search's results while the field holds text
// and an answer came, else the calls.
function sideList(callsList) {
  if (searching.text !== '' && searching.results) return searchResults(searching.results);
  return callsList();
}
