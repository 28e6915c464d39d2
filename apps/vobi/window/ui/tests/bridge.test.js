// The bridge's event side and its refusal without a host.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { call, on } from '../bridge.js';

test('events reach their listeners with the payload parsed from its JSON text', () => {
  const seen = [];
  const stop = on('pick', (id) => seen.push(id));
  on('people', (payload) => seen.push(['people', payload]));
  globalThis.vobiEvents.emit('pick', JSON.stringify("a'); alert(1); ('"));
  globalThis.vobiEvents.emit('people', 'null');
  globalThis.vobiEvents.emit('other', '1');
  stop();
  globalThis.vobiEvents.emit('pick', '"after"');
  assert.deepEqual(seen, ["a'); alert(1); ('", ['people', null]]);
});

test('the events object cannot be replaced by a page script', () => {
  const before = globalThis.vobiEvents;
  assert.throws(() => { 'use strict'; globalThis.vobiEvents = {}; });
  assert.equal(globalThis.vobiEvents, before);
});

test('without the program the call fails', async () => {
  await assert.rejects(call('calls'), /no command bridge/);
});

test('an event ends once the promises its listeners answered with have settled', async () => {
  const done = [];
  let keep;
  const stops = [
    on('closing', () => new Promise((resolve) => { keep = resolve; }).then(() => done.push('saved'))),
    on('closing', () => 'not a promise'),
  ];
  const answer = globalThis.vobiEvents.emit('closing', 'null');
  assert.equal(typeof answer.then, 'function');
  let ended = false;
  answer.then(() => { ended = true; });
  await new Promise((resolve) => setTimeout(resolve, 0));
  assert.equal(ended, false);
  keep();
  assert.equal(await answer, true);
  assert.deepEqual(done, ['saved']);
  assert.equal(globalThis.vobiEvents.emit('nobody', 'null'), true);
  for (const stop of stops) stop();
});

test('an event answers false when a listener answered false or its promise failed', async () => {
  const cases = [
    [() => false, () => true],
    [() => Promise.resolve(false), () => Promise.resolve(true)],
    [() => Promise.reject(new Error('failed')), () => true],
  ];
  for (const listeners of cases) {
    const stops = listeners.map((fn) => on('closing', fn));
    assert.equal(await globalThis.vobiEvents.emit('closing', 'null'), false);
    for (const stop of stops) stop();
  }
});
