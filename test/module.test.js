'use strict';

// The module surface: what loading registers, the receiver checks every member makes, the
// argument conversions and their error codes, the order in which a call's checks run, and the
// shape of the errors thrown.

const test = require('node:test');
const assert = require('node:assert/strict');

const ipdex = require('../index.js');
const { writeDatabase } = require('./helpers/mmdb-writer.js');
const { writeTemp, tempDir } = require('./helpers/tmp.js');

const { NativeReader, NativeNetworkCursor, openReader, openReaderAsync } = ipdex;

const RECORD = { city: 'Testville' };
const db = writeDatabase({ ipVersion: 4, recordSize: 24, networks: [['1.2.3.0/24', RECORD]] });
const file = writeTemp(db.buffer);

const READER_MEMBERS = [
  'bindGet',
  'cacheStats',
  'clearCache',
  'close',
  'closed',
  'compilePath',
  'get',
  'getCompiledPath',
  'getMany',
  'getManyCompiledPath',
  'getManyPath',
  'getManyPaths',
  'getPath',
  'getPaths',
  'getWithPrefixLength',
  'load',
  'metadata',
  'networkCursor',
  'releasePath',
  'reloadFromFile',
];
// Members added after the original ones, in the order they are defined.
const READER_ADDITIONS = ['getJson', 'getManyJson', 'getManyJsonLines', 'inspect', 'mapPixels', 'shareDatabase'];
const CURSOR_MEMBERS = ['close', 'nextPage'];
const CURSOR_ADDITIONS = ['nextJsonPage', 'nextExportChunk', 'nextTypedExportChunk'];

const UNWRAP = (cls) => ({
  name: 'Error',
  message: `Failed to unwrap exclusive reference of \`${cls}\` type from napi value`,
  code: 'InvalidArg',
});
const NOT_INSTANCE = (cls) => ({
  name: 'Error',
  message: `Value is not an instance of class \`${cls}\``,
  code: 'InvalidArg',
});
const CLOSED = { name: 'Error', message: 'Attempt to read from a closed MaxMind DB.', code: 'InvalidArg' };
const NO_REFERENCE = { name: 'Error', message: 'Failed to create reference from Buffer', code: 'InvalidArg' };
const NOT_BUFFER = { name: 'Error', message: 'Failed to get Buffer pointer and length', code: 'InvalidArg' };

// The thrown value, for assertions beyond what assert.throws can express.
function thrown(fn) {
  try {
    fn();
  } catch (error) {
    return error;
  }
  assert.fail('expected the call to throw');
}

test('loading registers four functions, two reader classes and the writer class', () => {
  // The package adds JavaScript helpers beside them; the compiled module registers exactly these.
  // The main entry leaves NativeWriter out (ipdex/writer drives it) and openSharedReader (the
  // service's map thread uses it).
  const native = require('node-gyp-build')(require('node:path').join(__dirname, '..'));
  assert.deepEqual(Object.keys(native).sort(), [
    'NativeNetworkCursor',
    'NativeReader',
    'NativeWriter',
    'nativeVersion',
    'openReader',
    'openReaderAsync',
    'openSharedReader',
  ]);
  for (const name of Object.keys(native)) assert.equal(typeof native[name], 'function', name);
  assert.equal(NativeReader.name, 'NativeReader');
  assert.equal(NativeNetworkCursor.name, 'NativeNetworkCursor');
});

test('the entries are the exports of lib/reader/ and lib/writer/, which the command line uses too', () => {
  // One loaded module behind both: a reader the command line opens is an instance of the class
  // users get, and the writer's records read back through the reader's entry.
  assert.equal(ipdex, require('../lib/reader/index.js'));
  assert.deepEqual(Object.keys(ipdex), [
    'openReader',
    'nativeVersion',
    'openReaderAsync',
    'NativeReader',
    'NativeNetworkCursor',
    'networks',
    'watchReader',
    'map',
  ]);
  const writer = require('../writer.js');
  assert.equal(writer, require('../lib/writer/index.js'));
  assert.deepEqual(Object.keys(writer), ['createWriter', 'uint16', 'uint32', 'int32', 'uint64', 'uint128', 'double', 'float', 'map']);
  const built = writer.createWriter({ databaseType: 'T', buildEpoch: 0 });
  built.insert('1.2.3.0/24', RECORD);
  assert.deepEqual(new NativeReader(built.toBuffer()).get('1.2.3.4'), RECORD);
  const { openDatabase } = require('../lib/cli/common.js');
  const opened = openDatabase(file);
  assert.ok(opened instanceof NativeReader);
  opened.close();
});

test('nativeVersion returns 0.5.0 and ignores its arguments', () => {
  assert.equal(ipdex.nativeVersion(), '0.5.0');
  assert.equal(ipdex.nativeVersion('x', 1, {}, null), '0.5.0');
});

test('the reader prototype holds 20 enumerable members in order, closed a getter only, then the additions', () => {
  const proto = NativeReader.prototype;
  const own = Object.getOwnPropertyNames(proto).filter((name) => name !== 'constructor');
  assert.deepEqual(own, [...READER_MEMBERS, ...READER_ADDITIONS]);
  assert.deepEqual(Object.keys(proto), [...READER_MEMBERS, ...READER_ADDITIONS]);
  for (const name of [...READER_MEMBERS, ...READER_ADDITIONS]) {
    const descriptor = Object.getOwnPropertyDescriptor(proto, name);
    assert.equal(descriptor.enumerable, true, name);
    assert.equal(descriptor.configurable, true, name);
    if (name === 'closed') {
      assert.equal(typeof descriptor.get, 'function');
      assert.equal(descriptor.set, undefined);
      assert.equal('value' in descriptor, false);
    } else {
      assert.equal(typeof descriptor.value, 'function', name);
      assert.equal(descriptor.writable, true, name);
    }
  }
  // Nothing is static.
  for (const name of [...READER_MEMBERS, ...READER_ADDITIONS]) {
    assert.equal(Object.hasOwn(NativeReader, name), false, name);
  }
});

test('the cursor prototype holds close and nextPage, then the additions', () => {
  const proto = NativeNetworkCursor.prototype;
  assert.deepEqual(Object.keys(proto), [...CURSOR_MEMBERS, ...CURSOR_ADDITIONS]);
  for (const name of [...CURSOR_MEMBERS, ...CURSOR_ADDITIONS]) {
    const descriptor = Object.getOwnPropertyDescriptor(proto, name);
    assert.equal(typeof descriptor.value, 'function');
    assert.equal(descriptor.writable && descriptor.enumerable && descriptor.configurable, true);
  }
});

test('NativeNetworkCursor cannot be constructed from JavaScript', () => {
  const error = thrown(() => new NativeNetworkCursor());
  assert.equal(Object.getPrototypeOf(error), Error.prototype);
  assert.equal(error.message, 'Class contains no `constructor`, can not new it!');
  assert.equal(Object.hasOwn(error, 'code'), false);
  assert.equal(error.code, undefined);
});

test('instances made by the module and by new are NativeReader objects', () => {
  const opened = openReader(file);
  const constructed = new NativeReader(db.buffer);
  for (const reader of [opened, constructed]) {
    assert.equal(Object.getPrototypeOf(reader), NativeReader.prototype);
    assert.deepEqual(reader.get('1.2.3.4'), RECORD);
  }
  const cursor = opened.networkCursor();
  assert.equal(Object.getPrototypeOf(cursor), NativeNetworkCursor.prototype);
});

test('members refuse receivers that are not their own wrapped instances', () => {
  const reader = openReader(file);
  const cursor = reader.networkCursor();
  const { get, metadata, close } = NativeReader.prototype;
  const closedGetter = Object.getOwnPropertyDescriptor(NativeReader.prototype, 'closed').get;
  const { nextPage } = NativeNetworkCursor.prototype;
  const cases = [
    ['get on a cursor', () => get.call(cursor, '1.2.3.4'), NOT_INSTANCE('NativeReader')],
    ['closed on a cursor', () => closedGetter.call(cursor), NOT_INSTANCE('NativeReader')],
    ['nextPage on a reader', () => nextPage.call(reader, 1), NOT_INSTANCE('NativeNetworkCursor')],
    [
      'cursor close on a reader',
      () => NativeNetworkCursor.prototype.close.call(reader),
      NOT_INSTANCE('NativeNetworkCursor'),
    ],
    ['get on a plain object', () => get.call({}, '1.2.3.4'), UNWRAP('NativeReader')],
    ['get on a number', () => get.call(5, '1.2.3.4'), UNWRAP('NativeReader')],
    [
      'metadata on an object made from the prototype',
      () => metadata.call(Object.create(NativeReader.prototype)),
      UNWRAP('NativeReader'),
    ],
    ['closed on a plain object', () => closedGetter.call({}), UNWRAP('NativeReader')],
    ['nextPage on a plain object', () => nextPage.call({}, 1), UNWRAP('NativeNetworkCursor')],
  ];
  for (const [label, call, expected] of cases) assert.throws(call, expected, label);
  // The refused calls touched nothing.
  assert.throws(() => close.call(cursor), NOT_INSTANCE('NativeReader'));
  assert.equal(reader.closed, false);
  assert.deepEqual(reader.get('1.2.3.4'), RECORD);
  assert.equal(cursor.nextPage(10).length, 1);
});

// A member remembers the receiver it last accepted; objects that only resemble it, or sit in
// front of it, must still be refused, and alternating receivers each keep their own state.
test('receivers are checked anew when they are not the very object last accepted', () => {
  const first = openReader(file);
  const second = new NativeReader(
    writeDatabase({ ipVersion: 4, recordSize: 24, networks: [['1.2.3.0/24', { city: 'Second' }]] }).buffer,
  );
  const { get } = NativeReader.prototype;
  for (let round = 0; round < 3; round++) {
    assert.deepEqual(first.get('1.2.3.4'), RECORD);
    assert.throws(() => get.call(Object.create(first), '1.2.3.4'), UNWRAP('NativeReader'));
    assert.deepEqual(first.get('1.2.3.4'), RECORD);
    assert.throws(() => get.call(new Proxy(first, {}), '1.2.3.4'), UNWRAP('NativeReader'));
    assert.deepEqual(second.get('1.2.3.4'), { city: 'Second' });
    assert.throws(() => NativeNetworkCursor.prototype.nextPage.call(second, 1), NOT_INSTANCE('NativeNetworkCursor'));
  }
  second.close();
  assert.throws(() => second.get('1.2.3.4'), CLOSED);
  assert.deepEqual(first.get('1.2.3.4'), RECORD);
});

test('a cursor is borrowed exclusively for the length of a call', () => {
  const reader = openReader(writeTemp(writeDatabase({
    ipVersion: 4,
    recordSize: 24,
    networks: [['1.2.3.0/24', RECORD], ['5.0.0.0/8', { city: 'Other' }]],
  }).buffer));
  const cursor = reader.networkCursor();
  const other = reader.networkCursor();
  // A first page builds the record's shape, so the probe below runs when the next page's
  // entries are stored and not while its record is being built.
  assert.deepEqual(cursor.nextPage(1), [['1.2.3.0/24', RECORD]]);
  const BORROWED = [
    'The same native value cannot be borrowed mutably while another borrow is active',
    'InvalidArg',
  ];
  const attempt = (call) => {
    try {
      return ['ok', call()];
    } catch (error) {
      return [error.message, error.code];
    }
  };
  let seen;
  Object.defineProperty(Array.prototype, '0', {
    configurable: true,
    set(value) {
      Object.defineProperty(this, '0', { value, writable: true, enumerable: true, configurable: true });
      if (seen) return;
      seen = {};
      seen.nextPage = attempt(() => cursor.nextPage(1));
      seen.close = attempt(() => cursor.close());
      // The page size is judged in the body, after the borrow; its conversion comes before.
      seen.zeroPage = attempt(() => cursor.nextPage(0));
      seen.stringPage = attempt(() => cursor.nextPage('1')).at(-1);
      seen.otherCursor = attempt(() => other.nextPage(1));
      seen.reader = attempt(() => reader.get('1.2.3.4'));
    },
  });
  let page;
  try {
    page = cursor.nextPage(5);
  } finally {
    delete Array.prototype[0];
  }
  assert.deepEqual(seen, {
    nextPage: BORROWED,
    close: BORROWED,
    zeroPage: BORROWED,
    stringPage: 'NumberExpected',
    otherCursor: ['ok', [['1.2.3.0/24', RECORD]]],
    reader: ['ok', RECORD],
  });
  // The refused close did not end the walk.
  assert.deepEqual(page, [['5.0.0.0/8', { city: 'Other' }]]);
  assert.deepEqual(cursor.nextPage(5), []);
});

test('openReader converts its arguments with fixed codes', () => {
  const cases = [
    ['path missing', [], 'StringExpected'],
    ['path a number', [1], 'StringExpected'],
    ['path a String object', [new String(file)], 'StringExpected'],
    ['path a Buffer', [Buffer.from(file)], 'StringExpected'],
    ['mode a number', [file, 1], 'StringExpected'],
    ['mode a boolean', [file, true], 'StringExpected'],
    ['cache size a numeric string', [file, undefined, '100'], 'NumberExpected'],
    ['cache size a BigInt', [file, 'mmap', 100n], 'NumberExpected'],
    ['cache size a boolean', [file, null, true], 'NumberExpected'],
  ];
  for (const [label, args, code] of cases) {
    const error = thrown(() => openReader(...args));
    assert.equal(Object.getPrototypeOf(error), Error.prototype, label);
    assert.equal(error.code, code, label);
    assert.equal(typeof error.message, 'string', label);
    assert.notEqual(error.message, '', label);
  }
});

test('cache sizes follow ToUint32; null, undefined and 0 mean no cache', () => {
  const cases = [
    [2.9, 2],
    [-1, 4294967295],
    [2 ** 32 + 5, 5],
    [-0.5, 0],
    [NaN, 0],
    [Infinity, 0],
    [0, 0],
    [null, 0],
    [undefined, 0],
    [100, 100],
  ];
  for (const [given, capacity] of cases) {
    for (const reader of [openReader(file, null, given), new NativeReader(db.buffer, given)]) {
      const stats = reader.cacheStats();
      assert.equal(stats.enabled, capacity !== 0, `enabled for ${given}`);
      assert.equal(stats.capacity, capacity, `capacity for ${given}`);
    }
  }
});

test('conversions never coerce: valueOf and toString are not called', () => {
  let calls = 0;
  const sneaky = {
    valueOf() {
      calls++;
      return 10;
    },
    toString() {
      calls++;
      return file;
    },
  };
  assert.equal(thrown(() => openReader(sneaky)).code, 'StringExpected');
  assert.equal(thrown(() => openReader(file, sneaky)).code, 'StringExpected');
  assert.equal(thrown(() => openReader(file, 'mmap', sneaky)).code, 'NumberExpected');
  assert.equal(thrown(() => new NativeReader(db.buffer, sneaky)).code, 'NumberExpected');
  // Nor is any trap of a proxy run: its exception would have been what the caller saw.
  const traps = {};
  for (const trap of ['get', 'has', 'ownKeys', 'getOwnPropertyDescriptor', 'getPrototypeOf', 'apply']) {
    traps[trap] = () => {
      calls++;
      throw new Error(`trap ${trap}`);
    };
  }
  const proxy = new Proxy(function target() {}, traps);
  assert.equal(thrown(() => openReader(proxy)).code, 'StringExpected');
  assert.equal(thrown(() => openReader(file, proxy)).code, 'StringExpected');
  assert.equal(thrown(() => openReader(file, 'mmap', proxy)).code, 'NumberExpected');
  assert.throws(() => new NativeReader(proxy), NOT_BUFFER);
  assert.throws(() => NativeReader.prototype.metadata.call(proxy), UNWRAP('NativeReader'));
  assert.equal(calls, 0);
});

test('Buffer arguments: values without a reference and values that are not Buffers', () => {
  const reader = openReader(file);
  const cases = [
    [undefined, NO_REFERENCE],
    [null, NO_REFERENCE],
    ['bytes', NO_REFERENCE],
    [42, NO_REFERENCE],
    [{}, NOT_BUFFER],
    [[1, 2, 3], NOT_BUFFER],
    [new ArrayBuffer(8), NOT_BUFFER],
    [() => db.buffer, NOT_BUFFER],
  ];
  for (const [value, expected] of cases) {
    const label = Object.prototype.toString.call(value);
    assert.throws(() => new NativeReader(value), expected, `constructor ${label}`);
    assert.throws(() => reader.load(value), expected, `load ${label}`);
  }
  assert.throws(() => new NativeReader(), NO_REFERENCE);
  assert.throws(() => reader.load(), NO_REFERENCE);
  // The constructor converts the Buffer before the cache size.
  assert.throws(() => new NativeReader('bytes', '100'), NO_REFERENCE);
  assert.equal(thrown(() => new NativeReader(db.buffer, '100')).code, 'NumberExpected');
  assert.deepEqual(reader.get('1.2.3.4'), RECORD);
});

test('a Buffer view over part of a larger allocation is read from its own offset', () => {
  const padded = Buffer.alloc(db.buffer.length + 64, 0xee);
  db.buffer.copy(padded, 32);
  const view = padded.subarray(32, 32 + db.buffer.length);
  assert.deepEqual(new NativeReader(view).get('1.2.3.4'), RECORD);
  const reader = openReader(file);
  reader.load(view);
  assert.deepEqual(reader.get('1.2.3.4'), RECORD);
});

test('arguments are converted in order and before the receiver is checked', () => {
  const { reloadFromFile, load, networkCursor } = NativeReader.prototype;
  // The first refused argument decides, even when later ones are wrong too.
  assert.equal(thrown(() => openReader(1, 1, '100')).message, thrown(() => openReader(1)).message);
  assert.equal(thrown(() => openReader(file, 1, '100')).code, 'StringExpected');
  assert.equal(thrown(() => openReaderAsync(1, 'mmap', '100')).code, 'StringExpected');
  // Bad arguments win over a bad receiver.
  assert.equal(thrown(() => reloadFromFile.call({}, 5)).code, 'StringExpected');
  assert.equal(thrown(() => reloadFromFile.call({}, file, 7)).code, 'StringExpected');
  assert.throws(() => load.call({}, 'bytes'), NO_REFERENCE);
  assert.equal(thrown(() => networkCursor.call({}, undefined, 1)).code, 'BooleanExpected');
  // With good arguments the receiver check follows.
  assert.throws(() => reloadFromFile.call({}, file), UNWRAP('NativeReader'));
  // Bad arguments win over the closed state; good ones meet it.
  const reader = openReader(file);
  reader.close();
  assert.equal(thrown(() => reader.reloadFromFile(5)).code, 'StringExpected');
  assert.equal(thrown(() => reader.reloadFromFile(file, false)).code, 'StringExpected');
  assert.throws(() => reader.load(42), NO_REFERENCE);
  assert.equal(thrown(() => reader.networkCursor('1.0.0.0/8', 'yes')).code, 'BooleanExpected');
  assert.throws(() => reader.reloadFromFile(file), CLOSED);
  assert.throws(() => reader.networkCursor('1.0.0.0/8', true), CLOSED);
});

test('missing trailing arguments read as undefined, extra ones are ignored', () => {
  const reader = openReader(file, undefined, undefined, 'ignored', 99);
  assert.equal(reader.cacheStats().enabled, false);
  assert.deepEqual(reader.get('1.2.3.4', 'extra', {}), RECORD);
  reader.reloadFromFile(file, null, 'extra');
  assert.equal(reader.closed, false);
  assert.equal(reader.close('extra'), undefined);
  assert.equal(reader.closed, true);
});

test('a JavaScript exception raised while arguments are read reaches the caller unchanged', () => {
  const reader = openReader(file);
  const original = new RangeError('from a getter');
  const throwing = (value) => {
    const addresses = ['1.2.3.4'];
    Object.defineProperty(addresses, 1, {
      get() {
        throw value;
      },
    });
    return addresses;
  };
  assert.equal(thrown(() => reader.getMany(throwing(original))), original);
  // A thrown primitive is not wrapped into an Error either.
  assert.equal(thrown(() => reader.getMany(throwing(42))), 42);
  const marker = Symbol('thrown');
  assert.equal(thrown(() => reader.getMany(throwing(marker))), marker);
  // The reader is free again afterwards.
  assert.deepEqual(reader.getMany(['1.2.3.4']), [RECORD]);
});

test('errors are plain Error objects carrying a code', () => {
  const reader = openReader(file);
  reader.close();
  const errors = [
    thrown(() => openReader(1)),
    thrown(() => openReader(file, 'MMAP')),
    thrown(() => openReader(`${tempDir()}/absent.mmdb`)),
    thrown(() => new NativeReader(Buffer.from('not a database'))),
    thrown(() => new NativeReader({})),
    thrown(() => reader.get('1.2.3.4')),
    thrown(() => NativeReader.prototype.get.call({}, '1.2.3.4')),
  ];
  for (const error of errors) {
    assert.equal(Object.getPrototypeOf(error), Error.prototype, error.message);
    assert.equal(error.name, 'Error');
    assert.equal(typeof error.code, 'string');
    assert.match(error.code, /^[A-Z][A-Za-z]+$/);
  }
  assert.deepEqual(errors.map((error) => error.code), [
    'StringExpected',
    'InvalidArg',
    'GenericFailure',
    'GenericFailure',
    'InvalidArg',
    'InvalidArg',
    'InvalidArg',
  ]);
});
