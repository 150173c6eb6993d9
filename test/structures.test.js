'use strict';
// Records built through a whole-record structure keep their own keys, lengths and types, on
// first sight (built by program) and once their structure is frequent enough for a constructor
// of its own (SEEN_OFTEN sightings), alone and as getWithPrefixLength's pair.
const test = require('node:test');
const assert = require('node:assert/strict');
const ipdex = require('..');
const { writeDatabase, uint64, uint128, bytes, map, pointer, label } = require('./helpers/mmdb-writer.js');
const { writeTemp } = require('./helpers/tmp.js');

const SEEN_OFTEN = 70;
const order = (v) => JSON.stringify(v, (k, x) => (typeof x === 'bigint' ? `${x}n` : x));
function same(actual, expected, why) {
  assert.deepStrictEqual(actual, expected, why);
  assert.equal(order(actual), order(expected), why);
}

test('records alike in structure keep their own keys, lengths and types', () => {
  const shared = { inner: 'shared' };
  const cases = [
    [{ ab: 1, b: { c: 'x' } }, { ab: 1, b: { c: 'x' } }],
    [{ ab: 1, b: { d: 'x' } }, { ab: 1, b: { d: 'x' } }],
    [{ ab: 1, b: { c: 'x' }, e: 0 }, { ab: 1, b: { c: 'x' }, e: 0 }],
    [{ a: [1, 2] }, { a: [1, 2] }],
    [{ a: [1] }, { a: [1] }],
    [{ a: [[1]] }, { a: [[1]] }],
    [{ a: {}, b: [] }, { a: {}, b: [] }],
    [{ a: [], b: {} }, { a: [], b: {} }],
    [map([['a', 1], ['b', { c: 1 }], ['a', { d: 2 }]]), { a: { d: 2 }, b: { c: 1 } }],
    [[{ x: 1 }, 'y', [2]], [{ x: 1 }, 'y', [2]]],
    ['leaf', 'leaf'],
    [{ big: uint64(2n ** 63n), huge: uint128(2n ** 100n), raw: bytes(Buffer.from('hi')) },
      { big: 2n ** 63n, huge: 2n ** 100n, raw: Buffer.from('hi') }],
    [{ one: pointer('place'), two: pointer('place') }, { one: shared, two: shared }],
  ];
  const db = writeDatabase({
    ipVersion: 4,
    networks: cases.map(([v], i) => [`10.0.${i}.0/24`, v]),
    extraData: [label('place', shared)],
  });
  const reader = ipdex.openReader(writeTemp(db.buffer));
  const get = (i) => reader.get(`10.0.${i}.1`);
  const pair = (i) => reader.getWithPrefixLength(`10.0.${i}.1`);
  const indexes = cases.map((_, i) => i);
  for (let round = 0; round < SEEN_OFTEN; round++) {
    for (const i of round % 2 ? [...indexes].reverse() : indexes) {
      same(get(i), cases[i][1], `case ${i}`);
      same(pair(i), [cases[i][1], 24], `case ${i} with its prefix length`);
    }
  }
  assert.notEqual(pair(0), pair(0));
  assert.notEqual(pair(0)[0], pair(0)[0]);
  assert.ok(Buffer.isBuffer(get(11).raw));
  const twice = get(12);
  assert.notEqual(twice.one, twice.two);
  twice.one.inner = 'changed';
  assert.equal(twice.two.inner, 'shared');
  assert.equal(get(12).one.inner, 'shared');
  assert.notEqual(get(0), get(0));
});

test('records keep their keys when a reload brings a file of the same layout', () => {
  const first = writeDatabase({ ipVersion: 4, networks: [['10.0.0.0/24', { aa: 1, b: { cc: 'x' } }]] });
  const second = writeDatabase({ ipVersion: 4, networks: [['10.0.0.0/24', { zz: 1, b: { yy: 'x' } }]] });
  assert.equal(first.buffer.length, second.buffer.length);
  const reader = ipdex.openReader(writeTemp(first.buffer));
  const often = (want) => {
    for (let i = 0; i < SEEN_OFTEN; i++) same(reader.get('10.0.0.1'), want);
  };
  often({ aa: 1, b: { cc: 'x' } });
  reader.reloadFromFile(writeTemp(second.buffer));
  often({ zz: 1, b: { yy: 'x' } });
  reader.load(first.buffer);
  often({ aa: 1, b: { cc: 'x' } });
});

test('hundreds of structures: those past the bound are still built right', () => {
  const records = Array.from({ length: 700 }, (_, i) => ({ [`k${i}`]: { n: i, list: Array(i % 4).fill(i) } }));
  const db = writeDatabase({ ipVersion: 4, networks: records.map((v, i) => [`10.${i >> 8}.${i & 255}.0/24`, v]) });
  const reader = ipdex.openReader(writeTemp(db.buffer));
  for (let round = 0; round < SEEN_OFTEN; round++) {
    records.forEach((want, i) => same(reader.get(`10.${i >> 8}.${i & 255}.1`), want, `record ${i}`));
  }
  const many = reader.getMany(records.map((_, i) => `10.${i >> 8}.${i & 255}.1`));
  many.forEach((got, i) => same(got, records[i], `getMany ${i}`));
});
