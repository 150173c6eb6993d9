'use strict';

// The pixels of a map where two databases differ: each change of the diff walk (a uniform block
// whose record or value differs) is laid on the curve; a pixel takes the kind of change that
// holds most of its changed addresses, and any change wins over none.

const { parseCidr, overlapOf } = require('./cidr.js');
const { pointOf } = require('./hilbert.js');
const { DIFF_KINDS } = require('./render.js');

// A network of the walk as it lies in `block`: walks of an IPv6 database write the networks of
// its IPv4 part as IPv4 text, which an IPv6 block holds at ::/96.
function inBlock(network, block) {
  if (network === null || network.v6 === block.v6) return network;
  if (network.v6) return null;
  return { v6: true, bits: 128, start: network.start, prefix: network.prefix + 96 };
}

// `changes`: entries {network, change} of one walk over the map's block, in any order. Counts of
// addresses are BigInts: an IPv6 block holds more than a double counts exactly.
function diffPixels(result, changes) {
  const block = parseCidr(result.block);
  const pixels = result.side * result.side;
  const shift = BigInt(result.pixelBits);
  // Per kind and pixel (in curve order), the changed addresses in units of one pixel.
  const weights = DIFF_KINDS.map((kind) => (kind === null ? null : new Float64Array(pixels)));
  const counts = { added: { networks: 0, addresses: 0n }, removed: { networks: 0, addresses: 0n }, changed: { networks: 0, addresses: 0n } };
  for (const entry of changes) {
    const network = inBlock(parseCidr(entry.network), block);
    if (network === null) continue;
    const overlap = overlapOf(block, network);
    if (overlap === null) continue;
    const [first, last] = overlap;
    const kind = DIFF_KINDS.indexOf(entry.change);
    counts[entry.change].networks++;
    counts[entry.change].addresses += last - first;
    const from = Number(first >> shift);
    const span = network.bits - network.prefix - result.pixelBits;
    if (span >= 0) {
      const to = Number(last >> shift);
      for (let d = from; d < to; d++) weights[kind][d] = 1;
    } else {
      weights[kind][from] += 2 ** span;
    }
  }
  const kinds = new Uint8Array(pixels);
  for (let d = 0; d < pixels; d++) {
    let best = 0;
    let most = 0;
    for (let kind = 1; kind < DIFF_KINDS.length; kind++) {
      if (weights[kind][d] > most) {
        best = kind;
        most = weights[kind][d];
      }
    }
    if (best === 0) continue;
    const [x, y] = pointOf(result.side, d);
    kinds[y * result.side + x] = best;
  }
  return { kinds, counts };
}

module.exports = { diffPixels };
