'use strict';

// The metadata object: its properties and their order, the values derived from the tree, the
// description sorted by key bytes, the languages, and how it follows the reader's database.

const test = require('node:test');
const assert = require('node:assert/strict');

const { NativeReader, openReader } = require('../index.js');
const { writeDatabase, assemble, map, string, uint64 } = require('./helpers/mmdb-writer.js');
const { writeTemp } = require('./helpers/tmp.js');

const PROPERTIES = [
  'binaryFormatMajorVersion',
  'binaryFormatMinorVersion',
  'buildEpoch',
  'databaseType',
  'description',
  'ipVersion',
  'languages',
  'nodeCount',
  'recordSize',
  'nodeByteSize',
  'searchTreeSize',
  'treeDepth',
];

function database(ipVersion, recordSize, metadata) {
  return writeDatabase({
    ipVersion,
    recordSize,
    networks: [[ipVersion === 4 ? '10.0.0.0/8' : '2001:db8::/32', { n: 1 }]],
    metadata,
  });
}

test('the metadata object for every IP version and record size', () => {
  for (const ipVersion of [4, 6]) {
    for (const recordSize of [24, 28, 32]) {
      const db = database(ipVersion, recordSize, {
        binary_format_minor_version: 7,
        build_epoch: 1234567890,
        database_type: `Type-${ipVersion}-${recordSize}`,
        description: { en: 'English', fr: 'Français' },
        languages: ['en', 'fr', 'pt-BR'],
      });
      for (const reader of [openReader(writeTemp(db.buffer)), new NativeReader(db.buffer)]) {
        const metadata = reader.metadata();
        assert.deepEqual(Object.keys(metadata), PROPERTIES);
        assert.deepEqual(metadata, {
          binaryFormatMajorVersion: 2,
          binaryFormatMinorVersion: 7,
          buildEpoch: 1234567890,
          databaseType: `Type-${ipVersion}-${recordSize}`,
          description: { en: 'English', fr: 'Français' },
          ipVersion,
          languages: ['en', 'fr', 'pt-BR'],
          nodeCount: db.nodeCount,
          recordSize,
          nodeByteSize: recordSize / 4,
          searchTreeSize: db.nodeCount * (recordSize / 4),
          treeDepth: ipVersion === 4 ? 32 : 128,
        });
        assert.equal(Object.getPrototypeOf(metadata), Object.prototype);
        assert.equal(Object.getPrototypeOf(metadata.description), Object.prototype);
        assert.equal(Array.isArray(metadata.languages), true);
      }
    }
  }
});

test('an IPv6 tree of 1000 nodes with 24-bit records', () => {
  const nodes = Array.from({ length: 1000 }, () => [1000, 1000]);
  const reader = new NativeReader(assemble({ nodes, recordSize: 24, ipVersion: 6 }));
  const metadata = reader.metadata();
  assert.equal(metadata.nodeCount, 1000);
  assert.equal(metadata.recordSize, 24);
  assert.equal(metadata.nodeByteSize, 6);
  assert.equal(metadata.searchTreeSize, 6000);
  assert.equal(metadata.treeDepth, 128);
  assert.equal(metadata.ipVersion, 6);
});

test('buildEpoch is a number for every value a database may hold', () => {
  const cases = [
    [0n, 0],
    [2n ** 32n, 2 ** 32],
    [2n ** 53n + 1n, 2 ** 53],
    [2n ** 60n + 12345n, Number(2n ** 60n + 12345n)],
    [2n ** 63n - 1n, 2 ** 63],
  ];
  for (const [epoch, expected] of cases) {
    const db = database(4, 24, { build_epoch: uint64(epoch) });
    const { buildEpoch } = new NativeReader(db.buffer).metadata();
    assert.equal(typeof buildEpoch, 'number', `${epoch}`);
    assert.equal(buildEpoch, expected, `${epoch}`);
  }
});

test('description keys come out in ascending byte order, whatever the stored order', () => {
  const cases = [
    [
      ['zh-CN', 'en', 'de'],
      ['de', 'en', 'zh-CN'],
    ],
    // By bytes, not by locale: capitals sort before small letters, multi-byte UTF-8 last.
    [
      ['é', 'b', 'B', 'a', 'Z', 'aa', 'A'],
      ['A', 'B', 'Z', 'a', 'aa', 'b', 'é'],
    ],
  ];
  for (const [stored, sorted] of cases) {
    const description = map(stored.map((key) => [key, `text for ${key}`]));
    const { description: out } = new NativeReader(database(6, 28, { description }).buffer).metadata();
    assert.deepEqual(Object.keys(out), sorted);
    for (const key of sorted) assert.equal(out[key], `text for ${key}`);
  }
});

test('description keys that name prototype properties are own properties', () => {
  const keys = ['__proto__', 'constructor', 'hasOwnProperty', 'toString', 'ipdexProbe'];
  const description = map(keys.map((key) => [key, `text for ${key}`]));
  const reader = new NativeReader(database(4, 24, { description }).buffer);
  let intercepted = 0;
  Object.defineProperty(Object.prototype, 'ipdexProbe', {
    configurable: true,
    set() {
      intercepted++;
    },
  });
  let out;
  try {
    ({ description: out } = reader.metadata());
  } finally {
    delete Object.prototype.ipdexProbe;
  }
  assert.equal(intercepted, 0);
  assert.equal(Object.getPrototypeOf(out), Object.prototype);
  assert.deepEqual(Object.keys(out), [...keys].sort());
  for (const key of keys) {
    assert.deepEqual(Object.getOwnPropertyDescriptor(out, key), {
      value: `text for ${key}`,
      writable: true,
      enumerable: true,
      configurable: true,
    });
  }
});

test('empty description and languages give an empty object and an empty array', () => {
  const db = database(4, 28, { description: {}, languages: [] });
  const metadata = new NativeReader(db.buffer).metadata();
  assert.deepEqual(metadata.description, {});
  assert.deepEqual(metadata.languages, []);
});

test('extra metadata keys are not reported', () => {
  const db = database(6, 24, { extra_key: 'hello', another: { nested: [1, 2] } });
  const metadata = new NativeReader(db.buffer).metadata();
  assert.deepEqual(Object.keys(metadata), PROPERTIES);
});

test('NUL bytes survive in values but a description key cannot hold one', () => {
  const withValues = database(4, 24, {
    database_type: string(Buffer.from('type\0tail')),
    description: { en: string(Buffer.from('a\0b')) },
    languages: [string(Buffer.from('x\0y'))],
  });
  const metadata = new NativeReader(withValues.buffer).metadata();
  assert.equal(metadata.databaseType, 'type\0tail');
  assert.equal(metadata.description.en, 'a\0b');
  assert.deepEqual(metadata.languages, ['x\0y']);

  for (const [key, position] of [
    ['ab\0c', 2],
    ['\0', 0],
    ['long-key\0\0', 8],
  ]) {
    const description = map([
      ['en', 'fine'],
      [string(Buffer.from(key)), 'bad'],
    ]);
    const reader = new NativeReader(database(4, 24, { description }).buffer);
    assert.throws(() => reader.metadata(), {
      name: 'Error',
      message: `nul byte found in provided data at position: ${position}`,
      code: 'GenericFailure',
    });
    // The failure leaves the reader usable.
    assert.equal(reader.closed, false);
    assert.deepEqual(reader.get('10.1.2.3'), { n: 1 });
  }
});

test('every call builds a new object', () => {
  const reader = new NativeReader(database(6, 28).buffer);
  const first = reader.metadata();
  const second = reader.metadata();
  assert.notEqual(first, second);
  assert.notEqual(first.description, second.description);
  assert.notEqual(first.languages, second.languages);
  assert.deepEqual(first, second);
  first.languages.push('xx');
  first.description.en = 'changed';
  first.nodeCount = -1;
  assert.deepEqual(reader.metadata(), second);
});

test('metadata follows reloadFromFile and load, and fails once closed', () => {
  const a = database(4, 24, { database_type: 'first', build_epoch: 1 });
  const b = database(6, 32, { database_type: 'second', build_epoch: 2, languages: ['de'] });
  const reader = openReader(writeTemp(a.buffer));
  assert.equal(reader.metadata().databaseType, 'first');

  reader.reloadFromFile(writeTemp(b.buffer), 'memory');
  const reloaded = reader.metadata();
  assert.equal(reloaded.databaseType, 'second');
  assert.equal(reloaded.buildEpoch, 2);
  assert.equal(reloaded.ipVersion, 6);
  assert.equal(reloaded.recordSize, 32);
  assert.equal(reloaded.treeDepth, 128);
  assert.equal(reloaded.nodeCount, b.nodeCount);
  assert.deepEqual(reloaded.languages, ['de']);

  reader.load(a.buffer);
  assert.equal(reader.metadata().databaseType, 'first');
  assert.equal(reader.metadata().treeDepth, 32);

  reader.close();
  assert.throws(() => reader.metadata(), {
    name: 'Error',
    message: 'Attempt to read from a closed MaxMind DB.',
    code: 'InvalidArg',
  });
});
