'use strict';

// Containers that records reach through pointers are kept as built after their first decode and
// taken again by later records: the records must stay exactly what a fresh decode gives, each
// its own objects, within the decoding limits, and follow the reader to a new database.
const test = require('node:test');
const assert = require('node:assert/strict');
const ipdex = require('..');
const { writeDatabase, map, string, pointer, label, bytes } = require('./helpers/mmdb-writer.js');
const { writeTemp } = require('./helpers/tmp.js');
const { BAD_DATA } = require('./helpers/errors.js');

const order = (v) => JSON.stringify(v, (k, x) => (typeof x === 'bigint' ? `${x}n` : x));
function same(actual, expected, why) {
  assert.deepStrictEqual(actual, expected, why);
  assert.equal(order(actual), order(expected), why);
}

const country = { geoname_id: 7, iso_code: 'XA', names: { de: 'Beispielland', en: 'Exampleland', ja: '例国' } };
const continent = { code: 'EU', names: { en: 'Europe', ru: 'Европа' } };
const raw = { data: Buffer.from('shared bytes'), tag: 'b' };

function sharingDatabase() {
  const records = [
    { city: { names: { en: 'One' } }, continent: pointer('continent'), country: pointer('country') },
    { country: pointer('country'), registered_country: pointer('country'), subdivisions: [pointer('country')] },
    { continent: pointer('continent'), postal: { code: '1' } },
    { raw: pointer('raw'), again: pointer('raw') },
  ];
  const expected = [
    { city: { names: { en: 'One' } }, continent, country },
    { country, registered_country: country, subdivisions: [country] },
    { continent, postal: { code: '1' } },
    { raw, again: raw },
  ];
  const db = writeDatabase({
    ipVersion: 6,
    networks: records.map((r, i) => [`10.0.${i}.0/24`, r]),
    extraData: [label('country', country), label('continent', continent), label('raw', raw)],
  });
  return { file: writeTemp(db.buffer), expected };
}

test('records reaching shared containers are built right each time, as objects of their own', () => {
  const { file, expected } = sharingDatabase();
  const reader = ipdex.openReader(file);
  const addresses = expected.map((_, i) => `10.0.${i}.1`);
  // Enough rounds for frequent structures to get constructors of their own.
  for (let round = 0; round < 70; round++) {
    for (const i of round % 2 ? [3, 2, 1, 0] : [0, 1, 2, 3]) same(reader.get(addresses[i]), expected[i], `${i}`);
  }
  same(reader.getMany(addresses), expected);
  const walked = [...ipdex.networks(reader)].filter(([n]) => n.startsWith('10.0.')).map(([, r]) => r);
  same(walked, expected);

  const first = reader.get(addresses[1]);
  assert.notEqual(first.country, first.registered_country);
  first.country.names.en = 'changed';
  first.subdivisions[0].iso_code = 'changed';
  same(reader.get(addresses[1]), expected[1]);
  same(reader.get(addresses[0]).country, country);
  // Buffers are objects: a record's own, never shared with the next one's.
  const a = reader.get(addresses[3]);
  const b = reader.get(addresses[3]);
  assert.notEqual(a.raw.data, a.again.data);
  assert.notEqual(a.raw.data, b.raw.data);
  a.raw.data[0] = 0;
  assert.equal(b.raw.data.toString(), 'shared bytes');
});

test('a kept container is not taken where its decode would break the string budget', () => {
  // The budget is 2 MiB of strings and keys a record. The shared container costs a few dozen
  // bytes; the large record leaves less than that, so taking the kept container as it is would
  // give a record that a decode refuses.
  const shared = { name: 'a shared name', other: 'another one' };
  const limit = 2 * 1024 * 1024;
  const fits = (pad) => map([['pad', string('x'.repeat(pad))], ['s', pointer('shared')]]);
  const db = writeDatabase({
    ipVersion: 4,
    networks: [
      ['10.0.0.0/24', { s: pointer('shared') }],
      ['10.0.1.0/24', fits(limit - 100)],
      ['10.0.2.0/24', fits(limit - 10)],
    ],
    extraData: [label('shared', shared)],
  });
  const reader = ipdex.openReader(writeTemp(db.buffer));
  for (let round = 0; round < 3; round++) {
    same(reader.get('10.0.0.1'), { s: shared });
    assert.equal(reader.get('10.0.1.1').s.name, shared.name);
    assert.throws(() => reader.get('10.0.2.1'), BAD_DATA);
  }
});

test('kept containers follow the reader to a new database of the same layout', () => {
  const write = (en, code) => writeDatabase({
    ipVersion: 4,
    networks: [['10.0.0.0/24', { a: pointer('shared'), b: pointer('shared') }]],
    extraData: [label('shared', { code, names: map([['en', string(en)]]) })],
  }).buffer;
  const versions = [['First', 'AA'], ['Other', 'BB'], ['Third', 'CC']];
  const files = versions.map(([en, code]) => writeTemp(write(en, code)));
  const want = (en, code) => ({ a: { code, names: { en } }, b: { code, names: { en } } });
  const reader = ipdex.openReader(files[0]);
  // A file mapped again after an earlier one was unmapped often lands at its address.
  for (let round = 0; round < 12; round++) {
    const v = round % 3;
    if (round > 0) reader.reloadFromFile(files[v]);
    for (let i = 0; i < 3; i++) same(reader.get('10.0.0.1'), want(...versions[v]), `round ${round}`);
  }
  reader.load(write('Loaded', 'DD'));
  same(reader.get('10.0.0.1'), want('Loaded', 'DD'));
});

test('shared containers with bytes values decode with their own Buffers', () => {
  const db = writeDatabase({
    ipVersion: 4,
    networks: [['10.0.0.0/24', { a: pointer('b'), c: pointer('b') }]],
    extraData: [label('b', map([['v', bytes(Buffer.from([1, 2, 3]))], ['w', 1]]))],
  });
  const reader = ipdex.openReader(writeTemp(db.buffer));
  const one = reader.get('10.0.0.1');
  same(one, { a: { v: Buffer.from([1, 2, 3]), w: 1 }, c: { v: Buffer.from([1, 2, 3]), w: 1 } });
  assert.notEqual(one.a.v, one.c.v);
});

test('hundreds of kept containers, and records met again within one call, build right', () => {
  // Enough containers, and distinct records within one batch or page, for the tables that keep
  // them to grow many times over, with records met again after each growth.
  const places = Array.from({ length: 600 }, (_, i) => ({ code: `P${i}`, names: { en: `Place ${i}`, id: i } }));
  const records = places.map((_, i) => ({ here: pointer(`p${i}`), near: pointer(`p${(i * 7) % places.length}`) }));
  const expected = places.map((place, i) => ({ here: place, near: places[(i * 7) % places.length] }));
  const db = writeDatabase({
    ipVersion: 4,
    networks: records.flatMap((r, i) => [
      [`10.${i >> 8}.${i & 255}.0/25`, r],
      [`10.${i >> 8}.${i & 255}.128/25`, r],
    ]),
    extraData: places.map((place, i) => label(`p${i}`, place)),
  });
  const reader = ipdex.openReader(writeTemp(db.buffer));
  const address = (i, half) => `10.${i >> 8}.${i & 255}.${half ? 129 : 1}`;
  for (let round = 0; round < 3; round++) {
    expected.forEach((want, i) => same(reader.get(address(i, round % 2)), want, `record ${i}, round ${round}`));
  }
  const both = expected.flatMap((_, i) => [address(i, 0), address(i, 1)]);
  const many = reader.getMany(both);
  many.forEach((got, k) => same(got, expected[k >> 1], `getMany ${k}`));
  assert.notEqual(many[0], many[1]);
  const walked = [...ipdex.networks(reader)].map(([, r]) => r);
  walked.forEach((got, k) => same(got, expected[k >> 1], `walk ${k}`));
  assert.equal(walked.length, both.length);
});
