// The pages' pure helpers, without a browser.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  callRows, callsKeepPolling, dateChunkTexts, fillPlaceholder, joinChunks, poll, redrawGate, snippetPieces,
  themeFromQuery,
} from '../shared.js';

test('snippets alternate plain and bold pieces between the marks', () => {
  assert.deepEqual(snippetPieces('we \u0001agreed\u0002 to \u0001ship\u0002'), [
    { text: 'we ', bold: false }, { text: 'agreed', bold: true }, { text: ' to ', bold: false },
    { text: 'ship', bold: true },
  ]);
  assert.deepEqual(snippetPieces('\u0001<img src=x onerror=alert(1)>\u0002'), [
    { text: '<img src=x onerror=alert(1)>', bold: true },
  ]);
  assert.deepEqual(snippetPieces('plain'), [{ text: 'plain', bold: false }]);
});

test('only the first placeholder is filled', () => {
  const cases = [
    ['Version %@ is ready', '1.2', 'Version 1.2 is ready'],
    ['%@ and %@', 'A', 'A and %@'],
    ['no placeholder', 'x', 'no placeholder'],
    ['%@', '$& $1', '$& $1'],
  ];
  for (const [template, value, want] of cases) assert.equal(fillPlaceholder(template, value), want);
});

test('date chunks put the formatted instant between before and after', () => {
  const format = (at, lang, style) => `<${at}|${lang}|${style}>`;
  const cases = [
    [{ kind: 'text', text: 'Today' }, ['Today']],
    [{ kind: 'day', before: 'Since ', after: '.', at: 1760000000, style: 'd MMM' }, ['Since ', '<1760000000|de|d MMM>', '.']],
    [{ kind: 'day', before: 'Last read ', after: '', at: null, style: 'yMMMd' }, ['Last read ', '', '']],
  ];
  for (const [chunk, want] of cases) assert.deepEqual(dateChunkTexts(chunk, 'de', format), want);
  assert.equal(joinChunks([{ kind: 'text', text: 'a' }, { kind: 'text', text: 'b' }], 'en', format), 'a \u00b7 b');
});

test('the redraw gate opens only for a changed text', () => {
  const gate = redrawGate();
  assert.deepEqual(['{"a":1}', '{"a":1}', '{"a":2}', '{"a":1}'].map(gate), [true, false, true, true]);
});

test('polling waits for each run and stops on request or on false', async () => {
  const pending = [];
  const timers = {
    setTimeout: (fn, ms) => { pending.push({ fn, ms }); return pending.length; },
    clearTimeout: () => { pending.length = 0; },
  };
  let runs = 0;
  const stop = poll(async () => { runs += 1; return runs < 3; }, 5000, timers);
  await Promise.resolve();
  await Promise.resolve();
  assert.equal(runs, 1);
  assert.equal(pending.length, 1);
  assert.equal(pending[0].ms, 5000);
  await pending.shift().fn();
  await pending.shift().fn();
  assert.equal(runs, 3);
  assert.equal(pending.length, 0, 'a run answering false ends the polling');
  stop();

  runs = 0;
  const stopSoon = poll(async () => { runs += 1; }, 1000, timers);
  await Promise.resolve();
  await Promise.resolve();
  stopSoon();
  assert.equal(pending.length, 0);
});

test('the theme comes from the query only when light or dark', () => {
  const cases = [['?theme=dark', 'dark'], ['?call=a&theme=light', 'light'], ['?theme=Dark', null], ['?', null]];
  for (const [search, want] of cases) assert.equal(themeFromQuery(search), want);
});

test('the calls list keeps polling while a row is marked other than failed, or waits to be saved', () => {
  const list = (...kinds) => ({ rows: kinds.map((kind, i) => ({ id: String(i), state: kind ? { kind } : null })) });
  const waiting = { rows: [{ id: 'a', state: { kind: 'failed' } }, { id: 'b', state: { kind: 'failed', waiting: true } }] };
  const cases = [
    [list(), false],
    [list(null, null), false],
    [list('failed', 'failed'), false],
    [list('failed', 'writing'), true],
    [list(null, 'recording'), true],
    [list('draft'), true],
    [waiting, true],
    [{ rows: 'x' }, false],
    [null, false],
  ];
  for (const [given, want] of cases) assert.equal(callsKeepPolling(given), want, JSON.stringify(given));
  assert.deepEqual(callRows({}), []);
});
