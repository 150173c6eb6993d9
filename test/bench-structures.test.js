'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { structureOf, analyseStructures } = require('../bench/structures');

test('a structure is the key sequences and array lengths, not the leaves', () => {
  const base = structureOf({ a: 1, b: { c: 'x' }, d: [1, 2] });
  const cases = [
    [{ a: 'other', b: { c: 2.5 }, d: [true, null] }, true],
    [{ b: { c: 'x' }, a: 1, d: [1, 2] }, false],
    [{ a: 1, b: { c: 'x' }, d: [1] }, false],
    [{ a: 1, b: { c: 'x', e: 1 }, d: [1, 2] }, false],
    [{ a: 1, b: 'x', d: [1, 2] }, false],
    [{ a: 1, b: { c: 'x' }, d: [1, {}] }, false],
    // A key holding the structure's own punctuation must not pass for two keys.
    [{ 'a":.,"b': { c: 'x' }, d: [1, 2] }, false],
  ];
  for (const [record, same] of cases) assert.equal(structureOf(record) === base, same, JSON.stringify(record));
});

test('coverage and shares of the most common structures and key sets', () => {
  // 6 records of structure A, 3 of B, 1 of C; A and B share the inner key set { x }.
  const A = { x: 1 };
  const B = { y: { x: 1 } };
  const C = { z: [1] };
  const records = [...Array(6).fill(A), ...Array(3).fill(B), C];
  const analysis = analyseStructures(records);
  assert.deepEqual(analysis, {
    records: 10,
    structures: 3,
    cover50: 1,
    cover90: 2,
    cover99: 3,
    topStructuresShare: 1,
    keySets: 3,
    topKeySetsShare: 1,
  });
  // 1,100 structures and key sets of one record each: past both bounds.
  const many = Array.from({ length: 1100 }, (_, i) => ({ [`k${i}`]: i }));
  const spread = analyseStructures(many);
  assert.equal(spread.structures, 1100);
  assert.equal(spread.cover90, 990);
  assert.equal(spread.topStructuresShare, 256 / 1100);
  assert.equal(spread.keySets, 1100);
  assert.equal(spread.topKeySetsShare, 1024 / 1100);
});
