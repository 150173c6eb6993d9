'use strict';

// The walk behind `ipdex diff`: two walks of [network, text|null] pages, each covering the whole
// address space (unassigned networks included), stepped together. The CIDR blocks of two trees
// are nested or disjoint, so of the two current blocks the one that starts later (or, starting
// together, the smaller) is uniform in both files: it is compared and its walk moves on. A block
// that one walk skips (the aliases of an IPv6 database's IPv4 part) is left out; where only one
// file aliases a block, it is walked as unassigned there (withUnassigned), so the other file's
// records in it are compared with none rather than left out.
// Then adjacent changes that are the two halves of a CIDR block, with the same change and the
// same texts, become that block; the blocks waiting for their upper half are nested lower
// halves, so the stack holds at most one per prefix length.

const { newBlock, copyBlock, parseBlock, compareStart, contains, isUpperSibling, bitAt, blockText } = require('./blocks.js');

class Side {
  constructor(pages) {
    this.pages = pages;
    this.page = [];
    this.index = 0;
    this.block = newBlock();
    this.text = null;
    this.done = false;
    this.advance();
  }

  advance() {
    if (++this.index >= this.page.length) {
      const next = this.pages.next();
      if (next.done) {
        this.done = true;
        return;
      }
      this.page = next.value;
      this.index = 0;
      if (this.page.length === 0) {
        this.advance();
        return;
      }
    }
    const entry = this.page[this.index];
    parseBlock(entry[0], this.block);
    this.text = entry[1];
  }
}

function change(block, oldText, newText) {
  const out = copyBlock(block, newBlock());
  if (oldText === null) out.change = 'added';
  else if (newText === null) out.change = 'removed';
  else out.change = 'changed';
  out.old = oldText;
  out.new = newText;
  return out;
}

// The changes between two walks, in ascending order, one per uniform block.
function* diffChanges(oldPages, newPages) {
  const a = new Side(oldPages);
  const b = new Side(newPages);
  while (!a.done && !b.done) {
    const order = compareStart(a.block, b.block);
    let smaller;
    if (order === 0) smaller = a.block.prefix >= b.block.prefix ? a : b;
    else if (order < 0) smaller = contains(a.block, b.block) ? b : null;
    else smaller = contains(b.block, a.block) ? a : null;
    if (smaller === null) {
      // The rest of the earlier block lies where the other walk reports nothing.
      (order < 0 ? a : b).advance();
      continue;
    }
    if (a.text !== b.text) yield change(smaller.block, a.text, b.text);
    if (order === 0 && a.block.prefix === b.block.prefix) {
      a.advance();
      b.advance();
    } else {
      smaller.advance();
    }
  }
}

function sameChange(x, y) {
  return x.change === y.change && x.old === y.old && x.new === y.new;
}

// The block whose lower half is `lower`, as the walks would write it.
function parent(lower) {
  const out = copyBlock(lower, newBlock());
  out.prefix = lower.prefix - 1;
  const network = lower.network;
  if (network.indexOf(':') < 0 && out.prefix < 96) {
    out.network = blockText(out, false);
  } else {
    const slash = network.indexOf('/');
    const written = network.indexOf(':') < 0 ? out.prefix - 96 : out.prefix;
    out.network = `${network.slice(0, slash)}/${written}`;
  }
  out.change = lower.change;
  out.old = lower.old;
  out.new = lower.new;
  return out;
}

function isLowerHalf(block) {
  return block.prefix > 0 && bitAt(block, block.prefix - 1) === 0;
}

// Whether `block` lies in the upper half of the block `lower` is the lower half of.
function withinUpperSibling(lower, block) {
  const p = lower.prefix;
  if (block.prefix <= p || bitAt(block, p - 1) !== 1) return false;
  const probe = copyBlock(lower, newBlock());
  probe.prefix = p - 1;
  return contains(probe, block);
}

function* mergeHalves(changes) {
  const waiting = [];
  for (let next of changes) {
    let top = waiting[waiting.length - 1];
    while (top !== undefined && sameChange(top, next) && isUpperSibling(top, next)) {
      waiting.pop();
      next = parent(top);
      top = waiting[waiting.length - 1];
    }
    const lower = isLowerHalf(next);
    if (top !== undefined && !(lower && sameChange(top, next) && withinUpperSibling(top, next))) {
      yield* waiting;
      waiting.length = 0;
    }
    if (lower) waiting.push(next);
    else yield next;
  }
  yield* waiting;
}

// `pages` with an unassigned entry for each block of `texts` (network texts as walks write them,
// of blocks the walk reports nothing in), each at its place in ascending order: an alias block
// of one file that the other file does not alias, whose records there are then compared with
// none.
function* withUnassigned(pages, texts) {
  const pending = texts.map((text) => parseBlock(text, newBlock())).sort(compareStart);
  const probe = newBlock();
  let next = 0;
  const after = (entry) => compareStart(parseBlock(entry[0], probe), pending[next]) > 0;
  for (const page of pages) {
    if (next === pending.length || page.length === 0 || !after(page[page.length - 1])) {
      yield page;
      continue;
    }
    const out = [];
    for (const entry of page) {
      while (next < pending.length && after(entry)) out.push([pending[next++].network, null]);
      out.push(entry);
    }
    yield out;
  }
  if (next < pending.length) yield pending.slice(next).map((block) => [block.network, null]);
}

// The blocks outside ::/96 in ascending order, unassigned: what an IPv4 database holds beyond
// its own addresses when it is compared with an IPv6 one.
function beyondIpv4() {
  const page = [];
  for (let prefix = 96; prefix >= 1; prefix--) {
    const block = newBlock();
    const bit = 128 - prefix;
    const value = 2 ** (bit & 31);
    if (bit < 32) block.w3 = value;
    else if (bit < 64) block.w2 = value;
    else if (bit < 96) block.w1 = value;
    else block.w0 = value;
    block.prefix = prefix;
    page.push([blockText(block, false), null]);
  }
  return page;
}

module.exports = { diffChanges, mergeHalves, beyondIpv4, withUnassigned };
