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
