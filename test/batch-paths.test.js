'use strict';

// Batch path lookups: getManyPath, getManyPaths and getManyCompiledPath give entry i exactly
// what the single-address member gives address i, check every argument and address before the
// first lookup in a fixed order, and fail as a whole.

const test = require('node:test');
const assert = require('node:assert/strict');

const ipdex = require('../index.js');
const { writeDatabase } = require('./helpers/mmdb-writer.js');
const { writeTemp } = require('./helpers/tmp.js');
const { BAD_DATA, BAD_NUMBER, CLOSED, NOT_ARRAY, NOT_STRING_OR_NUMBER, invalidId } = require('./helpers/errors.js');

const NOT_A_STRING = { name: 'Error', message: 'IP address must be a string', code: 'InvalidArg' };
const invalidIp = (text) => ({
  name: 'Error', message: `Invalid IP address: ${text}`, code: 'InvalidArg',
});
const IPV6_ON_V4 = {
  message: /^Error looking up ::1\. You attempted to look up an IPv6 address/, code: 'InvalidArg',
};

// DE at 1.2.3.0/24, FR at 5.6.0.0/16 (its `tags` a string, not an array), nothing elsewhere.
function openDatabase(ipVersion = 6) {
  const db = writeDatabase({
    ipVersion,
    networks: [
      ['1.2.3.0/24', { country: { iso_code: 'DE', names: { en: 'Germany' } }, tags: ['x', 'y'] }],
      ['5.6.0.0/16', { country: { iso_code: 'FR', names: { en: 'France' } }, tags: 'none' }],
    ],
  });
  return ipdex.openReader(writeTemp(db.buffer));
}

const ADDRESSES = ['1.2.3.4', '9.9.9.9', '5.6.7.8', '1.2.3.200'];

test('batch results line up with the addresses and match the single-address members', () => {
  const reader = openDatabase();
  const paths = [['country', 'iso_code'], ['country', 'names'], [], ['missing', 0]];
  const id = reader.compilePath(['country', 'names', 'en']);
  for (const path of paths) {
    assert.deepEqual(
      reader.getManyPath(ADDRESSES, path),
      ADDRESSES.map((ip) => reader.getPath(ip, path)),
      JSON.stringify(path),
    );
  }
  assert.deepEqual(reader.getManyPath(ADDRESSES, ['country', 'iso_code']),
    ['DE', null, 'FR', 'DE']);
  assert.deepEqual(reader.getManyCompiledPath(ADDRESSES, id),
    ['Germany', null, 'France', 'Germany']);
  assert.deepEqual(
    reader.getManyPaths(ADDRESSES, paths),
    ADDRESSES.map((ip) => reader.getPaths(ip, paths)),
  );
  assert.deepEqual(reader.getManyPaths(ADDRESSES, [['country', 'iso_code'], ['tags']])[1],
    [null, null]);
  assert.deepEqual(reader.getManyPaths(ADDRESSES, []), [[], [], [], []]);

  // The same address twice: equal entries, each decoded on its own.
  const twice = reader.getManyPath(['1.2.3.4', '1.2.3.4'], ['country']);
  assert.deepEqual(twice[0], twice[1]);
  assert.notEqual(twice[0], twice[1]);
});

test('empty batches still check the path, the id and the reader', () => {
  const reader = openDatabase();
  assert.deepEqual(reader.getManyPath([], ['country']), []);
  assert.deepEqual(reader.getManyPaths([], [['country']]), []);
  assert.deepEqual(reader.getManyCompiledPath([], reader.compilePath([])), []);
  assert.throws(() => reader.getManyPath([], [1.5]), BAD_NUMBER);
  assert.throws(() => reader.getManyPaths([], [['a'], [NaN]]), BAD_NUMBER);
  assert.throws(() => reader.getManyCompiledPath([], 99), invalidId(99));
  reader.close();
  assert.throws(() => reader.getManyPath([], ['country']), CLOSED);
  assert.throws(() => reader.getManyPaths([], []), CLOSED);
  // A closed reader is reported before an id it does not hold.
  assert.throws(() => reader.getManyCompiledPath([], 99), CLOSED);
});

test('one failing address or selection fails the whole batch', () => {
  const reader = openDatabase();
  // tags is an array at DE and a string at FR: an index into it fails at FR, wherever FR is.
  assert.deepEqual(reader.getManyPath(['1.2.3.4', '9.9.9.9'], ['tags', 0]), ['x', null]);
  const id = reader.compilePath(['tags', 0]);
  const orders = [
    ['5.6.7.8', '1.2.3.4'], ['1.2.3.4', '5.6.7.8'], ['9.9.9.9', '1.2.3.4', '5.6.7.8'],
  ];
  for (const addresses of orders) {
    assert.throws(() => reader.getManyPath(addresses, ['tags', 0]), BAD_DATA);
    assert.throws(() => reader.getManyCompiledPath(addresses, id), BAD_DATA);
    assert.throws(() => reader.getManyPaths(addresses, [['country'], ['tags', 0]]), BAD_DATA);
  }
  // Every address is parsed before the first lookup: a bad address at the end wins over a
  // selection that would fail at the start.
  assert.throws(() => reader.getManyPath(['5.6.7.8', 'nope'], ['tags', 0]), invalidIp('nope'));
  assert.throws(() => reader.getManyCompiledPath(['5.6.7.8', 7], id), NOT_A_STRING);
  assert.throws(() => reader.getManyPaths(['5.6.7.8', '1.2.3.4/24'], [['tags', 0]]),
    invalidIp('1.2.3.4/24'));
});

test('batch members run their checks in order', () => {
  const v4 = openDatabase(4);
  const id = v4.compilePath(['country']);
  const closed = openDatabase();
  closed.close();
  const cases = [
    // the address array's length first, then the second argument
    [() => v4.getManyPath('1.2.3.4', [true]), NOT_ARRAY],
    [() => v4.getManyPaths(null, 'x'), NOT_ARRAY],
    [() => v4.getManyCompiledPath({ length: 1 }, '0'), NOT_ARRAY],
    [() => v4.getManyPath(['nope'], ['a', true]), NOT_STRING_OR_NUMBER],
    [() => v4.getManyPath(['nope'], 'a'), NOT_ARRAY],
    [() => v4.getManyPaths(['nope'], [['a'], 'b']), NOT_ARRAY],
    [() => v4.getManyPaths(['nope'], [['a'], [null]]), NOT_STRING_OR_NUMBER],
    [() => v4.getManyCompiledPath(['nope'], '0'), { code: 'NumberExpected' }],
    // then the addresses, in order
    [() => v4.getManyPath(['1.2.3.4', 'nope', 5], [1.5]), invalidIp('nope')],
    [() => closed.getManyPath(['1.2.3.4', 5], ['a']), NOT_A_STRING],
    [() => closed.getManyCompiledPath(['nope'], 99), invalidIp('nope')],
    // then the number rule, before the reader and the IP versions
    [() => closed.getManyPath(['1.2.3.4'], [Infinity]), BAD_NUMBER],
    [() => v4.getManyPath(['::1'], [2 ** 53]), BAD_NUMBER],
    [() => v4.getManyPaths(['::1'], [['a'], [-0.5]]), BAD_NUMBER],
    // then the reader, then every address against its IP version, then the id
    [() => closed.getManyPath(['::1'], ['a']), CLOSED],
    [() => v4.getManyPath(['1.2.3.4', '::1'], ['country']), IPV6_ON_V4],
    [() => v4.getManyPaths(['1.2.3.4', '::1'], []), IPV6_ON_V4],
    [() => v4.getManyCompiledPath(['1.2.3.4', '::1'], 99), IPV6_ON_V4],
    [() => v4.getManyCompiledPath(['1.2.3.4'], id + 1), invalidId(id + 1)],
  ];
  for (const [call, expected] of cases) assert.throws(call, expected, call.toString());
  assert.deepEqual(v4.getManyCompiledPath(['1.2.3.4', '5.6.7.8'], id), [
    { iso_code: 'DE', names: { en: 'Germany' } },
    { iso_code: 'FR', names: { en: 'France' } },
  ]);
});

test('an element getter that throws ends the batch with its own exception', () => {
  const reader = openDatabase();
  const thrown = new Error('from a getter');
  const addresses = ['1.2.3.4'];
  Object.defineProperty(addresses, 1, { get() { throw thrown; } });
  assert.throws(() => reader.getManyPath(addresses, ['country']), (e) => e === thrown);
  const paths = [['country']];
  Object.defineProperty(paths, 1, { get() { throw thrown; } });
  assert.throws(() => reader.getManyPaths(['1.2.3.4'], paths), (e) => e === thrown);
});

test('compiled ids used by a batch follow reloads and releases', () => {
  const reader = openDatabase();
  const id = reader.compilePath(['country', 'iso_code']);
  const db = writeDatabase({
    ipVersion: 4, networks: [['1.2.3.0/24', { country: { iso_code: 'NL' } }]],
  });
  reader.load(db.buffer);
  assert.deepEqual(reader.getManyCompiledPath(['1.2.3.4', '5.6.7.8'], id), ['NL', null]);
  reader.releasePath(id);
  assert.throws(() => reader.getManyCompiledPath(['1.2.3.4'], id), invalidId(id));
});
