'use strict';

// What a bounded cache of record structures or of map key sets can hit on a database. A record's
// structure is the key sequence of each of its maps, recursively, and the length of each of its
// arrays (leaves count only as leaves); a key set is one map's key sequence. Both are what the
// module's record builders make a constructor for, so the share of records whose structure is
// among the most common 256 (and of maps whose keys are among the most common 1024) is the most
// that caches of those bounds can serve.

const STRUCTURE_BOUND = 256;
const KEY_SET_BOUND = 1024;

// Keys are JSON-quoted so that no key text can make two structures read alike.
function structureOf(value, keySets) {
  if (Array.isArray(value)) return `[${value.map((item) => structureOf(item, keySets)).join(',')}]`;
  if (value === null || typeof value !== 'object' || Buffer.isBuffer(value)) return '.';
  const keys = Object.keys(value);
  keySets?.push(keys.map((key) => JSON.stringify(key)).join(','));
  return `{${keys.map((key) => `${JSON.stringify(key)}:${structureOf(value[key], keySets)}`).join(',')}}`;
}

function tally(map, key) {
  map.set(key, (map.get(key) ?? 0) + 1);
}

// Counts sorted from the most common down.
function ranked(counts) {
  return [...counts.values()].sort((a, b) => b - a);
}

// How many of the most common items it takes to reach each share of the total.
function cover(sortedCounts, total, shares) {
  const result = [];
  let sum = 0;
  let taken = 0;
  for (const share of shares) {
    while (taken < sortedCounts.length && sum < share * total) sum += sortedCounts[taken++];
    result.push(taken);
  }
  return result;
}

function shareOfTop(sortedCounts, total, bound) {
  let sum = 0;
  for (let i = 0; i < Math.min(bound, sortedCounts.length); i++) sum += sortedCounts[i];
  return total === 0 ? 0 : sum / total;
}

// `records` is any iterable of records as the reader returns them, one per lookup (repeats
// count as often as they come).
function analyseStructures(records) {
  const structures = new Map();
  const keySets = new Map();
  let count = 0;
  let maps = 0;
  const seen = [];
  for (const record of records) {
    count++;
    seen.length = 0;
    tally(structures, structureOf(record, seen));
    for (const keys of seen) tally(keySets, keys);
    maps += seen.length;
  }
  const byStructure = ranked(structures);
  const byKeySet = ranked(keySets);
  const [cover50, cover90, cover99] = cover(byStructure, count, [0.5, 0.9, 0.99]);
  return {
    records: count,
    structures: byStructure.length,
    cover50,
    cover90,
    cover99,
    topStructuresShare: shareOfTop(byStructure, count, STRUCTURE_BOUND),
    keySets: byKeySet.length,
    topKeySetsShare: shareOfTop(byKeySet, maps, KEY_SET_BOUND),
  };
}

function describeStructures(label, a) {
  const percent = (share) => `${(share * 100).toFixed(1)}%`;
  const count = (n, noun) => `${n.toLocaleString('en-US')} ${noun}${n === 1 ? '' : 's'}`;
  return (
    `${label}: ${count(a.structures, 'record structure')} over ${count(a.records, 'record')}; ` +
    `${a.cover50} / ${a.cover90} / ${a.cover99} of them cover 50 / 90 / 99%, ` +
    `the ${STRUCTURE_BOUND} most common ${percent(a.topStructuresShare)}; ` +
    `${count(a.keySets, 'map key set')}, the ${KEY_SET_BOUND} most common ${percent(a.topKeySetsShare)} of maps`
  );
}

module.exports = { structureOf, analyseStructures, describeStructures, STRUCTURE_BOUND, KEY_SET_BOUND };
