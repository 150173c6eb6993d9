'use strict';

// ipdex/writer: the types values are stored as (and hints), records that cannot be stored,
// overlaps and the merge modes, the IPv4 aliases, record sizes, byte-for-byte repeatable output,
// the atomic file write, and the options and networks it refuses. Every database is read back
// with the reader.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const ipdex = require('../index.js');
const { createWriter, uint16, uint32, int32, uint64, uint128, double, float, map } = require('../writer.js');
const { RecordEncoder, typeHints, TYPE } = require('../lib/writer/encode.js');
const { tempDir } = require('./helpers/tmp.js');

const BASE = { databaseType: 'Test', buildEpoch: 1000 };

function open(writer) {
  return new ipdex.NativeReader(writer.toBuffer());
}

function writerWith(options, inserts) {
  const writer = createWriter({ ...BASE, ...options });
  for (const [network, record] of inserts) writer.insert(network, record);
  return writer;
}

// The type number a value is stored as (the first byte of its encoding, extended types included).
function storedType(value, types) {
  const bytes = new RecordEncoder(typeHints(types)).encode({ v: value });
  const at = 3; // map header, then the one-byte key "v"
  const control = bytes[at];
  return control >> 5 === 0 ? bytes[at + 1] + 7 : control >> 5;
}

test('values are stored as the smallest type that holds them, or as their hint says', () => {
  const cases = [
    ['text', undefined, TYPE.utf8_string, 'text'],
    ['é'.repeat(40), undefined, TYPE.utf8_string, 'é'.repeat(40)],
    [true, undefined, TYPE.boolean, true],
    [0, undefined, TYPE.uint16, 0],
    [65535, undefined, TYPE.uint16, 65535],
    [65536, undefined, TYPE.uint32, 65536],
    [2 ** 32 - 1, undefined, TYPE.uint32, 2 ** 32 - 1],
    [2 ** 32, undefined, TYPE.double, 2 ** 32],
    [-1, undefined, TYPE.int32, -1],
    [-(2 ** 31), undefined, TYPE.int32, -(2 ** 31)],
    [-(2 ** 31) - 1, undefined, TYPE.double, -(2 ** 31) - 1],
    [-0, undefined, TYPE.double, -0],
    [1.5, undefined, TYPE.double, 1.5],
    [NaN, undefined, TYPE.double, NaN],
    [0n, undefined, TYPE.uint64, 0n],
    [2n ** 64n - 1n, undefined, TYPE.uint64, 2n ** 64n - 1n],
    [2n ** 64n, undefined, TYPE.uint128, 2n ** 64n],
    [2n ** 128n - 1n, undefined, TYPE.uint128, 2n ** 128n - 1n],
    [Buffer.from([1, 2]), undefined, TYPE.bytes, Buffer.from([1, 2])],
    [new Uint8Array([3]), undefined, TYPE.bytes, Buffer.from([3])],
    [[1, 'a'], undefined, TYPE.array, [1, 'a']],
    [{ a: { b: 1 } }, undefined, TYPE.map, { a: { b: 1 } }],
    [5, { v: 'double' }, TYPE.double, 5],
    [1.1, { v: 'float' }, TYPE.float, Math.fround(1.1)],
    [7, { v: 'uint32' }, TYPE.uint32, 7],
    [7, { v: 'int32' }, TYPE.int32, 7],
    [7, { v: 'uint64' }, TYPE.uint64, 7n],
    [7n, { v: 'uint128' }, TYPE.uint128, 7n],
    [7n, { v: 'uint16' }, TYPE.uint16, 7],
  ];
  for (const [value, types, type, readBack] of cases) {
    assert.equal(storedType(value, types), type, `${String(value)} ${JSON.stringify(types)}`);
    const reader = open(writerWith({ types }, [['1.2.3.0/24', { v: value }]]));
    assert.deepEqual(reader.get('1.2.3.4'), { v: readBack });
  }
  // A scalar hint on an array types its elements.
  assert.deepEqual(open(writerWith({ types: { v: 'float' } }, [['1.0.0.0/8', { v: [0.5, 2] }]])).get('1.1.1.1'), {
    v: [0.5, 2],
  });
});

test('a value that cannot be stored is a TypeError naming its key path, and nothing is inserted', () => {
  const cycle = {};
  cycle.self = { again: cycle };
  const cases = [
    [{ f() {} }, undefined, /^f: a function cannot be stored/],
    [{ a: { s: Symbol('x') } }, undefined, /^a\.s: a symbol/],
    [{ u: undefined }, undefined, /^u: undefined/],
    [{ list: [1, null] }, undefined, /^list\.1: null/],
    [{ when: new Date(0) }, undefined, /^when: a Date object/],
    [{ m: new Map() }, undefined, /^m: a Map object/],
    [cycle, undefined, /^self\.again: the value contains itself/],
    [{ n: -1n }, undefined, /^n: -1 is negative/],
    [{ n: 2n ** 128n }, undefined, /^n: \d+ is too large/],
    [{ location: { latitude: 'north' } }, { latitude: 'double' }, /^location\.latitude: a string cannot be stored as double/],
    [{ r: 70000 }, { r: 'uint16' }, /^r: number 70000 cannot be stored as uint16/],
    [{ r: 1.5 }, { r: 'uint32' }, /^r: number 1.5 cannot be stored as uint32/],
    [{ r: 2 ** 31 }, { r: 'int32' }, /cannot be stored as int32/],
    [{ r: 1e39 }, { r: 'float' }, /^r: 1e\+39 is out of range for float/],
    [{ r: 2n ** 64n }, { r: 'uint64' }, /cannot be stored as uint64/],
    [() => 1, undefined, /^record: a function/],
    // UTF-8 cannot hold a lone surrogate: two keys would become one, and a value would change.
    [{ 'x\ud800': 1, 'x\udc00': 2 }, undefined, /^record: the key "x\\ud800" holds a lone UTF-16 surrogate/],
    [{ a: { b: ['ok', 'x\udc00'] } }, undefined, /^a\.b\.1: "x\\udc00" holds a lone UTF-16 surrogate/],
  ];
  for (const [record, types, message] of cases) {
    const writer = writerWith({ types }, [['10.0.0.0/8', { kept: 1 }]]);
    const before = writer.toBuffer();
    assert.throws(() => writer.insert('10.1.0.0/16', record), (error) => error instanceof TypeError && message.test(error.message), String(message));
    assert.deepEqual(writer.toBuffer(), before, `${message}: the database did not change`);
  }
  assert.throws(() => createWriter({ ...BASE, types: { a: 'int64' } }), /types\.a: unknown type "int64"/);
});

test('a later insert covers its block; the merge modes combine it with what it covers', () => {
  const first = { name: 'first', location: { latitude: 1.5, radius: 5 }, tags: ['a'] };
  const second = { location: { radius: 7 }, tags: ['b'], extra: true };
  const expected = {
    replace: second,
    'top-level': { name: 'first', location: { radius: 7 }, tags: ['b'], extra: true },
    deep: { name: 'first', location: { latitude: 1.5, radius: 7 }, tags: ['b'], extra: true },
  };
  for (const [merge, record] of Object.entries(expected)) {
    const writer = writerWith({ merge }, [['10.0.0.0/8', first], ['10.1.0.0/16', second], ['20.0.0.0/8', second]]);
    const reader = open(writer);
    assert.deepEqual(reader.getWithPrefixLength('10.1.2.3'), [record, 16], merge);
    assert.deepEqual(reader.getWithPrefixLength('10.2.0.0'), [first, 15], merge);
    assert.deepEqual(reader.get('20.1.1.1'), second, `${merge}: an uncovered block takes the record as given`);
    // Merging covers every record under the block, not just one.
    const wide = writerWith({ merge }, [['10.0.0.0/9', { a: 1 }], ['10.128.0.0/9', { a: 2 }], ['10.0.0.0/8', { b: 3 }]]);
    const reader2 = open(wide);
    assert.deepEqual(reader2.get('10.200.0.0'), merge === 'replace' ? { b: 3 } : { a: 2, b: 3 }, merge);
  }
});

test('neighbouring networks with the same record stay as inserted, or join when asked', () => {
  const inserts = [['10.0.0.0/9', { a: 1 }], ['10.128.0.0/9', { a: 1 }], ['11.0.0.0/8', { a: 1 }]];
  const kept = open(writerWith({ ipVersion: 4 }, inserts));
  assert.deepEqual([...ipdex.networks(kept)].map(([network]) => network), ['10.0.0.0/9', '10.128.0.0/9', '11.0.0.0/8']);
  const joined = open(writerWith({ ipVersion: 4, joinNetworks: true }, inserts));
  assert.deepEqual([...ipdex.networks(joined)], [['10.0.0.0/7', { a: 1 }]]);
  assert.ok(joined.metadata().nodeCount < kept.metadata().nodeCount);
});

test('insertRange covers exactly its addresses', () => {
  const writer = writerWith({ ipVersion: 4 }, []);
  writer.insertRange('10.0.0.3', '10.0.0.16', { in: true });
  const reader = open(writer);
  assert.equal(reader.get('10.0.0.2'), null);
  assert.deepEqual(reader.getWithPrefixLength('10.0.0.3'), [{ in: true }, 32]);
  assert.deepEqual(reader.getWithPrefixLength('10.0.0.9'), [{ in: true }, 29]);
  assert.deepEqual(reader.get('10.0.0.16'), { in: true });
  assert.equal(reader.get('10.0.0.17'), null);
  assert.throws(() => writer.insertRange('10.0.0.9', '10.0.0.1', {}), /10\.0\.0\.9 to 10\.0\.0\.1: the range ends before it starts/);
});

test('IPv6 databases reach the IPv4 networks through ::ffff:0:0/96 and 2002::/16 unless told not to', () => {
  for (const ipv4Aliases of [true, false, ['2002::/16'], ['::ffff:0:0/96']]) {
    const reader = open(writerWith({ ipv4Aliases }, [['1.2.3.0/24', { v4: true }]]));
    assert.deepEqual(reader.get('1.2.3.4'), { v4: true });
    for (const [alias, block] of [['::ffff:1.2.3.4', '::ffff:0:0/96'], ['2002:102:304::', '2002::/16']]) {
      const aliased = ipv4Aliases === true || (Array.isArray(ipv4Aliases) && ipv4Aliases.includes(block));
      assert.deepEqual(reader.get(alias), aliased ? { v4: true } : null, `${alias} ${ipv4Aliases}`);
    }
  }
  // The walk of the networks does not report the aliases a second time.
  const reader = open(writerWith({}, [['1.2.3.0/24', { v4: true }]]));
  assert.deepEqual([...ipdex.networks(reader)].map(([network]) => network), ['1.2.3.0/24']);
});

test('all of IPv4 as one network is the IPv4 part with its aliases, in every walk and summary', () => {
  const { runCommand } = require('./helpers/cli.js');
  const dir = fs.mkdtempSync(path.join(tempDir(), 'all-v4-'));
  const cases = [
    ['insert 0.0.0.0/0', (w) => w.insert('0.0.0.0/0', { all: true }), ['0.0.0.0/0'], 2n ** 32n],
    ['insertRange over IPv4', (w) => w.insertRange('0.0.0.0', '255.255.255.255', { all: true }), ['0.0.0.0/0'], 2n ** 32n],
    ['::/0 before 1.0.0.0/8', (w) => {
      w.insert('::/0', { all: false });
      w.insert('1.0.0.0/8', { all: true });
    }, null, 2n ** 32n],
  ];
  for (const [name, fill, listed, ipv4Addresses] of cases) {
    const writer = createWriter(BASE);
    fill(writer);
    const file = path.join(dir, 'db.mmdb');
    fs.writeFileSync(file, writer.toBuffer());
    const reader = ipdex.openReader(file);
    for (const ip of ['1.1.1.1', '::ffff:1.1.1.1', '2002:101:101::']) assert.deepEqual(reader.get(ip), { all: true }, `${name}: ${ip}`);
    const walked = [...ipdex.networks(reader)].map(([network]) => network);
    const cursor = reader.networkCursor().nextPage(1000).map(([network]) => network);
    assert.deepEqual(cursor, walked, name);
    if (listed !== null) assert.deepEqual(walked, listed, name);
    assert.ok(!walked.some((network) => network.startsWith('::ffff:') || network.startsWith('2002:')), `${name}: no alias listed`);
    const exported = runCommand('export', ['--db', file]).stdout.trimEnd().split('\n').map((line) => JSON.parse(line).network);
    assert.deepEqual(exported, walked, name);
    assert.match(runCommand('verify', ['--db', file]).stdout, new RegExp(`: ${walked.length} networks?, every record decoded`), name);
    assert.equal(reader.inspect().coverage.ipv4, ipv4Addresses, name);
  }
});

test('IPv4 databases refuse IPv6 networks; bad networks are errors naming them', () => {
  const writer = writerWith({ ipVersion: 4 }, []);
  for (const [network, message] of [
    ['2001:db8::/32', /2001:db8::\/32 is IPv6, in an IPv4 database/],
    ['1.2.3/24', /invalid network: 1\.2\.3\/24/],
    ['1.2.3.0/33', /1\.2\.3\.0\/33/],
  ]) {
    assert.throws(() => writer.insert(network, {}), message);
  }
  assert.throws(() => writer.insert(42, {}), TypeError);
});

test('record sizes: each one asked for, and auto takes the smallest that fits', () => {
  for (const recordSize of [24, 28, 32, 'auto']) {
    const reader = open(writerWith({ recordSize }, [['1.2.3.0/24', { a: 1 }], ['2001:db8::/32', { b: 2 }]]));
    assert.equal(reader.metadata().recordSize, recordSize === 'auto' ? 24 : recordSize);
    assert.deepEqual(reader.get('1.2.3.4'), { a: 1 });
    assert.deepEqual(reader.get('2001:db8::1'), { b: 2 });
  }
});

test('the metadata says what the options say; the build epoch defaults to SOURCE_DATE_EPOCH', () => {
  const options = { ipVersion: 4, databaseType: 'City', languages: ['en', 'de'], description: { fr: 'Villes', en: 'Cities' } };
  const saved = process.env.SOURCE_DATE_EPOCH;
  process.env.SOURCE_DATE_EPOCH = '1700000000';
  try {
    const writer = createWriter(options);
    writer.insert('1.0.0.0/8', { a: 1 });
    const meta = open(writer).metadata();
    assert.deepEqual(
      [meta.ipVersion, meta.databaseType, meta.languages, meta.description, meta.buildEpoch, meta.binaryFormatMajorVersion],
      [4, 'City', ['en', 'de'], { en: 'Cities', fr: 'Villes' }, 1700000000, 2],
    );
    const again = createWriter(options);
    again.insert('1.0.0.0/8', { a: 1 });
    assert.deepEqual(again.toBuffer(), writer.toBuffer(), 'the same inserts give the same bytes');
  } finally {
    if (saved === undefined) delete process.env.SOURCE_DATE_EPOCH;
    else process.env.SOURCE_DATE_EPOCH = saved;
  }
  const now = Math.floor(Date.now() / 1000);
  const meta = open(createWriter({ databaseType: 'x' })).metadata();
  assert.ok(Math.abs(meta.buildEpoch - now) < 60);
});

test('bad options are TypeErrors', () => {
  for (const options of [
    undefined,
    {},
    { databaseType: '' },
    { ...BASE, ipVersion: 5 },
    { ...BASE, recordSize: 16 },
    { ...BASE, merge: 'shallow' },
    { ...BASE, languages: 'en' },
    { ...BASE, description: { en: 1 } },
    { ...BASE, buildEpoch: -1 },
    { ...BASE, ipv4Aliases: 'yes' },
    { ...BASE, joinNetworks: 1 },
    { ...BASE, ipv4Aliases: ['::/96'] },
    { ...BASE, binaryFormatMinorVersion: -1 },
  ]) {
    assert.throws(() => createWriter(options), TypeError, JSON.stringify(options));
  }
  // What was given is named: a misspelt option, a number given as a string.
  assert.throws(() => createWriter({ ...BASE, ipversion: 4, recordsize: 24 }), { name: 'TypeError', message: /^unknown options ipversion, recordsize \(createWriter takes ipVersion, / });
  assert.throws(() => createWriter({ ...BASE, ipVersion: '4' }), { name: 'TypeError', message: 'ipVersion must be 4 or 6, not the string "4"' });
  // A list of alias blocks names its entry that is none, the form a walk writes included.
  for (const [wrong, named] of [['::ffff:0.0.0.0/96', 'the string "::ffff:0.0.0.0/96"'], [96, '96']]) {
    const message = `ipv4Aliases must be a boolean or a list of ::ffff:0:0/96 and 2002::/16, not a list holding ${named}`;
    assert.throws(() => createWriter({ ...BASE, ipv4Aliases: ['2002::/16', wrong] }), { name: 'TypeError', message });
  }
});

test('typed values: helpers and, with wrappers, the typed export\'s $ objects store their exact type', () => {
  const helpers = {
    u16: uint16(7), u32: uint32(7), i32: int32(7), u64: uint64('7'), u128: uint128(7n),
    d: double(13), f: float(1.1), m: map([['2', 'b'], ['1', 'a'], ['1', 'again']]),
  };
  const wrapped = JSON.parse('{"u16":{"$uint16":7},"u32":{"$uint32":7},"i32":{"$int32":7},"u64":{"$uint64":"7"},' +
    '"u128":{"$uint128":"7"},"d":{"$double":13},"f":{"$float":1.1},"m":{"$map":[["2","b"],["1","a"],["1","again"]]}}');
  const want = ['uint16', 'uint32', 'int32', 'uint64', 'uint128', 'double', 'float', 'map'];
  for (const [record, wrappers] of [[helpers, false], [wrapped, true]]) {
    const reader = open(writerWith({ ipVersion: 4, wrappers }, [['1.0.0.0/8', record]]));
    const schema = reader.inspect().schema;
    assert.deepEqual(Object.keys(record).map((key) => schema[key].types[0]), want, `wrappers: ${wrappers}`);
    assert.deepEqual(reader.get('1.1.1.1').m, { 1: 'again', 2: 'b' });
    assert.equal(reader.get('1.1.1.1').f, Math.fround(1.1));
  }
  // Without the option a $ object is a map like any other.
  assert.deepEqual(open(writerWith({ ipVersion: 4 }, [['1.0.0.0/8', { a: { $uint16: 1 } }]])).get('1.1.1.1'), { a: { $uint16: 1 } });
  for (const [make, message] of [
    [() => uint16(70000), 'uint16 70000 is out of range (0 to 65535)'],
    [() => int32(2 ** 31), 'int32 2147483648 is out of range (-2147483648 to 2147483647)'],
    [() => uint64(-1), 'uint64 -1 is out of range (0 to 18446744073709551615)'],
    [() => uint128('1e3'), 'uint128 takes a string of decimal digits, not "1e3"'],
    [() => float(1e39), 'float 1e+39 is out of range'],
    [() => map({ a: 1 }), 'map takes an array of [key, value] pairs, not an object'],
  ]) {
    assert.throws(make, { name: 'TypeError', message });
  }
});

test('small faults of values and arguments: each accepted as what it means, or refused with its reason', async () => {
  const hinted = { ...BASE, ipVersion: 4, types: { lat: 'double', f: 'float', n: 'uint16' } };
  // -0 is 0 for integer types; the texts the export writes for NaN and the infinities are
  // doubles and floats where a hint says so.
  const reader = open(writerWith(hinted, [['1.0.0.0/8', { lat: 'NaN', f: '-Infinity', n: -0, u: uint16(-0), big: uint64(-0), s: 'NaN' }]]));
  assert.deepEqual(reader.get('1.1.1.1'), { lat: NaN, f: -Infinity, n: 0, u: 0, big: 0n, s: 'NaN' });
  const types = reader.inspect().schema;
  assert.deepEqual(['lat', 'f', 'n', 'u', 'big', 's'].map((key) => types[key].types[0]), ['double', 'float', 'uint16', 'uint16', 'uint64', 'utf8_string']);
  const deep = (levels) => {
    let value = 'leaf';
    for (let i = 0; i < levels; i++) value = [value];
    return value;
  };
  // Nested as deep as readers always read back, whatever the writer shares through pointers.
  assert.deepEqual(open(writerWith({ ...BASE, ipVersion: 4 }, [['1.0.0.0/8', deep(256)]])).get('1.1.1.1'), deep(256));
  for (const [record, message] of [
    [{ [Symbol('s')]: 1, a: 1 }, 'record: the key Symbol(s) is a symbol: only string keys can be stored'],
    [{ a: { [Symbol.iterator]: 1 } }, 'a: the key Symbol(Symbol.iterator) is a symbol: only string keys can be stored'],
    [{ lat: 'nan' }, 'lat: a string cannot be stored as double'],
    [deep(257), /^0(\.0)*: nested more than 256 levels deep/],
  ]) {
    assert.throws(() => writerWith(hinted, [['1.0.0.0/8', record]]), { name: 'TypeError', message });
  }
  await assert.rejects(writerWith({}, []).writeFile(''), { name: 'TypeError', message: 'path must name a file, not be empty' });
});

test('writeFile replaces the file whole and leaves nothing behind when it fails', async () => {
  const dir = fs.mkdtempSync(path.join(tempDir(), 'write-'));
  const file = path.join(dir, 'out.mmdb');
  fs.writeFileSync(file, 'old');
  const writer = writerWith({}, [['1.2.3.0/24', { a: 1 }]]);
  await writer.writeFile(file);
  assert.deepEqual(fs.readFileSync(file), writer.toBuffer());
  assert.deepEqual(fs.readdirSync(dir), ['out.mmdb']);
  // The target is a folder: the rename fails and the temporary file goes.
  fs.mkdirSync(path.join(dir, 'taken'));
  fs.writeFileSync(path.join(dir, 'taken', 'x'), '');
  await assert.rejects(writer.writeFile(path.join(dir, 'taken')));
  assert.deepEqual(fs.readdirSync(dir).sort(), ['out.mmdb', 'taken']);
  await assert.rejects(writer.writeFile(path.join(dir, 'missing', 'out.mmdb')), { code: 'ENOENT' });
});

test('the ES module entry gives the same createWriter', async () => {
  const esm = await import('../writer.mjs');
  assert.equal(esm.createWriter, createWriter);
});

test('a writer in a worker thread writes the same bytes', async () => {
  const { Worker } = require('node:worker_threads');
  const { once } = require('node:events');
  const entry = JSON.stringify(path.join(__dirname, '..', 'writer.js'));
  const worker = new Worker(
    `const { createWriter } = require(${entry});
     const writer = createWriter({ databaseType: 'Test', buildEpoch: 1000 });
     writer.insert('1.2.3.0/24', { a: 1 });
     require('node:worker_threads').parentPort.postMessage(writer.toBuffer());`,
    { eval: true },
  );
  const [bytes] = await once(worker, 'message');
  assert.deepEqual(Buffer.from(bytes), writerWith({}, [['1.2.3.0/24', { a: 1 }]]).toBuffer());
});

test('NativeWriter members check their receiver like the reader classes do', () => {
  const { NativeWriter } = require('node-gyp-build')(path.join(__dirname, '..'));
  assert.deepEqual(Object.keys(NativeWriter.prototype), ['insert', 'insertRange', 'toBuffer', 'insertEmpty']);
  const reader = open(writerWith({}, [['1.2.3.0/24', { a: 1 }]]));
  const native = new NativeWriter(4, false);
  native.insert('1.0.0.0/8', new RecordEncoder().encode({ a: 1 }), 0);
  assert.throws(() => NativeWriter.prototype.insert.call(reader, '1.0.0.0/8', Buffer.from([0xe0]), 0), {
    message: 'Value is not an instance of class `NativeWriter`',
  });
  assert.throws(() => native.insert('1.0.0.0/8', Buffer.from([0x20, 0]), 0), /invalid input: .*pointer|type 1/);
  assert.throws(() => native.insert('1.0.0.0/8', Buffer.from([0xe0]), 3), /merge mode/);
  assert.deepEqual(new ipdex.NativeReader(native.toBuffer(0, 'T', [], [], 0)).get('1.1.1.1'), { a: 1 });
});
