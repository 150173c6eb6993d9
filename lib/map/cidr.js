'use strict';

// CIDR blocks as numbers, for placing networks on the map: the first address as a BigInt, the
// prefix length and the family's bit length; and addresses back to text.

const net = require('node:net');

function ipv4Number(text) {
  return text.split('.').reduce((n, part) => (n << 8n) | BigInt(Number(part)), 0n);
}

function ipv6Number(text) {
  let body = text;
  const dot = body.lastIndexOf('.');
  if (dot !== -1) {
    // A trailing IPv4 address is the last two groups.
    const colon = body.lastIndexOf(':');
    const v4 = ipv4Number(body.slice(colon + 1));
    body = `${body.slice(0, colon + 1)}${(v4 >> 16n).toString(16)}:${(v4 & 0xffffn).toString(16)}`;
  }
  const halves = body.split('::');
  const head = halves[0] === '' ? [] : halves[0].split(':');
  const rest = halves.length > 1 && halves[1] !== '' ? halves[1].split(':') : [];
  const groups = halves.length > 1 ? [...head, ...Array(8 - head.length - rest.length).fill('0'), ...rest] : head;
  return groups.reduce((n, group) => (n << 16n) | BigInt(parseInt(group, 16)), 0n);
}

// "10.0.0.0/8" -> { v6: false, bits: 32, start: 167772160n, prefix: 8 }, or null when the text
// is no block. The address's host bits are cleared.
function parseCidr(text) {
  if (typeof text !== 'string') return null;
  const slash = text.indexOf('/');
  const address = slash === -1 ? text : text.slice(0, slash);
  const family = net.isIP(address);
  if (family === 0) return null;
  const bits = family === 4 ? 32 : 128;
  let prefix = bits;
  if (slash !== -1) {
    const digits = text.slice(slash + 1);
    if (!/^\d{1,3}$/.test(digits) || Number(digits) > bits) return null;
    prefix = Number(digits);
  }
  const number = family === 4 ? ipv4Number(address) : ipv6Number(address);
  const host = (1n << BigInt(bits - prefix)) - 1n;
  return { v6: family === 6, bits, start: number & ~host, prefix };
}

function addressText(v6, number) {
  if (!v6) {
    return [24n, 16n, 8n, 0n].map((shift) => String((number >> shift) & 0xffn)).join('.');
  }
  const groups = [];
  for (let i = 7; i >= 0; i--) groups.push(((number >> BigInt(16 * i)) & 0xffffn).toString(16));
  // The longest run of two or more zero groups becomes "::".
  let best = -1;
  let bestLength = 1;
  for (let i = 0; i < 8; ) {
    if (groups[i] !== '0') {
      i++;
      continue;
    }
    let j = i;
    while (j < 8 && groups[j] === '0') j++;
    if (j - i > bestLength) {
      best = i;
      bestLength = j - i;
    }
    i = j;
  }
  if (best === -1) return groups.join(':');
  return `${groups.slice(0, best).join(':')}::${groups.slice(best + bestLength).join(':')}`;
}

// The addresses `block` and `other` share, as [first, end) offsets from the start of `block`
// (BigInts), or null when they share none. Both are of the same family.
function overlapOf(block, other) {
  const end = block.start + (1n << BigInt(block.bits - block.prefix));
  const otherEnd = other.start + (1n << BigInt(other.bits - other.prefix));
  const first = other.start > block.start ? other.start : block.start;
  const last = otherEnd < end ? otherEnd : end;
  return first < last ? [first - block.start, last - block.start] : null;
}

function cidrText(block) {
  return `${addressText(block.v6, block.start)}/${block.prefix}`;
}

module.exports = { parseCidr, addressText, cidrText, overlapOf };
