'use strict';

// Records as JSON text: getJson, getManyJson, nextJsonPage and networks(..., { json: true })
// give exactly the text the command line's toJson (JSON.stringify for ordinary records) makes
// of what get and nextPage return, and fail where and as those fail.

const test = require('node:test');
const assert = require('node:assert/strict');

const ipdex = require('../index.js');
const {
  writeDatabase, uint16, uint32, int32, uint64, uint128, double, float, bool, bytes, string, map,
  array, pointer, label, raw, header,
} = require('./helpers/mmdb-writer.js');
const { writeTemp } = require('./helpers/tmp.js');
const { toJson } = require('../lib/cli/common.js');
const { BAD_DATA, CLOSED } = require('./helpers/errors.js');

const BUDGET = 2097152;
const invalid = (...bytesOfKey) => string(Buffer.from(bytesOfKey));

// Values of every type, the numbers the host prints in its own ways, strings that need escapes
// or replacement, and maps whose keys the host object reorders or merges.
const VALUES = [
  'plain',
  '',
  'quote " backslash \\ controls \b\f\n\r\t \u0000 \u0001 \u001f \u007f',
  'Zürich 東京 \u2028 😀',
  invalid(0x61, 0xe0, 0x80, 0x62, 0xed, 0xa0, 0x80, 0xf0, 0x90, 0x80, 0xc3),
  double(0), double(-0), double(0.1), double(1 / 3), double(1e21), double(1e20), double(1e-7),
  double(1e-6), double(123456789012345680000), double(5e-324), double(-1.5e300),
  double(NaN), double(Infinity), double(-Infinity), double(2 ** 53), double(-42),
  float(0.1), float(-0), float(3.4028234663852886e38), float(NaN), float(1e-45),
  uint16(0), uint16(65535), uint32(4294967295), int32(-2147483648), int32(-1), int32(7),
  uint64(0), uint64(2n ** 53n + 1n), uint64(2n ** 64n - 1n), uint128(0), uint128(2n ** 64n),
  uint128(2n ** 128n - 1n),
  bool(true), bool(false),
  bytes(Buffer.alloc(0)), bytes(Buffer.from('f')), bytes(Buffer.from('fo')), bytes(Buffer.from([0xfb, 0xff, 0xbf])),
  [], {}, [[], {}, [[{}]]],
  { names: { en: 'Berlin', de: 'Berlin' }, location: { latitude: 52.52, longitude: 13.405 }, list: [1, 'two', 3.5] },
  map([['b', 1], ['a', 2], ['b', 3]]),
  map([['x', 1], ['17', 2], ['0', 3], ['4294967295', 4], ['4294967294', 5], ['01', 6], ['-1', 7], ['x', 8]]),
  map([['__proto__', { polluted: true }], ['constructor', 1], ['toString', 'text']]),
  map([[invalid(0xff), 1], [invalid(0xfe), 2], ['k', map([['a', 1], ['a', map([['c', 1], ['c', 2]])]])]]),
  map([['2', 'two'], ['1', map([['b', 1], ['a', 2], ['b', 3]])], ['z', [map([['9', 1], ['1', 2]])]]]),
  map([[bytes(Buffer.from('raw key')), 'b'], [pointer('keyName'), pointer('shared')]]),
  Object.fromEntries(Array.from({ length: 40 }, (_, i) => [`key${i % 30}`, i])),
  { shared: pointer('shared'), again: pointer('shared'), list: [pointer('shared'), pointer('text')] },
  's'.repeat(BUDGET + 10),
];

// Records get refuses, each for another of the decoder's rules.
const HOSTILE = [
  ['a pointer past the data section', pointer(1000000, { size: 3 })],
  ['a pointer to itself', pointer('self')],
  ['nesting past the depth limit', Array.from({ length: 600 }).reduce((inner) => [inner], 1)],
  ['a map with fewer entries than it says', raw(Buffer.concat([header(7, 3), Buffer.from([0x41, 0x61, 0xa1, 0x01])]))],
  ['an array cut short', raw(Buffer.concat([header(11, 2), Buffer.from([0xa1, 0x01])]))],
  ['a string past the end', { ok: 1, bad: string('abc', { size: 100000 }) }],
  ['strings past the budget', { a: 'h'.repeat(BUDGET / 2), b: 'h'.repeat(BUDGET / 2 + 1) }],
  ['more values than the limit', array([], { size: 70000 })],
  ['type 12 inside a map', { a: 1, b: raw(header(12, 0)) }],
  ['a key of type uint32', map([[uint32(1), 'x']])],
  ['u32 of size 5', { n: uint32(5, { size: 5 }) }],
  // A container kept from an earlier decode must not be taken past the string budget either.
  ['a shared container past the budget', { a: pointer('third'), b: pointer('third'), c: pointer('third'), d: pointer('third') }],
];

const EXTRA = [
  label('keyName', 'country'),
  label('shared', { iso_code: 'DE', names: { en: 'Germany' } }),
  label('text', 'pointed text'),
  label('self', pointer('self')),
  label('third', { s: 'h'.repeat(BUDGET / 3) }),
];

const isMap = (v) => v !== null && typeof v === 'object' && !Array.isArray(v) && (v.kind === undefined || v.kind === 'map');
// Paths step into maps only: a step into a string fails the walk.
const MAPS = VALUES.filter(isMap);

// Whether JSON.stringify writes the value as toJson does: no BigInt, Buffer, -0 or non-finite
// number anywhere in it.
function ordinary(value) {
  if (typeof value === 'bigint' || Buffer.isBuffer(value)) return false;
  if (typeof value === 'number') return Number.isFinite(value) && !Object.is(value, -0);
  if (value !== null && typeof value === 'object') return Object.values(value).every(ordinary);
  return true;
}

function address(i) {
  return `10.${i >> 8}.${i & 255}.1`;
}

function fixture({ values = VALUES, cacheSize, sharePointers = false } = {}) {
  const networks = values.map((v, i) => [`10.${i >> 8}.${i & 255}.0/24`, v]);
  const db = writeDatabase({ ipVersion: 4, networks, extraData: EXTRA, sharePointers });
  return ipdex.openReader(writeTemp(db.buffer), 'mmap', cacheSize);
}

// What getJson must give for `ip`: get's record through toJson, or get's error.
function expected(reader, call) {
  try {
    const record = call();
    return { text: record === null ? null : toJson(record, '', '') };
  } catch (error) {
    return { error: { name: error.name, message: error.message, code: error.code } };
  }
}

function assertSameOutcome(actualCall, expectedOutcome, why) {
  if (expectedOutcome.error) {
    assert.throws(actualCall, expectedOutcome.error, why);
  } else {
    assert.equal(actualCall(), expectedOutcome.text, why);
  }
}

test('getJson gives the text toJson makes of get for every type and awkward key', () => {
  for (const sharePointers of [false, true]) {
    const reader = fixture({ sharePointers });
    for (let i = 0; i < VALUES.length; i++) {
      const ip = address(i);
      const want = expected(reader, () => reader.get(ip));
      assert.ok(!want.error, `case ${i} decodes`);
      assertSameOutcome(() => reader.getJson(ip), want, `case ${i}`);
    }
    assert.equal(reader.getJson('192.0.2.1'), null);
  }
});

test('ordinary records are JSON.stringify of get, byte for byte', () => {
  const reader = fixture();
  let compared = 0;
  for (let i = 0; i < VALUES.length; i++) {
    const record = reader.get(address(i));
    if (!ordinary(record)) continue;
    assert.equal(reader.getJson(address(i)), JSON.stringify(record), `case ${i}`);
    compared++;
  }
  assert.ok(compared > VALUES.length / 2);
  const text = (v) => reader.getJson(address(VALUES.indexOf(v)));
  assert.equal(text(VALUES.find((v) => v.kind === 'map' && v.value.length === 8)),
    '{"0":3,"17":2,"4294967294":5,"x":8,"4294967295":4,"01":6,"-1":7}');
  const double = (test) => text(VALUES.find((v) => v.kind === 'double' && test(v.value)));
  assert.equal(double((x) => Object.is(x, 0)), '0');
  assert.equal(double((x) => Object.is(x, -0)), '-0');
  assert.equal(double((x) => Number.isNaN(x)), '"NaN"');
  assert.equal(double((x) => x === 1e21), '1e+21');
});

test('getJson fails where get fails, with the same error, and the reader goes on working', () => {
  for (const [why, value] of HOSTILE) {
    // Last in the data section, so that what is cut short meets the end. The first record
    // reaches the shared container within the budget, so that its text is kept.
    const reader = fixture({ values: [{ fine: true, third: pointer('third') }, value] });
    assert.equal(reader.getJson(address(0)), toJson(reader.get(address(0)), '', ''), why);
    const want = expected(reader, () => reader.get(address(1)));
    assert.deepEqual(want.error, { ...BAD_DATA }, why);
    assertSameOutcome(() => reader.getJson(address(1)), want, why);
    assert.equal(reader.getJson(address(0)), toJson(reader.get(address(0)), '', ''), why);
  }
});

test('getJson takes addresses as get does and leaves the record cache alone', () => {
  const reader = fixture({ cacheSize: 100 });
  const before = reader.cacheStats();
  for (const bad of ['nope', '', 17, null, undefined, '10.0.0.256', '1.2.3.4/24']) {
    assertSameOutcome(() => reader.getJson(bad), expected(reader, () => reader.get(bad)), String(bad));
  }
  assert.equal(reader.getJson('10.0.0.1'), '"plain"');
  assert.deepEqual(reader.cacheStats(), before);

  const v4 = fixture();
  assertSameOutcome(() => v4.getJson('2001:db8::1'), expected(v4, () => v4.get('2001:db8::1')), 'IPv6 in IPv4');
  v4.close();
  assert.throws(() => v4.getJson('10.0.0.1'), CLOSED);
  assert.throws(() => v4.getManyJson(['10.0.0.1']), CLOSED);
  assert.throws(() => ipdex.NativeReader.prototype.getJson.call({}, '10.0.0.1'), { code: 'InvalidArg' });
});

test('getManyJson follows getMany, with the prefix length on request', () => {
  const reader = fixture();
  const ips = [address(0), '192.0.2.1', address(61), address(0), address(70)];
  const records = reader.getMany(ips);
  const texts = records.map((r) => (r === null ? null : toJson(r, '', '')));
  assert.deepEqual(reader.getManyJson(ips), texts);
  assert.deepEqual(reader.getManyJson(ips, false), texts);
  assert.deepEqual(
    reader.getManyJson(ips, true),
    ips.map((ip, i) => [texts[i], reader.getWithPrefixLength(ip)[1]]),
  );
  assert.deepEqual(reader.getManyJson([]), []);

  // Every address is checked before the first lookup; the batch fails as a whole.
  const batches = [
    [address(0), 'nope'],
    [address(0), 42],
    [address(0), '2001:db8::1'],
    'not an array',
  ];
  for (const batch of batches) {
    assertSameOutcome(() => reader.getManyJson(batch), expected(reader, () => reader.getMany(batch)), String(batch));
  }
  assert.throws(() => reader.getManyJson([address(0)], 'yes'), { code: 'BooleanExpected' });

  const hostile = fixture({ values: [{ fine: true }, pointer('self')] });
  assert.throws(() => hostile.getManyJson([address(0), address(1)]), BAD_DATA);
});

test('getManyJsonLines gives the lines lookup prints, with getManyJson\'s batch convention', () => {
  const reader = fixture();
  const ips = [address(0), '192.0.2.1', address(61), address(0), address(70)];
  const lines = reader.getManyJsonLines(ips);
  assert.ok(Buffer.isBuffer(lines));
  const want = reader
    .getManyJson(ips, true)
    .map(([text, prefixLength], i) => `{"ip":${JSON.stringify(ips[i])},"prefixLength":${prefixLength},"record":${text ?? 'null'}}\n`)
    .join('');
  assert.equal(lines.toString('utf8'), want);
  assert.equal(reader.getManyJsonLines([]).length, 0);
  for (const batch of [[address(0), 'nope'], [address(0), 42], 'not an array']) {
    assertSameOutcome(() => reader.getManyJsonLines(batch), expected(reader, () => reader.getMany(batch)), String(batch));
  }
  const hostile = fixture({ values: [{ fine: true }, pointer('self')] });
  assert.throws(() => hostile.getManyJsonLines([address(0), address(1)]), BAD_DATA);
  reader.close();
  assert.throws(() => reader.getManyJsonLines([address(0)]), CLOSED);
});

// Every page of a JSON walk against the same page of a record walk.
function assertSameWalk(reader, args, pageSize, why) {
  const records = reader.networkCursor(...args);
  const texts = reader.networkCursor(...args);
  let pages = 0;
  for (;;) {
    const page = records.nextPage(pageSize);
    const json = texts.nextJsonPage(pageSize);
    assert.deepEqual(json, page.map(([network, value]) => [network, value === null ? null : toJson(value, '', '')]), why);
    if (page.length === 0) break;
    pages++;
  }
  assert.deepEqual(texts.nextJsonPage(pageSize), [], why);
  return pages;
}

test('nextJsonPage walks as nextPage does, with the text of each record or selected value', () => {
  for (const cacheSize of [undefined, 100]) {
    const reader = fixture({ cacheSize, sharePointers: true });
    assert.ok(assertSameWalk(reader, [], 7, 'whole walk') > 1);
    assertSameWalk(reader, ['10.0.0.0/26', false, true], 1000, 'unassigned networks');
    const maps = fixture({ values: MAPS, cacheSize });
    assertSameWalk(maps, [undefined, false, false, false, ['names', 'en']], 5, 'path');
    assertSameWalk(maps, [undefined, false, false, false, ['k']], 1000, 'path to a map');
  }
});

test('nextJsonPage gives the networks of one record its one text and fails as nextPage does', () => {
  const shared = { names: { en: 'Shared' }, n: [1, 2, 3] };
  const networks = [];
  for (let i = 0; i < 8; i++) networks.push([`10.0.${i}.0/24`, i % 4 === 3 ? { other: i } : shared]);
  const reader = ipdex.openReader(writeTemp(writeDatabase({ ipVersion: 4, networks }).buffer));
  const page = reader.networkCursor().nextJsonPage(100);
  assert.equal(page.length, 8);
  assert.equal(new Set(page.map(([, text]) => text)).size, 3);
  assert.equal(page[0][1], JSON.stringify(shared));

  const hostile = fixture({ values: [{ fine: true }, pointer('self'), { fine: true }] });
  const want = expected(hostile, () => hostile.networkCursor().nextPage(10));
  assertSameOutcome(() => hostile.networkCursor().nextJsonPage(10), want, 'a failing page');
  const cursor = hostile.networkCursor();
  assert.throws(() => cursor.nextJsonPage(0), { code: 'InvalidArg', message: 'page size should be a positive 32-bit integer' });
  cursor.close();
  assert.deepEqual(cursor.nextJsonPage(10), []);
});

test('networks(reader, { json: true }) yields each network with its text', () => {
  const reader = fixture({ values: VALUES.slice(0, 30) });
  const plain = [...ipdex.networks(reader, { pageSize: 4 })];
  const json = [...ipdex.networks(reader, { pageSize: 4, json: true })];
  assert.deepEqual(json, plain.map(([network, record]) => [network, toJson(record, '', '')]));
  const maps = fixture({ values: MAPS });
  const selected = [...ipdex.networks(maps, { json: true, path: ['names'], network: '10.0.0.0/20' })];
  assert.ok(selected.length > 2);
  assert.deepEqual(selected, [...ipdex.networks(maps, { path: ['names'], network: '10.0.0.0/20' })]
    .map(([network, value]) => [network, value === null ? null : toJson(value, '', '')]));
  assert.throws(() => ipdex.networks(reader, { json: 'yes' }), { code: 'InvalidArg', message: 'json must be a boolean' });
});
