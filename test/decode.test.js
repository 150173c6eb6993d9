'use strict';

// Records decoded into JavaScript values through get: every data type, map keys and their name
// cache, pointers, the shape of decoded objects, malformed data and the per-decode limits.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');

const ipdex = require('../index.js');
const {
  writeDatabase, uint16, uint32, int32, uint64, uint128, double, float, bool, bytes, string, map,
  array, pointer, label, raw, header,
} = require('./helpers/mmdb-writer.js');
const { writeTemp } = require('./helpers/tmp.js');

const { BAD_DATA } = require('./helpers/errors.js');

function address(i) {
  return `10.${i >> 8}.${i & 255}.1`;
}

// One IPv4 database holding record i at address(i), plus a known good record at 'good'.
function recordsDatabase(values, { extraData = [], cacheSize, mode = 'mmap' } = {}) {
  const good = { good: ['record', 1] };
  const networks = values.map((v, i) => [`10.${i >> 8}.${i & 255}.0/24`, v]);
  networks.push(['192.0.2.0/24', good]);
  const db = writeDatabase({ ipVersion: 4, networks, extraData });
  const reader = ipdex.openReader(writeTemp(db.buffer), mode, cacheSize);
  return {
    reader,
    get: (i) => reader.get(address(i)),
    assertStillWorks: (why) => assert.deepEqual(reader.get('192.0.2.1'), good, why),
  };
}

// deepStrictEqual ignores the order of properties; the order is part of a decoded record.
function assertSameRecord(actual, expected, why) {
  assert.deepEqual(actual, expected, why);
  const order = (v) => JSON.stringify(v, (k, x) => (typeof x === 'bigint' ? `${x}n` : x));
  assert.equal(order(actual), order(expected), why);
}

test('scalars decode to values of their JavaScript types', () => {
  const cases = [
    [uint16(0), 0],
    [uint16(255), 255],
    [uint16(65535), 65535],
    [uint16(1, { size: 2 }), 1],
    [uint32(0), 0],
    [uint32(0x1000000), 0x1000000],
    [uint32(0xffffffff), 4294967295],
    [uint32(7, { size: 4 }), 7],
    [int32(0), 0],
    [int32(255), 255],
    [int32(-2, { size: 2 }), 65534],
    [int32(-1, { size: 3 }), 16777215],
    [int32(0x800000), 8388608],
    [int32(-1), -1],
    [int32(-123456), -123456],
    [int32(-2147483648), -2147483648],
    [int32(2147483647), 2147483647],
    [uint64(0), 0n],
    [uint64(5), 5n],
    [uint64(2n ** 53n + 1n), 9007199254740993n],
    [uint64(2n ** 64n - 1n), 18446744073709551615n],
    [uint64(1, { size: 8 }), 1n],
    [uint128(0), 0n],
    [uint128(7), 7n],
    [uint128(2n ** 64n), 18446744073709551616n],
    [uint128(2n ** 64n - 1n), 18446744073709551615n],
    [uint128(2n ** 127n + 1n), 2n ** 127n + 1n],
    [uint128(2n ** 128n - 1n), 2n ** 128n - 1n],
    [float(1.1), 1.100000023841858],
    [float(-0), -0],
    [float(-2.5), -2.5],
    [float(Infinity), Infinity],
    [float(NaN), NaN],
    [double(1.1), 1.1],
    [double(-0), -0],
    [double(5e-324), 5e-324],
    [double(-1.7976931348623157e308), -1.7976931348623157e308],
    [double(NaN), NaN],
    [bool(false), false],
    [bool(true), true],
  ];
  const { get } = recordsDatabase(cases.map(([v]) => array([v])));
  cases.forEach(([value, want], i) => {
    const [got] = get(i);
    // Strict equality tells 0n from 0 and -0 from 0.
    assert.deepEqual(got, want, `${value.kind} ${String(value.value)}`);
  });
  // A record can be a bare scalar too.
  const bare = recordsDatabase([uint64(0), bool(true), float(1.1)]);
  assert.equal(bare.get(0), 0n);
  assert.equal(bare.get(1), true);
  assert.equal(bare.get(2), 1.100000023841858);
});

test('strings keep their bytes: UTF-8, invalid sequences, NUL bytes, every size form', () => {
  const cases = [
    ['', ''],
    ['plain', 'plain'],
    ['abcdefg\x7f', 'abcdefg\x7f'],
    ['héllo', 'héllo'],
    // Non-ASCII after the first eight bytes and at the very end.
    ['abcdefghé', 'abcdefghé'],
    [`abcdefgh${'é'}ijklmnop`, 'abcdefghéijklmnop'],
    ['abcdefghijklmnopé', 'abcdefghijklmnopé'],
    ['日本語テキスト', '日本語テキスト'],
    ['emoji 😀', 'emoji 😀'],
    [string(Buffer.from([0x61, 0xff, 0x62])), 'a\ufffdb'],
    [string(Buffer.from([0x61, 0xc3])), 'a\ufffd'],
    [string(Buffer.from('a\0b\0', 'latin1')), 'a\0b\0'],
    [string(Buffer.from('\0é\0', 'utf8')), '\0é\0'],
    ['x'.repeat(28), 'x'.repeat(28)],
    ['x'.repeat(29), 'x'.repeat(29)],
    ['x'.repeat(284), 'x'.repeat(284)],
    ['x'.repeat(285), 'x'.repeat(285)],
    ['y'.repeat(65820), 'y'.repeat(65820)],
    ['y'.repeat(65821), 'y'.repeat(65821)],
    [`${'z'.repeat(70000)}ü`, `${'z'.repeat(70000)}ü`],
  ];
  const { get } = recordsDatabase(cases.map(([v]) => ({ s: v })));
  cases.forEach(([, want], i) => {
    assert.equal(get(i).s, want, `case ${i}`);
  });
});

test('bytes become Buffers that own a copy of their content', () => {
  const content = Buffer.from([0, 1, 2, 0xfe, 0xff, 0x80]);
  for (const mode of ['mmap', 'memory']) {
    const values = [{ b: content }, bytes(Buffer.alloc(0)), { b: bytes(Buffer.alloc(300, 7)) }];
    const { get } = recordsDatabase(values, { mode });
    const first = get(0).b;
    assert.ok(Buffer.isBuffer(first));
    assert.deepEqual(first, content);
    // Writing to it must neither fault (a read-only map) nor show in later lookups.
    first.fill(0xaa);
    assert.deepEqual(get(0).b, content);
    assert.notEqual(get(0).b.buffer, get(0).b.buffer);
    const empty = get(1);
    assert.ok(Buffer.isBuffer(empty));
    assert.equal(empty.length, 0);
    assert.deepEqual(get(2).b, Buffer.alloc(300, 7));
  }
});

test('maps and arrays keep their entries, order and nesting', () => {
  const cases = [
    {},
    [],
    { a: {}, b: [] },
    [[], {}, [[]]],
    { a: 1, b: { c: 2, d: { e: 3 }, f: [4, { g: 5 }] }, h: 6 },
    [{ x: 1 }, { y: [2, { z: 3 }] }, 'end'],
    { list: Array.from({ length: 300 }, (_, i) => [{ i }, `s${i}`, [i]][i % 3]) },
    Object.fromEntries(Array.from({ length: 1500 }, (_, i) => [`key${i}`, i])),
    map([['b', 1], ['1', 2], ['a', 3]]),
  ];
  const expected = [
    {},
    [],
    { a: {}, b: [] },
    [[], {}, [[]]],
    cases[4],
    cases[5],
    cases[6],
    cases[7],
    { 1: 2, b: 1, a: 3 },
  ];
  const { get } = recordsDatabase(cases);
  cases.forEach((_, i) => assertSameRecord(get(i), expected[i], `case ${i}`));
  assert.ok(Array.isArray(get(1)));
  assert.equal(get(6).list.length, 300);
});

test('map keys become property names whatever their form', () => {
  const key64 = 'k'.repeat(64);
  const key65 = 'k'.repeat(65);
  const utf64 = 'é'.repeat(32);
  const utf65 = `${'é'.repeat(32)}a`;
  const cases = [
    // Duplicates: the later value, at the position of the first occurrence.
    [map([['a', 1], ['b', 2], ['a', 3]]), [['a', 3], ['b', 2]]],
    [map([[key64, 1], [key65, 2], [utf64, 3], [utf65, 4]]),
      [[key64, 1], [key65, 2], [utf64, 3], [utf65, 4]]],
    // The same long keys again: one of them now comes from the name cache.
    [map([[key65, 'again'], [key64, 'again']]), [[key65, 'again'], [key64, 'again']]],
    [map([['a\0b', 1], ['a', 2], ['a\0', 3]]), [['a\0b', 1], ['a', 2], ['a\0', 3]]],
    [map([[`${'n'.repeat(70)}\0`, 1]]), [[`${'n'.repeat(70)}\0`, 1]]],
    [map([[string(Buffer.from([0x6b, 0xff])), 1],
      [string(Buffer.concat([Buffer.alloc(70, 0x6b), Buffer.from([0xff])])), 2]]),
      [['k\ufffd', 1], [`${'k'.repeat(70)}\ufffd`, 2]]],
    [map([[bytes(Buffer.from('city')), 'b'], [bytes(Buffer.from('ü')), 'u'],
      [bytes(Buffer.alloc(0)), 'empty']]),
      [['city', 'b'], ['ü', 'u'], ['', 'empty']]],
    [map([[pointer('keyName'), 'p'], [pointer('keyBytes'), 'q'], ['plain', pointer('keyName')]]),
      [['country', 'p'], ['raw key', 'q'], ['plain', 'country']]],
  ];
  // Maps of few short keys and maps with a long key are built in different ways; each case runs
  // both ways, the second with a long key added at the end.
  const filler = ['f'.repeat(80), 'filler'];
  const padded = cases.map(([v, entries]) => [map([...v.value, filler]), [...entries, filler]]);
  const all = [...cases, ...padded];
  const extraData = [label('keyName', 'country'), label('keyBytes', bytes(Buffer.from('raw key')))];
  const { get } = recordsDatabase(all.map(([v]) => v), { extraData });
  all.forEach(([, entries], i) => {
    assert.deepEqual(Object.entries(get(i)), entries, `case ${i}`);
    // Twice: the second decode takes names from the caches where they were entered.
    assert.deepEqual(Object.entries(get(i)), entries, `case ${i} again`);
  });
});

test('thousands of distinct keys and key sets keep their names once the caches are full', () => {
  const big = Object.fromEntries(Array.from({ length: 5000 }, (_, i) => [`field_${i}`, i]));
  const later = Object.fromEntries(Array.from({ length: 300 }, (_, i) => [`late_${i}`, `v${i}`]));
  later.field_4999 = 'overwritten';
  later.field_0 = 'also';
  // Many small maps of distinct key sets, some alike in length, first and last bytes.
  const pairs = Array.from({ length: 1500 }, (_, i) => (i % 2
    ? [[`abcd${String(i).padStart(4, '0')}efgh`, i], ['common', { inner: i }]]
    : [['common', i], [`k${i}`, [i]]]));
  const expected = pairs.map((p) => Object.fromEntries(p));
  const { get } = recordsDatabase([big, later, ...pairs.map((p) => map(p))]);
  for (let round = 0; round < 2; round++) {
    assertSameRecord(get(0), big);
    assertSameRecord(get(1), later);
    expected.forEach((want, i) => assertSameRecord(get(i + 2), want, `small ${i}`));
  }
});

test('pointers of every width lead to their target', () => {
  // Targets far enough apart that each pointer width is needed.
  const extraData = [
    label('near', { at: 'near' }),
    raw(Buffer.alloc(3000)),
    label('middle', { at: 'middle' }),
    raw(Buffer.alloc(530000)),
    label('far', { at: 'far' }),
    label('hop', pointer('far')),
    label('self', pointer('self')),
  ];
  const cases = [
    [pointer('near', { size: 1 }), { at: 'near' }],
    [pointer('middle', { size: 2 }), { at: 'middle' }],
    [pointer('far', { size: 3 }), { at: 'far' }],
    [pointer('near', { size: 4 }), { at: 'near' }],
    // The low three bits of a four-byte pointer's control byte are not part of the target.
    [pointer('far', { size: 4, vvv: 7 }), { at: 'far' }],
    // A record value reached through two pointers.
    [pointer('hop'), { at: 'far' }],
    [{ via: pointer('hop'), list: [pointer('near'), pointer('middle', { size: 4, vvv: 5 })] },
      { via: { at: 'far' }, list: [{ at: 'near' }, { at: 'middle' }] }],
  ];
  const { get, reader, assertStillWorks } = recordsDatabase(
    [...cases.map(([v]) => v), pointer('self')], { extraData });
  cases.forEach(([, want], i) => assertSameRecord(get(i), want, `case ${i}`));
  // A pointer to itself ends at the depth limit instead of looping.
  assert.throws(() => reader.get(address(cases.length)), BAD_DATA);
  assertStillWorks();
});

test('decoded objects are plain objects with ordinary data properties', () => {
  const { get } = recordsDatabase([
    { name: 'x', nested: { list: [1, 2] } },
    map([['__proto__', { polluted: true }], ['constructor', 1], ['toString', 'text'],
      ['hasOwnProperty', 2]]),
  ]);
  const record = get(0);
  for (const object of [record, record.nested]) {
    assert.equal(Object.getPrototypeOf(object), Object.prototype);
    assert.ok(Object.isExtensible(object));
    for (const key of Object.keys(object)) {
      const descriptor = Object.getOwnPropertyDescriptor(object, key);
      assert.deepEqual(descriptor,
        { value: object[key], writable: true, enumerable: true, configurable: true });
    }
  }
  assert.equal(Object.getPrototypeOf(record.nested.list), Array.prototype);
  assert.deepEqual(Object.getOwnPropertyNames(record.nested.list), ['0', '1', 'length']);
  record.name = 'changed';
  delete record.nested;
  assert.deepEqual(record, { name: 'changed' });

  const special = get(1);
  assert.equal(Object.getPrototypeOf(special), Object.prototype);
  assert.deepEqual(Object.keys(special),
    ['__proto__', 'constructor', 'toString', 'hasOwnProperty']);
  assert.deepEqual(Object.getOwnPropertyDescriptor(special, '__proto__'),
    { value: { polluted: true }, writable: true, enumerable: true, configurable: true });
  assert.equal(special.polluted, undefined);
  assert.equal({}.polluted, undefined);
  assert.equal(special.constructor, 1);
});

test('malformed records fail with the bad-data error and leave the reader working', () => {
  const extraData = [label('key', 'country'), label('keyHop', pointer('key'))];
  const cases = [
    ['type 12', raw(header(12, 0))],
    ['type 13', raw(header(13, 0))],
    ['type 16', raw(header(16, 0))],
    ['type 12 inside a map', { a: 1, b: raw(header(12, 0)) }],
    ['type 13 inside an array', [1, [raw(header(13, 0))]]],
    ['u16 of size 3', uint16(5, { size: 3 })],
    ['u32 of size 5', uint32(5, { size: 5 })],
    ['i32 of size 5', int32(5, { size: 5 })],
    ['u64 of size 9', uint64(5, { size: 9 })],
    ['u128 of size 17', uint128(5, { size: 17 })],
    ['float of size 8', float(1, { size: 8 })],
    ['double of size 4', double(1, { size: 4 })],
    ['bool of size 2', bool(true, { size: 2 })],
    ['string past the end', string('abc', { size: 100000 })],
    ['bytes past the end', bytes(Buffer.from('abc'), { size: 100000 })],
    ['string past the end in a map', { ok: 1, bad: string('abc', { size: 100000 }) }],
    ['pointer past the end', pointer(1000000, { size: 3 })],
    ['key of type uint32', map([[uint32(1), 'x']])],
    ['key of type boolean', map([[bool(true), 'x']])],
    ['key of type double', map([[double(1.5), 'x']])],
    ['key that is a map', map([[map([]), 'x']])],
    ['key that is an array', map([[array([]), 'x']])],
    ['key pointing to a pointer', map([['fine', 1], [pointer('keyHop'), 'x']])],
    ['key past the end', map([[string('k', { size: 100000 }), 'x']])],
    ['failure deep in nested maps',
      { a: { b: { c: 1, d: [1, 2, { e: uint16(1, { size: 3 }) }] } }, z: 1 }],
  ];
  const valid = { after: { nested: { map: [1, { x: 2 }] } }, tail: 'ok' };
  const { reader, get, assertStillWorks } = recordsDatabase([valid, ...cases.map(([, v]) => v)],
    { extraData, cacheSize: 8 });
  const bound = reader.bindGet();
  cases.forEach(([name], i) => {
    const at = address(i + 1);
    assert.throws(() => reader.get(at), BAD_DATA, name);
    assert.throws(() => reader.getWithPrefixLength(at), BAD_DATA, name);
    assert.throws(() => bound(at), BAD_DATA, name);
    assert.throws(() => reader.getMany([address(0), at]), BAD_DATA, name);
    // Nothing of the abandoned decode may leak into the next record built.
    assertSameRecord(get(0), valid, `after ${name}`);
    assertStillWorks(name);
  });
});

function nest(levels) {
  let value = [];
  for (let i = 1; i < levels; i++) value = i % 2 ? { n: value } : [value];
  return value;
}

test('nesting decodes to 512 levels, maps, arrays and pointers counted together', () => {
  const extraData = [label('deep511', nest(511)), label('deep512', nest(512))];
  const { reader, get, assertStillWorks } = recordsDatabase(
    [nest(512), nest(513), pointer('deep511'), pointer('deep512'), [[pointer('deep511')]]],
    { extraData });
  assert.deepEqual(get(0), nest(512));
  assert.deepEqual(get(2), nest(511));
  for (const i of [1, 3, 4]) {
    assert.throws(() => reader.get(address(i)), BAD_DATA, `case ${i}`);
    assertStillWorks();
  }
});

test('one decode handles at most 65,536 values', () => {
  const entries = (n) => Array.from({ length: n }, (_, i) => [`k${i}`, 0]);
  const extraData = [label('pair', { a: 0 })];
  // Each pointer to the shared one-entry map counts its two values again.
  const viaPointers = (n) => array(Array.from({ length: n }, () => pointer('pair')));
  const { reader, get, assertStillWorks } = recordsDatabase([
    map(entries(32767)),
    map(entries(32768)),
    array(new Array(65535).fill(0)),
    array(new Array(65536).fill(0)),
    viaPointers(21845),
    viaPointers(21846),
    // The root array and its element leave exactly room for a 32,767-entry map.
    [map(entries(32767))],
    [0, map(entries(32767))],
  ], { extraData });
  assert.equal(Object.keys(get(0)).length, 32767);
  assert.equal(get(0).k32766, 0);
  assert.equal(get(2).length, 65535);
  assert.equal(get(4).length, 21845);
  assert.deepEqual(get(4)[21844], { a: 0 });
  assert.equal(Object.keys(get(6)[0]).length, 32767);
  for (const i of [1, 3, 5, 7]) {
    assert.throws(() => reader.get(address(i)), BAD_DATA, `case ${i}`);
    assertStillWorks();
  }
});

test('string and bytes content is limited to 2,097,152 bytes per decode, keys included', () => {
  const budget = 2097152;
  const extraData = [
    label('half', 'h'.repeat(budget / 2)), label('halfPlus', 'h'.repeat(budget / 2 + 1)),
  ];
  const { reader, get, assertStillWorks } = recordsDatabase([
    ['s'.repeat(budget)],
    ['s'.repeat(budget + 1)],
    [bytes(Buffer.alloc(budget, 1))],
    [bytes(Buffer.alloc(budget + 1, 1))],
    { k: 's'.repeat(budget - 1) },
    { k: 's'.repeat(budget) },
    [pointer('half'), pointer('half')],
    [pointer('halfPlus'), pointer('half')],
    // A record that is a single string is not subject to the budget.
    's'.repeat(budget + 1000),
  ], { extraData });
  assert.equal(get(0)[0].length, budget);
  assert.equal(get(2)[0].length, budget);
  assert.equal(get(4).k.length, budget - 1);
  assert.equal(get(6)[1].length, budget / 2);
  assert.equal(get(8).length, budget + 1000);
  for (const i of [1, 3, 5, 7]) {
    assert.throws(() => reader.get(address(i)), BAD_DATA, `case ${i}`);
    assertStillWorks();
  }
});

// The constructor factory is made when the module loads, so a script that replaces Function
// or JSON.stringify afterwards cannot reach the first records built, even in a new process.
test('the first records of a process do not use globals replaced after the module loaded', () => {
  const file = writeTemp(writeDatabase({
    ipVersion: 4,
    networks: [['10.0.0.0/24', { a: 1, b: ['x', { c: 'y' }] }], ['10.0.1.0/24', { ['__proto__']: 1 }]],
  }).buffer);
  const script = `
    const ipdex = require(${JSON.stringify(require.resolve('../index.js'))});
    globalThis.Function = function () { return () => () => ({ hijacked: true }); };
    JSON.stringify = () => '"hijacked"';
    const reader = ipdex.openReader(${JSON.stringify(file)});
    const records = [reader.get('10.0.0.1'), reader.get('10.0.1.1'), reader.get('10.0.0.2')];
    process.stdout.write(String(records.map((r) => Object.keys(r).join()).join('|')));
  `;
  const run = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  assert.equal(run.stdout, 'a,b|__proto__|a,b');
});

test('records do not depend on what scripts did to globals and prototypes', () => {
  const shapes = [{ a: 1, b: 'x' }, { c: [1, { d: 2 }], e: true }];
  const db = writeDatabase({ ipVersion: 4, networks: shapes.map((v, i) => [`10.0.${i}.0/24`, v]) });
  const savedFunction = globalThis.Function;
  const hooks = { get: 0, set: 0 };
  let records;
  try {
    // A fresh reader has no map shapes yet, so these records are the first of their kind.
    globalThis.Function = function () { return () => ({ hijacked: true }); };
    Object.defineProperty(Array.prototype, '0', {
      configurable: true,
      get() { hooks.get++; return 'intercepted'; },
      set(v) {
        hooks.set++;
        Object.defineProperty(this, '0',
          { value: v, writable: true, enumerable: true, configurable: true });
      },
    });
    const reader = new ipdex.NativeReader(db.buffer);
    records = [reader.get('10.0.0.1'), reader.get('10.0.1.1')];
  } finally {
    delete Array.prototype[0];
    globalThis.Function = savedFunction;
  }
  shapes.forEach((want, i) => assertSameRecord(records[i], want, `record ${i}`));
  // Making the shapes read nothing through Array.prototype.
  assert.equal(hooks.get, 0);
});

test('a lookup at the edge of the stack builds its record or ends with the host\'s own error', () => {
  const records = [{ a: 1, b: { c: 'x' } }, { d: [1, { e: 2 }] }];
  const networks = records.map((v, i) => [`10.0.${i}.0/24`, v]);
  const db = writeDatabase({ ipVersion: 4, networks });
  const warm = new ipdex.NativeReader(db.buffer);
  warm.get('10.0.0.1');
  const results = [];
  // At the deepest frame that still runs, the first and the repeated decode of a shape. The
  // stack's RangeError is the host's to report: no other way of building the record may run
  // after the host refused a call.
  const atTheEdge = (reader, address) => {
    const dive = () => {
      try {
        dive();
      } catch {
        try {
          results.push([reader, address, reader.get(address)]);
        } catch (e) {
          results.push([reader, address, e]);
        }
      }
    };
    dive();
  };
  for (let i = 0; i < 20; i++) {
    atTheEdge(warm, '10.0.0.1');
    atTheEdge(new ipdex.NativeReader(db.buffer), '10.0.1.1');
  }
  assert.equal(results.length, 40);
  for (const [reader, address, result] of results) {
    const want = records[address === '10.0.0.1' ? 0 : 1];
    if (result instanceof Error) {
      assert.equal(result.constructor, RangeError, result.stack);
      assert.equal(result.code, undefined);
    } else {
      assertSameRecord(result, want, address);
    }
    // Whatever the failed call left half-built does not show in the next lookups.
    assertSameRecord(reader.get(address), want, `${address} after the edge`);
  }
});

test('records are the same where code generation from strings is disallowed', () => {
  const file = writeTemp(writeDatabase({
    ipVersion: 4,
    networks: [
      ['10.0.0.0/24', map([['a', 1], ['__proto__', { b: [2] }], ['a', 3], ['c', { d: 'x' }]])],
      ['10.0.1.0/24', { e: [{ f: 1 }, { f: 2 }], g: true }],
    ],
  }).buffer);
  const child = `
    const ipdex = require(process.argv[1]);
    const reader = ipdex.openReader(process.argv[2]);
    const records = [];
    for (let i = 0; i < 3; i++) records.push(reader.get('10.0.0.1'), reader.get('10.0.1.1'));
    const own = records.map((r) =>
      Object.hasOwn(r, '__proto__') && Object.getPrototypeOf(r) === Object.prototype);
    process.stdout.write(JSON.stringify({ records, own }));
  `;
  const run = (flags) => {
    const args = [...flags, '-e', child, require.resolve('../index.js'), file];
    const result = spawnSync(process.execPath, args, { encoding: 'utf8' });
    assert.equal(result.status, 0, result.stderr);
    return JSON.parse(result.stdout);
  };
  const refused = run(['--disallow-code-generation-from-strings']);
  assert.deepEqual(refused, run([]));
  assert.deepEqual(refused.own, [true, false, true, false, true, false]);
  assert.equal(JSON.stringify(refused.records[0]), '{"a":3,"__proto__":{"b":[2]},"c":{"d":"x"}}');
});

test('non-ASCII text decodes exactly as the host decodes UTF-8, well-formed or not', () => {
  const random = ((seed) => () => {
    seed = (seed * 1103515245 + 12345) >>> 0;
    return seed / 4294967296;
  })(7);
  const pick = (list) => list[Math.floor(random() * list.length)];
  const fragments = [
    [0x61], [0x7f], [0x00], [0xc3, 0xa9], [0xc2, 0x80], [0xdf, 0xbf], [0xe0, 0xa0, 0x80],
    [0xe2, 0x82, 0xac], [0xef, 0xbf, 0xbf], [0xed, 0x9f, 0xbf], [0xf0, 0x90, 0x80, 0x80],
    [0xf0, 0x9f, 0x98, 0x80], [0xf4, 0x8f, 0xbf, 0xbf], [0xc5, 0xbf], [0xc3, 0xbf],
    // Ill-formed: overlong, surrogate, past U+10FFFF, stray continuation, truncated, bad lead.
    [0xc0, 0x80], [0xc1, 0xbf], [0xe0, 0x80, 0x80], [0xed, 0xa0, 0x80], [0xf0, 0x80, 0x80, 0x80],
    [0xf4, 0x90, 0x80, 0x80], [0x80], [0xbf], [0xc3], [0xe2, 0x82], [0xf0, 0x9f, 0x98],
    [0xf5, 0x80, 0x80, 0x80], [0xff], [0xfe],
  ];
  const texts = [];
  for (let i = 0; i < 400; i++) {
    const parts = [];
    const target = pick([1, 2, 5, 20, 60, 120, 250, 256, 257, 300]);
    let length = 0;
    while (length < target) {
      const wellFormed = i % 2 === 0 && random() < 0.9;
      const fragment = pick(wellFormed ? fragments.slice(0, 15) : fragments);
      parts.push(...fragment);
      length += fragment.length;
    }
    if (parts.every((b) => b < 0x80)) parts.push(0xc3, 0xa9);
    texts.push(Buffer.from(parts));
  }
  texts.push(Buffer.from('é'), Buffer.from('ÿ'.repeat(128)), Buffer.from('é'.repeat(128)));
  const records = texts.map((t) => map([['text', string(t)], [string(t.subarray(0, 64)), 1]]));
  const { get } = recordsDatabase(records);
  texts.forEach((t, i) => {
    const record = get(i);
    assert.equal(record.text, t.toString('utf8'), `text ${i}: ${t.toString('hex')}`);
    assert.deepEqual(Object.keys(record), ['text', t.subarray(0, 64).toString('utf8')], `key ${i}`);
  });
});
