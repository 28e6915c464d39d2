// QR codes for the pairing link: byte mode, error correction level M, the
// smallest version (1 to 40) that holds the text. Joined into shared.js at
// build time; a pure module of its own so that node can test it.

// Level M of each version: error correction codewords per block, and the
// number of blocks (index 0 unused).
const qrEccPerBlock = [0,
  10, 16, 26, 18, 24, 16, 18, 22, 22, 26, 30, 22, 22, 24, 24, 28, 28, 26, 26, 26,
  26, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28];
const qrBlocks = [0,
  1, 1, 1, 2, 2, 4, 4, 4, 5, 5, 5, 8, 9, 9, 10, 10, 11, 13, 14, 16,
  17, 17, 18, 20, 21, 23, 25, 26, 28, 29, 31, 33, 35, 37, 38, 40, 43, 45, 47, 49];
// The two format bits of level M.
const qrLevelBits = 0;

// Modules left for data and error correction once the fixed patterns of a
// version are placed.
function qrRawModules(version) {
  let modules = (16 * version + 128) * version + 64;
  if (version >= 2) {
    const align = Math.floor(version / 7) + 2;
    modules -= (25 * align - 10) * align - 55;
    if (version >= 7) modules -= 36;
  }
  return modules;
}

function qrDataCodewords(version) {
  return Math.floor(qrRawModules(version) / 8) - qrEccPerBlock[version] * qrBlocks[version];
}

// The most bytes a version holds in byte mode: four mode bits, then a count
// of 8 bits up to version 9 and 16 bits from version 10 on.
export function qrCapacity(version) {
  return Math.floor((qrDataCodewords(version) * 8 - 4 - (version < 10 ? 8 : 16)) / 8);
}

// GF(256) with the polynomial x^8 + x^4 + x^3 + x^2 + 1.
function gfMultiply(x, y) {
  let z = 0;
  for (let i = 7; i >= 0; i--) {
    z = (z << 1) ^ ((z >>> 7) * 0x11d);
    z ^= ((y >>> i) & 1) * x;
  }
  return z;
}

function rsDivisor(degree) {
  const result = new Array(degree).fill(0);
  result[degree - 1] = 1;
  let root = 1;
  for (let i = 0; i < degree; i++) {
    for (let j = 0; j < degree; j++) {
      result[j] = gfMultiply(result[j], root);
      if (j + 1 < degree) result[j] ^= result[j + 1];
    }
    root = gfMultiply(root, 0x02);
  }
  return result;
}

function rsRemainder(data, divisor) {
  const result = new Array(divisor.length).fill(0);
  for (const b of data) {
    const factor = b ^ result.shift();
    result.push(0);
    divisor.forEach((coef, i) => { result[i] ^= gfMultiply(coef, factor); });
  }
  return result;
}

// The data codewords of `bytes` in byte mode for `version`, padded.
function qrDataBits(bytes, version) {
  const bits = [];
  const put = (value, length) => {
    for (let i = length - 1; i >= 0; i--) bits.push((value >>> i) & 1);
  };
  put(0b0100, 4);
  put(bytes.length, version < 10 ? 8 : 16);
  for (const b of bytes) put(b, 8);
  const capacity = qrDataCodewords(version) * 8;
  put(0, Math.min(4, capacity - bits.length));
  put(0, (8 - (bits.length % 8)) % 8);
  const codewords = [];
  for (let i = 0; i < bits.length; i += 8) {
    codewords.push(bits.slice(i, i + 8).reduce((acc, bit) => (acc << 1) | bit, 0));
  }
  for (let pad = 0xec; codewords.length < capacity / 8; pad ^= 0xec ^ 0x11) codewords.push(pad);
  return codewords;
}

// Splits the data into blocks, adds each block's error correction and
// interleaves them as the symbol stores them.
function qrCodewords(data, version) {
  const blocks = qrBlocks[version];
  const ecc = qrEccPerBlock[version];
  const raw = Math.floor(qrRawModules(version) / 8);
  const shortBlocks = blocks - (raw % blocks);
  const shortLength = Math.floor(raw / blocks);
  const divisor = rsDivisor(ecc);
  const parts = [];
  for (let i = 0, at = 0; i < blocks; i++) {
    const length = shortLength - ecc + (i < shortBlocks ? 0 : 1);
    const block = data.slice(at, at + length);
    at += length;
    parts.push({ data: block, ecc: rsRemainder(block, divisor) });
  }
  const out = [];
  for (let i = 0; i <= shortLength - ecc; i++) {
    for (const part of parts) if (i < part.data.length) out.push(part.data[i]);
  }
  for (let i = 0; i < ecc; i++) for (const part of parts) out.push(part.ecc[i]);
  return out;
}

function qrAlignmentPositions(version) {
  if (version === 1) return [];
  const count = Math.floor(version / 7) + 2;
  const step = version === 32 ? 26 : Math.ceil((version * 4 + 4) / (count * 2 - 2)) * 2;
  const positions = [6];
  for (let at = version * 4 + 10; positions.length < count; at -= step) positions.splice(1, 0, at);
  return positions;
}

const qrMasks = [
  (x, y) => (x + y) % 2 === 0,
  (x, y) => y % 2 === 0,
  (x) => x % 3 === 0,
  (x, y) => (x + y) % 3 === 0,
  (x, y) => (Math.floor(x / 3) + Math.floor(y / 2)) % 2 === 0,
  (x, y) => ((x * y) % 2) + ((x * y) % 3) === 0,
  (x, y) => (((x * y) % 2) + ((x * y) % 3)) % 2 === 0,
  (x, y) => (((x + y) % 2) + ((x * y) % 3)) % 2 === 0,
];

// The 15 format bits of level M with `mask`: 5 data bits, their BCH code,
// and the fixed mask 0x5412.
export function qrFormatBits(mask) {
  const data = (qrLevelBits << 3) | mask;
  let rem = data;
  for (let i = 0; i < 10; i++) rem = (rem << 1) ^ ((rem >>> 9) * 0x537);
  return ((data << 10) | rem) ^ 0x5412;
}

function qrVersionBits(version) {
  let rem = version;
  for (let i = 0; i < 12; i++) rem = (rem << 1) ^ ((rem >>> 11) * 0x1f25);
  return (version << 12) | rem;
}

class QrGrid {
  constructor(version) {
    this.size = version * 4 + 17;
    this.dark = Array.from({ length: this.size }, () => new Array(this.size).fill(false));
    this.fixed = Array.from({ length: this.size }, () => new Array(this.size).fill(false));
  }

  set(x, y, dark) {
    this.dark[y][x] = dark;
    this.fixed[y][x] = true;
  }

  finder(cx, cy) {
    for (let dy = -4; dy <= 4; dy++) {
      for (let dx = -4; dx <= 4; dx++) {
        const x = cx + dx, y = cy + dy;
        const ring = Math.max(Math.abs(dx), Math.abs(dy));
        if (x >= 0 && x < this.size && y >= 0 && y < this.size) this.set(x, y, ring !== 2 && ring !== 4);
      }
    }
  }

  alignment(cx, cy) {
    for (let dy = -2; dy <= 2; dy++) {
      for (let dx = -2; dx <= 2; dx++) this.set(cx + dx, cy + dy, Math.max(Math.abs(dx), Math.abs(dy)) !== 1);
    }
  }

  format(mask) {
    const bits = qrFormatBits(mask);
    const bit = (i) => ((bits >>> i) & 1) === 1;
    const n = this.size;
    for (let i = 0; i <= 5; i++) this.set(8, i, bit(i));
    this.set(8, 7, bit(6));
    this.set(8, 8, bit(7));
    this.set(7, 8, bit(8));
    for (let i = 9; i < 15; i++) this.set(14 - i, 8, bit(i));
    for (let i = 0; i < 8; i++) this.set(n - 1 - i, 8, bit(i));
    for (let i = 8; i < 15; i++) this.set(8, n - 15 + i, bit(i));
    this.set(8, n - 8, true);
  }
}

function qrFunctionPatterns(version) {
  const grid = new QrGrid(version);
  const n = grid.size;
  for (let i = 0; i < n; i++) {
    grid.set(6, i, i % 2 === 0);
    grid.set(i, 6, i % 2 === 0);
  }
  grid.finder(3, 3);
  grid.finder(n - 4, 3);
  grid.finder(3, n - 4);
  const positions = qrAlignmentPositions(version);
  const last = positions.length - 1;
  positions.forEach((ax, i) => positions.forEach((ay, j) => {
    const onFinder = (i === 0 && j === 0) || (i === 0 && j === last) || (i === last && j === 0);
    if (!onFinder) grid.alignment(ax, ay);
  }));
  grid.format(0);  // reserves the format areas; drawn again with the mask
  if (version >= 7) {
    const bits = qrVersionBits(version);
    for (let i = 0; i < 18; i++) {
      const dark = ((bits >>> i) & 1) === 1;
      const a = n - 11 + (i % 3), b = Math.floor(i / 3);
      grid.set(a, b, dark);
      grid.set(b, a, dark);
    }
  }
  return grid;
}

// The data bits go up and down two columns at a time from the right,
// stepping over the vertical timing column.
function qrPlace(grid, codewords) {
  const n = grid.size;
  let i = 0;
  for (let right = n - 1; right >= 1; right -= 2) {
    if (right === 6) right = 5;
    for (let step = 0; step < n; step++) {
      for (let j = 0; j < 2; j++) {
        const x = right - j;
        const upward = ((right + 1) & 2) === 0;
        const y = upward ? n - 1 - step : step;
        if (grid.fixed[y][x]) continue;
        if (i < codewords.length * 8) grid.dark[y][x] = ((codewords[i >>> 3] >>> (7 - (i & 7))) & 1) === 1;
        i++;
      }
    }
  }
}

function qrApplyMask(grid, mask) {
  const test = qrMasks[mask];
  for (let y = 0; y < grid.size; y++) {
    for (let x = 0; x < grid.size; x++) if (!grid.fixed[y][x] && test(x, y)) grid.dark[y][x] = !grid.dark[y][x];
  }
}

// The usual penalty of a masked symbol: long runs, 2x2 blocks, finder-like
// runs and an unbalanced share of dark modules.
function qrPenalty(dark) {
  const n = dark.length;
  let score = 0;
  const lines = [];
  for (let y = 0; y < n; y++) lines.push(dark[y]);
  for (let x = 0; x < n; x++) lines.push(dark.map((rowOf) => rowOf[x]));
  const finderLike = [true, false, true, true, true, false, true];
  for (const line of lines) {
    let run = 1;
    for (let i = 1; i <= n; i++) {
      if (i < n && line[i] === line[i - 1]) {
        run++;
        continue;
      }
      if (run >= 5) score += 3 + (run - 5);
      run = 1;
    }
    for (let i = 0; i + 7 <= n; i++) {
      if (!finderLike.every((v, k) => line[i + k] === v)) continue;
      const lightBefore = [1, 2, 3, 4].every((k) => i - k < 0 || !line[i - k]);
      const lightAfter = [0, 1, 2, 3].every((k) => i + 7 + k >= n || !line[i + 7 + k]);
      if (lightBefore || lightAfter) score += 40;
    }
  }
  let darkCount = 0;
  for (let y = 0; y < n; y++) {
    for (let x = 0; x < n; x++) {
      if (dark[y][x]) darkCount++;
      if (x + 1 < n && y + 1 < n && dark[y][x] === dark[y][x + 1] && dark[y][x] === dark[y + 1][x] &&
        dark[y][x] === dark[y + 1][x + 1]) score += 3;
    }
  }
  const total = n * n;
  score += (Math.ceil(Math.abs(darkCount * 20 - total * 10) / total) - 1) * 10;
  return score;
}

// The symbol of `text` (UTF-8): {version, mask, size, dark}, where dark[y][x]
// is true for a dark module. Null when the text is longer than version 40
// holds.
export function qrCode(text) {
  const bytes = [...new TextEncoder().encode(String(text))];
  let version = 1;
  while (version <= 40 && qrCapacity(version) < bytes.length) version++;
  if (version > 40) return null;
  const codewords = qrCodewords(qrDataBits(bytes, version), version);
  let best = null;
  for (let mask = 0; mask < 8; mask++) {
    const grid = qrFunctionPatterns(version);
    qrPlace(grid, codewords);
    qrApplyMask(grid, mask);
    grid.format(mask);
    const penalty = qrPenalty(grid.dark);
    if (!best || penalty < best.penalty) best = { penalty, mask, dark: grid.dark };
  }
  return { version, mask: best.mask, size: best.dark.length, dark: best.dark };
}

// The modules quiet around a symbol on every side.
export const qrQuietZone = 4;

// Draws `symbol` with its quiet zone into `canvas` at `cssSize` pixels a
// side; module edges fall on whole device pixels so that the code stays
// sharp at any scale.
export function drawQr(canvas, symbol, cssSize, pixelRatio = 1) {
  const side = Math.round(cssSize * pixelRatio);
  canvas.width = side;
  canvas.height = side;
  canvas.style.width = `${cssSize}px`;
  canvas.style.height = `${cssSize}px`;
  const context = canvas.getContext('2d');
  context.fillStyle = '#ffffff';
  context.fillRect(0, 0, side, side);
  if (!symbol) return;
  const modules = symbol.size + 2 * qrQuietZone;
  const edge = (i) => Math.round((i * side) / modules);
  context.fillStyle = '#000000';
  for (let y = 0; y < symbol.size; y++) {
    for (let x = 0; x < symbol.size; x++) {
      if (!symbol.dark[y][x]) continue;
      const x0 = edge(x + qrQuietZone), y0 = edge(y + qrQuietZone);
      context.fillRect(x0, y0, edge(x + qrQuietZone + 1) - x0, edge(y + qrQuietZone + 1) - y0);
    }
  }
}
