'use strict';

// map(reader, options): the address-space map of an open database, from the native pixel walk
// (NativeReader.mapPixels): per pixel the value holding most of its addresses (or the coverage
// alone without a path), the share of its addresses with a record, its largest network's prefix
// length and whether it lies in a reserved block; and per value its addresses, share and colour.

const { parseCidr, cidrText, addressText, overlapOf } = require('./cidr.js');
const { pointOf, positionOf } = require('./hilbert.js');

const NONE = 0xffffffff;
const DEFAULT_SIZE = 1024;
const MAX_SIZE = 4096;

// Blocks set aside for special purposes (not routed on the Internet, documentation, multicast,
// the future), drawn apart from space that is merely without a record.
const RESERVED = [
  '0.0.0.0/8', '10.0.0.0/8', '100.64.0.0/10', '127.0.0.0/8', '169.254.0.0/16', '172.16.0.0/12',
  '192.0.0.0/24', '192.0.2.0/24', '192.88.99.0/24', '192.168.0.0/16', '198.18.0.0/15',
  '198.51.100.0/24', '203.0.113.0/24', '224.0.0.0/4', '240.0.0.0/4',
  '::/96', '::ffff:0:0/96', '64:ff9b::/96', '100::/64', '2001::/23', '2001:db8::/32', '2002::/16',
  'fc00::/7', 'fe80::/10', 'ff00::/8',
].map(parseCidr);

// Distinct colours; a value's is picked by a hash of its JSON text, so it is the same on every
// run and in every database.
const PALETTE = [
  '#e6194b', '#3cb44b', '#ffe119', '#4363d8', '#f58231', '#911eb4', '#46f0f0', '#f032e6',
  '#bcf60c', '#fabebe', '#008080', '#e6beff', '#9a6324', '#fffac8', '#800000', '#aaffc3',
  '#808000', '#ffd8b1', '#000075', '#a9a9a9', '#ff6f61', '#6b5b95', '#88b04b', '#f7cac9',
];

// FNV-1a over the UTF-8 bytes of the text.
function hashText(text) {
  let hash = 0x811c9dc5;
  for (const byte of Buffer.from(text, 'utf8')) {
    hash ^= byte;
    hash = Math.imul(hash, 0x01000193) >>> 0;
  }
  return hash;
}

function colourOf(json) {
  return PALETTE[hashText(json) % PALETTE.length];
}

function invalidArg(message) {
  const error = new TypeError(message);
  error.code = 'InvalidArg';
  return error;
}

function blockOf(reader, text) {
  if (text === undefined || text === null) return parseCidr('0.0.0.0/0');
  const block = parseCidr(text);
  if (block === null) throw invalidArg(`block must be a CIDR block: ${text}`);
  if (block.v6 && reader.metadata().ipVersion === 4) {
    throw invalidArg(`block ${text} is IPv6, but the database holds IPv4 only`);
  }
  return block;
}

function sizeOf(size, block) {
  const side = size ?? DEFAULT_SIZE;
  if (!Number.isSafeInteger(side) || side < 1 || side > MAX_SIZE || (side & (side - 1)) !== 0) {
    throw invalidArg(`size must be a power of two from 1 to ${MAX_SIZE}`);
  }
  if (2 * Math.log2(side) > block.bits - block.prefix) {
    throw invalidArg(`a ${side} x ${side} map of ${cidrText(block)} would have fewer addresses than pixels`);
  }
  return side;
}

// 1 for each pixel that lies in a reserved block of at least one pixel.
function reservedPixels(block, side, pixelBits) {
  const out = new Uint8Array(side * side);
  const shift = BigInt(pixelBits);
  for (const reserved of RESERVED) {
    if (reserved.v6 !== block.v6 || reserved.bits - reserved.prefix < pixelBits) continue;
    const overlap = overlapOf(block, reserved);
    if (overlap === null) continue;
    for (let d = Number(overlap[0] >> shift), stop = Number(overlap[1] >> shift); d < stop; d++) {
      const [x, y] = pointOf(side, d);
      out[y * side + x] = 1;
    }
  }
  return out;
}

function map(reader, options = {}) {
  return mapUnless(reader, options, null);
}

// The options of map() checked against the reader's database: { block, side, path }. Throws
// what map() throws for them, before any drawing.
function mapOptions(reader, options) {
  if (reader === null || typeof reader !== 'object' || typeof reader.mapPixels !== 'function') {
    throw invalidArg('reader must be a NativeReader');
  }
  if (options === null || typeof options !== 'object') throw invalidArg('options must be an object');
  for (const name of Object.keys(options)) {
    if (!['block', 'size', 'path'].includes(name)) throw invalidArg(`Unknown option: ${name}`);
  }
  const block = blockOf(reader, options.block);
  const side = sizeOf(options.size, block);
  const path = options.path ?? null;
  if (path !== null && !Array.isArray(path)) throw invalidArg('path must be an array of keys and indexes');
  return { block, side, path };
}

// map(), or null when the open database is still the one named `serial` (a map's `serial`).
function mapUnless(reader, options, serial) {
  const { block, side, path } = mapOptions(reader, options);
  const raw = reader.mapPixels(cidrText(block), side, path, serial);
  if (raw === null) return null;
  const total = 2 ** (block.bits - block.prefix);
  let assigned = 0;
  for (const addresses of raw.addresses) assigned += addresses;

  let values = [];
  let pixels = null;
  if (raw.values !== null) {
    values = raw.values.map((json, index) => ({
      value: JSON.parse(json),
      json,
      addresses: raw.addresses[index],
      share: raw.addresses[index] / total,
      colour: colourOf(json),
      index,
    }));
    values.sort((a, b) => b.addresses - a.addresses || (a.json < b.json ? -1 : a.json > b.json ? 1 : 0));
    const rank = new Uint32Array(values.length);
    values.forEach((entry, i) => {
      rank[entry.index] = i;
      delete entry.index;
    });
    pixels = raw.classes;
    for (let i = 0; i < pixels.length; i++) if (pixels[i] !== NONE) pixels[i] = rank[pixels[i]];
  }
  return {
    block: cidrText(block),
    serial: raw.serial,
    side,
    pixelBits: raw.pixelBits,
    path,
    pixels,
    coverage: raw.coverage,
    prefix: raw.prefix,
    reserved: reservedPixels(block, side, raw.pixelBits),
    values,
    addresses: total,
    assigned: { addresses: assigned, share: assigned / total },
  };
}

// The block of addresses pixel (x, y) of a map holds, as CIDR text.
function pixelBlock(result, x, y) {
  const block = parseCidr(result.block);
  const d = positionOf(result.side, x, y);
  const start = block.start + (BigInt(d) << BigInt(result.pixelBits));
  return `${addressText(block.v6, start)}/${block.bits - result.pixelBits}`;
}

map.NONE = NONE;

module.exports = { map, mapUnless, mapOptions, pixelBlock, colourOf, RESERVED, NONE, PALETTE };
