'use strict';

// Path selection: getPath and getPaths over one rich record (keys, indexes from both ends,
// pointers, wrong kinds of step), the conversion and number rules of path arguments and the
// order of their checks, the value limit shared by the walk and the final decode, and compiled
// paths with their ids.

const test = require('node:test');
const assert = require('node:assert/strict');

const ipdex = require('../index.js');
const { writeDatabase, map, array, uint32, uint64, string, pointer, label, raw, header } =
  require('./helpers/mmdb-writer.js');
const { writeTemp } = require('./helpers/tmp.js');
const { BAD_DATA, BAD_NUMBER, CLOSED, NOT_ARRAY, NOT_STRING_OR_NUMBER, invalidId } = require('./helpers/errors.js');

const NOT_A_READER = { name: 'Error', code: 'InvalidArg', message: /^Failed to unwrap / };

const LONG_ASCII_KEY = `${'x'.repeat(251)}é`; // 253 bytes: at the edge of the short-key buffer
const LONG_KEY = 'é'.repeat(200); // 400 bytes

const RECORD = map([
  ['country', { iso_code: 'DE', names: { en: 'Germany', de: 'Deutschland' } }],
  ['list', ['a', 'b', 'c']],
  ['nested', [{ x: 1 }, [10, 20]]],
  ['', 'empty key'],
  ['café', 'composed'],
  ['a\u0000b', 'nul inside'],
  [LONG_ASCII_KEY, 'long ascii'],
  [LONG_KEY, 'long'],
  ['dup', map([['k', 'first'], ['k', 'second']])],
  ['via', pointer('shared')],
  ['pointerKey', map([[pointer('keyName'), 'through a key pointer']])],
  ['text', 'plain'],
  ['big', uint64(5)],
  ['empty', []],
  ['k'.repeat(100), { ['q'.repeat(50)]: 'keys past the inline key bytes' }],
  ['deepest', [[[[[[[[[['bottom', 'other']]]]]]]]]]],
  ['\uFFFD', 'replacement character'],
  ['\u{1F600}', 'astral'],
  ['w'.repeat(600), 'a key longer than the short-text buffers'],
]);
// More steps, and more key bytes, than a path holds without a heap allocation.
const LONG_PATHS = [
  [['deepest', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0], 'bottom'],
  [['deepest', -1, -1, -1, -1, -1, -1, -1, -1, -1, -1], 'other'],
  [['deepest', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0], BAD_DATA],
  [['k'.repeat(100), 'q'.repeat(50)], 'keys past the inline key bytes'],
];

function richReader() {
  const db = writeDatabase({
    ipVersion: 6,
    networks: [['1.2.3.0/24', RECORD], ['2001:db8::/32', { v6: true }]],
    extraData: [label('shared', { deep: ['p', 'q'] }), label('keyName', 'pk')],
  });
  return ipdex.openReader(writeTemp(db.buffer));
}

function smallV4Reader() {
  const db = writeDatabase({ ipVersion: 4, networks: [['1.2.3.0/24', { a: 1 }]] });
  return ipdex.openReader(writeTemp(db.buffer));
}

test('a path selects the value it leads to, or null where it leads nowhere', () => {
  const reader = richReader();
  const cases = [
    [['country', 'iso_code'], 'DE'],
    [['country', 'names', 'de'], 'Deutschland'],
    [['country'], { iso_code: 'DE', names: { en: 'Germany', de: 'Deutschland' } }],
    [['list', 0], 'a'],
    [['list', 2], 'c'],
    [['list', -1], 'c'],
    [['list', -3], 'a'],
    [['list', -0], 'a'],
    [['list', 3], null],
    [['list', -4], null],
    [['list', 2 ** 53 - 1], null],
    [['list', -(2 ** 53 - 1)], null],
    [['empty', 0], null],
    [['empty', -1], null],
    [['nested', 0, 'x'], 1],
    [['nested', 1, -1], 20],
    [['nested', -1, 0], 10],
    [['missing'], null],
    [['missing', 'x', 0], null],
    [['country', 'ISO_CODE'], null],
    [['country', 'iso_code '], null],
    [[''], 'empty key'],
    [['café'], 'composed'],
    [['cafe\u0301'], null], // the decomposed spelling is other bytes
    [['a\u0000b'], 'nul inside'],
    [['a'], null],
    [[LONG_ASCII_KEY], 'long ascii'],
    [[LONG_ASCII_KEY.slice(0, -1)], null],
    [[LONG_KEY], 'long'],
    [[LONG_KEY + 'é'], null],
    // Lone surrogates reach the file as U+FFFD, as the host writes them in UTF-8.
    [['\uD800'], 'replacement character'],
    [['\uDC00'], 'replacement character'],
    [['\u{1F600}'], 'astral'],
    [['\uD83D'], 'replacement character'],
    [['w'.repeat(600)], 'a key longer than the short-text buffers'],
    [['w'.repeat(599)], null],
    [['dup', 'k'], 'first'],
    [['via', 'deep', 1], 'q'],
    [['via'], { deep: ['p', 'q'] }],
    [['pointerKey', 'pk'], 'through a key pointer'],
    [['big'], 5n],
    [['text'], 'plain'],
    ...LONG_PATHS.filter(([, expected]) => expected !== BAD_DATA),
  ];
  for (const [path, expected] of cases) {
    assert.deepEqual(reader.getPath('1.2.3.4', path), expected, JSON.stringify(path));
  }
  // get keeps the later of two equal keys; selection stops at the first.
  assert.equal(reader.get('1.2.3.4').dup.k, 'second');
  assert.deepEqual(reader.getPath('1.2.3.4', []), reader.get('1.2.3.4'));
  assert.deepEqual(reader.getPath('2001:db8::1', ['v6']), true);
  assert.equal(reader.getPath('9.9.9.9', ['country']), null);
  assert.equal(reader.getPath('9.9.9.9', []), null);
});

test('a step of the wrong kind for the data fails with the bad-data error', () => {
  const reader = richReader();
  const cases = [
    ['country', 'iso_code', 'x'],
    ['country', 'iso_code', 0],
    ['country', 0],
    ['country', -1],
    ['list', 'a'],
    ['text', 0],
    ['big', 'x'],
    ['via', 'deep', 'p'],
    ...LONG_PATHS.filter(([, expected]) => expected === BAD_DATA).map(([path]) => path),
  ];
  for (const path of cases) {
    assert.throws(() => reader.getPath('1.2.3.4', path), BAD_DATA, JSON.stringify(path));
  }
  // The reader stays usable.
  assert.equal(reader.getPath('1.2.3.4', ['text']), 'plain');
});

test('path numbers must be finite safe integers; other element types are refused', () => {
  const reader = richReader();
  for (const bad of [1.5, -0.5, NaN, Infinity, -Infinity, 2 ** 53, -(2 ** 53)]) {
    assert.throws(() => reader.getPath('1.2.3.4', ['list', bad]), BAD_NUMBER, String(bad));
    assert.throws(() => reader.getPaths('1.2.3.4', [['list'], ['list', bad]]), BAD_NUMBER,
      String(bad));
  }
  const holey = ['list'];
  holey[2] = 0;
  for (const bad of [true, null, undefined, {}, [0], 1n, Symbol('s'), () => 0]) {
    assert.throws(() => reader.getPath('1.2.3.4', ['list', bad]), NOT_STRING_OR_NUMBER,
      String(bad));
  }
  assert.throws(() => reader.getPath('1.2.3.4', holey), NOT_STRING_OR_NUMBER);
  for (const notArray of ['country', 0, null, undefined, { 0: 'a', length: 1 }]) {
    assert.throws(() => reader.getPath('1.2.3.4', notArray), NOT_ARRAY);
    assert.throws(() => reader.getPaths('1.2.3.4', notArray), NOT_ARRAY);
  }
  assert.throws(() => reader.getPaths('1.2.3.4', [['list'], 'list']), NOT_ARRAY);
  assert.throws(() => reader.getPaths('1.2.3.4', [['list'], ['list', false]]),
    NOT_STRING_OR_NUMBER);

  const thrown = new Error('from a getter');
  const trap = ['list'];
  Object.defineProperty(trap, 1, { get() { throw thrown; } });
  assert.throws(() => reader.getPath('1.2.3.4', trap), (e) => e === thrown);
});

test('path elements are read once each, in order, and refused with their index and type', () => {
  const reader = richReader();
  const typeCases = [
    [true, 'boolean'], [null, 'null'], [undefined, 'undefined'], [{}, 'object'], [[0], 'object'],
    [1n, 'bigint'], [Symbol('s'), 'symbol'], [() => 0, 'function'],
  ];
  const long = ['missing', ...new Array(70).fill(0)];
  for (const [value, type] of typeCases) {
    for (const [path, index] of [[['list', value], 1], [['a', 'b', 'c', value, 'never read'], 3], [[...long, value], 71]]) {
      assert.throws(() => reader.getPath('1.2.3.4', path), {
        name: 'Error',
        code: 'InvalidArg',
        message: `Expected a string or a number at index \`${index}\`, received ${type}`,
      }, `${type} at ${index}`);
    }
  }
  assert.equal(reader.getPath('1.2.3.4', long), null);

  // Getters run once each, in index order, and one may read a path itself.
  const reads = [];
  const path = ['nested'];
  Object.defineProperty(path, 1, { get() { reads.push(1); return 1; } });
  Object.defineProperty(path, 2, {
    get() {
      reads.push(2);
      assert.equal(reader.getPath('1.2.3.4', ['list', 2]), 'c');
      return -1;
    },
  });
  assert.equal(reader.getPath('1.2.3.4', path), 20);
  assert.deepEqual(reads, [1, 2]);
  // A getter that throws after another path read ran inside it.
  const failing = ['list'];
  Object.defineProperty(failing, 1, {
    get() {
      reader.getPath('1.2.3.4', ['list', 0]);
      throw new Error('from the getter');
    },
  });
  assert.throws(() => reader.getPath('1.2.3.4', failing), /from the getter/);
  assert.equal(reader.getPath('1.2.3.4', ['list', -1]), 'c');
});

test('the earliest failing check decides the message', () => {
  const v4 = smallV4Reader();
  const closed = richReader();
  closed.close();
  const invalidIp = { message: 'Invalid IP address: nope', code: 'InvalidArg' };
  const ipv6OnV4 = { message: /^Error looking up ::1\. You attempted/, code: 'InvalidArg' };
  const cases = [
    // conversion of the path comes before the receiver and the address
    [() => v4.getPath('nope', ['a', true]), NOT_STRING_OR_NUMBER],
    [() => v4.getPath('1.2.3.4', [1.5, true]), NOT_STRING_OR_NUMBER],
    [() => closed.getPath('nope', 'a'), NOT_ARRAY],
    [() => ipdex.NativeReader.prototype.getPath.call({}, 'nope', [true]), NOT_STRING_OR_NUMBER],
    [() => ipdex.NativeReader.prototype.getPath.call({}, 'nope', [1.5]), NOT_A_READER],
    // the address before the number rule, the number rule before the reader's state
    [() => v4.getPath('nope', [1.5]), invalidIp],
    [() => v4.getPath(5, [1.5]), { message: 'IP address must be a string' }],
    [() => closed.getPath('nope', [1.5]), invalidIp],
    [() => closed.getPath('1.2.3.4', [1.5]), BAD_NUMBER],
    [() => v4.getPath('::1', [1.5]), BAD_NUMBER],
    [() => closed.getPath('::1', ['a']), CLOSED],
    [() => v4.getPath('::1', ['a']), ipv6OnV4],
    [() => v4.getPaths('nope', [['a'], [NaN]]), invalidIp],
    [() => closed.getPaths('1.2.3.4', [['a'], [NaN]]), BAD_NUMBER],
    [() => closed.getPaths('1.2.3.4', []), CLOSED],
    [() => v4.getPaths('::1', []), ipv6OnV4],
  ];
  for (const [call, expected] of cases) assert.throws(call, expected, call.toString());
});

test('getPaths answers every path from one lookup, in order, and fails as a whole', () => {
  const reader = richReader();
  assert.deepEqual(
    reader.getPaths('1.2.3.4',
      [['country', 'iso_code'], ['missing'], ['list', -1], [], ['dup', 'k']]),
    ['DE', null, 'c', reader.get('1.2.3.4'), 'first'],
  );
  assert.deepEqual(reader.getPaths('1.2.3.4', []), []);
  assert.deepEqual(reader.getPaths('9.9.9.9', [['country'], ['list', 0]]), [null, null]);
  assert.deepEqual(reader.getPaths('9.9.9.9', []), []);
  // Paths that would fail on a record are not tried without one.
  assert.deepEqual(reader.getPaths('9.9.9.9', [['text', 0]]), [null]);
  assert.throws(() => reader.getPaths('1.2.3.4', [['text'], ['text', 0], ['list', 0]]), BAD_DATA);
});

// Arrays of n zeros: n values, one byte each.
const zeros = (n) => array(new Array(n).fill(uint32(0)));

function limitReader(record) {
  const db = writeDatabase({ ipVersion: 4, networks: [['1.2.3.0/24', record]] });
  return ipdex.openReader(writeTemp(db.buffer));
}

test('the walk and the final decode share one value limit; getPaths starts each afresh', () => {
  // Root map of 3 entries: 7 values; each array 33,000.
  const reader = limitReader(map([['a', zeros(33000)], ['b', zeros(33000)], ['c', 'end']]));
  assert.throws(() => reader.get('1.2.3.4'), BAD_DATA);
  assert.equal(reader.getPath('1.2.3.4', ['a']).length, 33000);
  assert.equal(reader.getPath('1.2.3.4', ['a', -1]), 0);
  // b itself is small enough, but it is decoded after a was skipped and counted.
  assert.throws(() => reader.getPath('1.2.3.4', ['b']), BAD_DATA);
  assert.throws(() => reader.getPath('1.2.3.4', ['b', 0]), BAD_DATA);
  assert.throws(() => reader.getPath('1.2.3.4', ['c']), BAD_DATA);
  const paths = reader.getPaths('1.2.3.4', [['a'], ['a'], ['a', 1]]);
  assert.deepEqual(paths.map((v) => (Array.isArray(v) ? v.length : v)), [33000, 33000, 0]);
});

test('containers nested inside skipped values count against the value limit', () => {
  // pad holds two arrays of 33,000: skipping pad counts both.
  const reader = limitReader(map([['pad', [zeros(33000), zeros(33000)]], ['target', 'x']]));
  assert.throws(() => reader.getPath('1.2.3.4', ['target']), BAD_DATA);
  assert.equal(reader.getPath('1.2.3.4', ['pad', 0, 5]), 0);
  assert.throws(() => reader.getPath('1.2.3.4', ['pad', 1, 5]), BAD_DATA);
  assert.throws(() => reader.getPath('1.2.3.4', ['pad', -1, 5]), BAD_DATA);
  // The same layout below the limit selects normally.
  const small = limitReader(map([['pad', [zeros(30000), zeros(30000)]], ['target', 'x']]));
  assert.equal(small.getPath('1.2.3.4', ['target']), 'x');
  assert.equal(small.getPath('1.2.3.4', ['pad', -1, -1]), 0);
});

test('values beside the path are skipped by their headers, not decoded', () => {
  // A string beyond the per-decode byte budget fails a whole-record decode, but skipping it
  // charges nothing; corrupt data is still caught when it is skipped over.
  const huge = string('s'.repeat(2097153));
  const reader = limitReader(map([
    ['huge', huge], ['after', 'ok'], ['bad', raw(header(12, 0))], ['last', 'unreachable'],
  ]));
  assert.throws(() => reader.get('1.2.3.4'), BAD_DATA);
  assert.equal(reader.getPath('1.2.3.4', ['after']), 'ok');
  assert.throws(() => reader.getPath('1.2.3.4', ['huge']), BAD_DATA);
  assert.throws(() => reader.getPath('1.2.3.4', ['last']), BAD_DATA);
  assert.throws(() => reader.getPath('1.2.3.4', ['missing']), BAD_DATA);
});

test('compiled path ids count up per reader and are never reused', () => {
  const reader = richReader();
  assert.equal(reader.compilePath(['country', 'iso_code']), 0);
  assert.equal(reader.compilePath([]), 1);
  assert.equal(reader.releasePath(0), undefined);
  assert.equal(reader.releasePath(0), undefined);
  assert.equal(reader.releasePath(12345), undefined);
  // Refused paths use no id.
  assert.throws(() => reader.compilePath(['list', 1.5]), BAD_NUMBER);
  assert.throws(() => reader.compilePath(['list', true]), NOT_STRING_OR_NUMBER);
  assert.throws(() => reader.compilePath('list'), NOT_ARRAY);
  assert.equal(reader.compilePath(['list', -1]), 2);

  assert.throws(() => reader.getCompiledPath('1.2.3.4', 0), invalidId(0));
  assert.deepEqual(reader.getCompiledPath('1.2.3.4', 1), reader.get('1.2.3.4'));
  assert.equal(reader.getCompiledPath('1.2.3.4', 2), 'c');
  assert.equal(reader.getCompiledPath('9.9.9.9', 2), null);
  // Ids convert by ToUint32: -1 is 4294967295, 2.7 is 2.
  assert.equal(reader.getCompiledPath('1.2.3.4', 2.7), 'c');
  assert.throws(() => reader.getCompiledPath('1.2.3.4', -1), invalidId(4294967295));
  assert.throws(() => reader.getCompiledPath('1.2.3.4', 7), invalidId(7));

  const other = richReader();
  assert.throws(() => other.getCompiledPath('1.2.3.4', 2), invalidId(2));
  // Stored paths keep long step lists and key bytes intact.
  for (const [path, expected] of LONG_PATHS) {
    const longId = reader.compilePath(path);
    if (expected === BAD_DATA) {
      assert.throws(() => reader.getCompiledPath('1.2.3.4', longId), BAD_DATA);
    } else {
      assert.equal(reader.getCompiledPath('1.2.3.4', longId), expected);
    }
  }
  assert.equal(other.compilePath(['text']), 0);
  assert.equal(other.getCompiledPath('1.2.3.4', 0), 'plain');
  assert.throws(() => reader.getCompiledPath('1.2.3.4', 0), invalidId(0));
});

test('getCompiledPath checks the id, the address, the reader and then the registry', () => {
  const v4 = smallV4Reader();
  const id = v4.compilePath(['a', 0]);
  const cases = [
    [() => v4.getCompiledPath('nope', '0'), { code: 'NumberExpected' }],
    [() => v4.getCompiledPath('1.2.3.4', 1n), { code: 'NumberExpected' }],
    [() => v4.getCompiledPath('nope', 99), { message: 'Invalid IP address: nope' }],
    [() => v4.getCompiledPath('::1', 99), { message: /^Error looking up ::1\. / }],
    [() => v4.getCompiledPath('1.2.3.4', 99), { message: 'Invalid compiled path id: 99' }],
    [() => v4.getCompiledPath('1.2.3.4', id), BAD_DATA],
    [() => v4.releasePath('0'), { code: 'NumberExpected' }],
  ];
  for (const [call, expected] of cases) assert.throws(call, expected, call.toString());
});

test('compiled paths survive reloads and go with close', () => {
  const withCountry = (ipVersion, iso) =>
    writeDatabase({ ipVersion, networks: [['1.2.3.0/24', { country: { iso_code: iso } }]] });
  const first = withCountry(4, 'DE');
  const second = withCountry(6, 'FR');
  const reader = ipdex.openReader(writeTemp(first.buffer));
  const id = reader.compilePath(['country', 'iso_code']);
  reader.reloadFromFile(writeTemp(second.buffer));
  assert.equal(reader.getCompiledPath('1.2.3.4', id), 'FR');
  reader.load(first.buffer);
  assert.equal(reader.getCompiledPath('1.2.3.4', id), 'DE');
  assert.equal(reader.compilePath(['country']), id + 1);

  reader.close();
  assert.throws(() => reader.compilePath(['country']), CLOSED);
  assert.throws(() => reader.getCompiledPath('1.2.3.4', id), CLOSED);
  // compilePath judges its numbers only once the reader is known to be open; conversion errors
  // and addresses come first.
  assert.throws(() => reader.compilePath([1.5]), CLOSED);
  assert.throws(() => reader.compilePath([true]), NOT_STRING_OR_NUMBER);
  assert.throws(() => reader.getCompiledPath('nope', id), { message: 'Invalid IP address: nope' });
  assert.equal(reader.releasePath(id), undefined);
});
