// The QR encoder against a real decoder: each symbol is written as a PNG and
// read back by zbarimg (Debian's zbar-tools).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { deflateSync } from 'node:zlib';

import { qrCapacity, qrCode, qrFormatBits, qrQuietZone } from '../qr.js';

function crc32(bytes) {
  let crc = ~0;
  for (const b of bytes) {
    crc ^= b;
    for (let k = 0; k < 8; k++) crc = (crc >>> 1) ^ (0xedb88320 & -(crc & 1));
  }
  return ~crc >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'latin1');
  const tail = Buffer.alloc(4);
  tail.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, tail]);
}

// A grey-scale PNG of the symbol, `scale` pixels a module, quiet zone
// included.
function png(symbol, scale = 4) {
  const side = (symbol.size + 2 * qrQuietZone) * scale;
  const rows = [];
  for (let py = 0; py < side; py++) {
    const line = Buffer.alloc(side + 1, 0xff);
    line[0] = 0;
    const y = Math.floor(py / scale) - qrQuietZone;
    for (let px = 0; px < side; px++) {
      const x = Math.floor(px / scale) - qrQuietZone;
      if (y >= 0 && y < symbol.size && x >= 0 && x < symbol.size && symbol.dark[y][x]) line[px + 1] = 0;
    }
    rows.push(line);
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(side, 0);
  header.writeUInt32BE(side, 4);
  header[8] = 8;  // bit depth
  header[9] = 0;  // grey
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', header),
    chunk('IDAT', deflateSync(Buffer.concat(rows))), chunk('IEND', Buffer.alloc(0))]);
}

function decode(symbol) {
  const dir = mkdtempSync(join(tmpdir(), 'qr-'));
  try {
    const file = join(dir, 'code.png');
    writeFileSync(file, png(symbol));
    return execFileSync('zbarimg', ['--quiet', '--nodbus', '--raw', '-Sbinary', file]).toString('utf8').replace(/\n$/, '');
  } catch (error) {
    return `zbarimg failed: ${error.status}`;
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

test('texts of every size class read back unchanged', () => {
  const link = 'https://vobi.app/pair#v=1&k=' + 'ab'.repeat(32) + '&s=' + '01'.repeat(16) + '&h=desk.local&p=52421';
  const cases = [
    ['', 1],
    ['vobi', 1],
    ['x'.repeat(qrCapacity(1)), 1],
    ['x'.repeat(qrCapacity(1) + 1), 2],
    [link, null],
    ['Zoë und Jürgen · 会議 ✓', null],
    ['a'.repeat(qrCapacity(6)), 6],
    ['b'.repeat(qrCapacity(6) + 1), 7],  // the first with version bits
    ['c'.repeat(qrCapacity(9) + 1), 10],  // the first with a 16-bit count
    [link + '&h=' + 'h'.repeat(253), null],
    ['d'.repeat(qrCapacity(27)), 27],
    ['e'.repeat(qrCapacity(40)), 40],
  ];
  for (const [text, version] of cases) {
    const symbol = qrCode(text);
    if (version !== null) assert.equal(symbol.version, version, `version for ${text.length} bytes`);
    assert.equal(symbol.size, symbol.version * 4 + 17);
    assert.equal(decode(symbol), text, `${text.length} bytes in version ${symbol.version}`);
  }
});

test('level M holds the byte counts of the standard', () => {
  const known = [[1, 14], [2, 26], [5, 84], [10, 213], [20, 666], [40, 2331]];
  for (const [version, bytes] of known) assert.equal(qrCapacity(version), bytes, `version ${version}`);
  assert.equal(qrCode('z'.repeat(qrCapacity(40) + 1)), null);
});

test('the format bits carry level M and the mask under their BCH code', () => {
  // Level M is "00" in the two level bits; mask 0 of level M is the
  // standard's 101010000010010.
  assert.equal(qrFormatBits(0), 0b101010000010010);
  for (let mask = 0; mask < 8; mask++) {
    const plain = qrFormatBits(mask) ^ 0x5412;
    assert.equal(plain >>> 13, 0);
    assert.equal((plain >>> 10) & 7, mask);
  }
});
