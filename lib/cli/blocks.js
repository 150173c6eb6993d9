'use strict';

// CIDR blocks as four 32-bit words of a 128-bit address and a prefix length, for walks that step
// through two databases at once. IPv4 networks sit in ::/96 (1.2.3.0/24 is ::1.2.3.0/120), which
// is where the walk of an IPv6 database reports its IPv4 part, so the blocks of an IPv4 and an
// IPv6 database compare directly. Parsing reads the network texts the walks write, and writes
// into a block given to it so that a walk allocates nothing per network.

function newBlock() {
  return { w0: 0, w1: 0, w2: 0, w3: 0, prefix: 0, network: '' };
}

function copyBlock(from, to) {
  to.w0 = from.w0;
  to.w1 = from.w1;
  to.w2 = from.w2;
  to.w3 = from.w3;
  to.prefix = from.prefix;
  to.network = from.network;
  return to;
}

// Reads decimal digits of `text` from `at`; returns the value and leaves the end in `scan.at`.
const scan = { at: 0 };
function decimal(text, at) {
  let value = 0;
  let code = text.charCodeAt(at);
  while (code >= 48 && code <= 57) {
    value = value * 10 + (code - 48);
    code = text.charCodeAt(++at);
  }
  scan.at = at;
  return value;
}

function dottedQuad(text, at) {
  const a = decimal(text, at);
  const b = decimal(text, scan.at + 1);
  const c = decimal(text, scan.at + 1);
  const d = decimal(text, scan.at + 1);
  return ((a << 24) | (b << 16) | (c << 8) | d) >>> 0;
}

// The 16-bit groups of an IPv6 address text, a trailing dotted quad as two groups; the groups
// left out at "::" are zeros.
const groups = new Array(8);
function ipv6Groups(text, end) {
  let count = 0;
  let gap = -1;
  let at = 0;
  if (text.charCodeAt(0) === 58 && text.charCodeAt(1) === 58) {
    gap = 0;
    at = 2;
  }
  while (at < end) {
    let value = 0;
    let start = at;
    let code = text.charCodeAt(at);
    for (;;) {
      if (code >= 48 && code <= 57) value = value * 16 + (code - 48);
      else if (code >= 97 && code <= 102) value = value * 16 + (code - 87);
      else if (code >= 65 && code <= 70) value = value * 16 + (code - 55);
      else break;
      code = text.charCodeAt(++at);
    }
    if (code === 46) {
      const quad = dottedQuad(text, start);
      groups[count++] = quad >>> 16;
      groups[count++] = quad & 0xffff;
      break;
    }
    groups[count++] = value;
    if (at >= end) break;
    at++;
    if (text.charCodeAt(at) === 58) {
      gap = count;
      at++;
    }
  }
  if (gap >= 0) {
    const missing = 8 - count;
    for (let i = count - 1; i >= gap; i--) groups[i + missing] = groups[i];
    for (let i = gap; i < gap + missing; i++) groups[i] = 0;
  }
  return groups;
}

// Fills `block` from a network text ("1.2.3.0/24", "2001:db8::/32", "::ffff:1.2.3.0/120").
function parseBlock(text, block) {
  const slash = text.indexOf('/');
  block.network = text;
  if (text.indexOf(':') < 0) {
    block.w0 = 0;
    block.w1 = 0;
    block.w2 = 0;
    block.w3 = dottedQuad(text, 0);
    block.prefix = 96 + decimal(text, slash + 1);
    return block;
  }
  const g = ipv6Groups(text, slash);
  block.w0 = ((g[0] << 16) | g[1]) >>> 0;
  block.w1 = ((g[2] << 16) | g[3]) >>> 0;
  block.w2 = ((g[4] << 16) | g[5]) >>> 0;
  block.w3 = ((g[6] << 16) | g[7]) >>> 0;
  block.prefix = decimal(text, slash + 1);
  return block;
}

function word(block, index) {
  return index === 0 ? block.w0 : index === 1 ? block.w1 : index === 2 ? block.w2 : block.w3;
}

// Whether the first `bits` bits of the two addresses are equal.
function samePrefix(a, b, bits) {
  for (let index = 0; bits > 0; index++, bits -= 32) {
    const diff = (word(a, index) ^ word(b, index)) >>> 0;
    if (bits >= 32) {
      if (diff !== 0) return false;
    } else if (diff >>> (32 - bits) !== 0) {
      return false;
    }
  }
  return true;
}

// Negative, zero or positive as a's address is below, equal to or above b's.
function compareStart(a, b) {
  if (a.w0 !== b.w0) return a.w0 - b.w0;
  if (a.w1 !== b.w1) return a.w1 - b.w1;
  if (a.w2 !== b.w2) return a.w2 - b.w2;
  return a.w3 - b.w3;
}

function contains(outer, inner) {
  return outer.prefix <= inner.prefix && samePrefix(outer, inner, outer.prefix);
}

// Bit `index` of the address (0 the most significant).
function bitAt(block, index) {
  return (word(block, index >>> 5) >>> (31 - (index & 31))) & 1;
}

// Whether `right` is the upper half of the block whose lower half is `left`.
function isUpperSibling(left, right) {
  const p = left.prefix;
  return (
    p > 0 && right.prefix === p && bitAt(left, p - 1) === 0 && bitAt(right, p - 1) === 1 && samePrefix(left, right, p - 1)
  );
}

// "2001:db8::" style text of an address (lower-case, the longest run of two or more zero groups
// shortened to "::", the first of equal runs); IPv4 text for ::/96 is the caller's.
function ipv6Text(block) {
  const words = [block.w0, block.w1, block.w2, block.w3];
  const full = words.map((w) => `${(w >>> 16).toString(16)}:${(w & 0xffff).toString(16)}`).join(':');
  let longest = null;
  for (const run of full.matchAll(/(?:^|:)0(?::0)+(?=:|$)/g)) {
    if (longest === null || run[0].replace(/^:/, '').length > longest[0].replace(/^:/, '').length) longest = run;
  }
  if (longest === null) return full;
  const after = full.slice(longest.index + longest[0].length).replace(/^:/, '');
  return `${full.slice(0, longest.index)}::${after}`;
}

// Network text of a block the way the walks write it: IPv4 inside ::/96 (when `ipv4Part`),
// else IPv6.
function blockText(block, ipv4Part) {
  if (ipv4Part && block.prefix >= 96 && block.w0 === 0 && block.w1 === 0 && block.w2 === 0) {
    const w = block.w3;
    return `${w >>> 24}.${(w >>> 16) & 255}.${(w >>> 8) & 255}.${w & 255}/${block.prefix - 96}`;
  }
  return `${ipv6Text(block)}/${block.prefix}`;
}

module.exports = {
  newBlock,
  copyBlock,
  parseBlock,
  compareStart,
  contains,
  isUpperSibling,
  bitAt,
  blockText,
};
