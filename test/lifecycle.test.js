'use strict';

// The reader's life: open and closed states, what works after close, replacing the database
// with load and reloadFromFile (and failing to), the private copy of constructor and load
// Buffers, and the in-use guard met by JavaScript that runs during a call on the same reader.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');

const { NativeReader, openReader } = require('../index.js');
const { writeDatabase } = require('./helpers/mmdb-writer.js');
const { writeTemp, tempDir } = require('./helpers/tmp.js');

const CLOSED = { name: 'Error', message: 'Attempt to read from a closed MaxMind DB.', code: 'InvalidArg' };
const IN_USE = { name: 'Error', message: 'MaxMind DB reader is already in use.', code: 'GenericFailure' };

// Two databases that answer the same address differently; B is IPv6 with a second network.
const A = writeDatabase({
  ipVersion: 4,
  recordSize: 24,
  networks: [['1.2.3.0/24', { db: 'A' }]],
  metadata: { database_type: 'A-Type' },
});
const B = writeDatabase({
  ipVersion: 6,
  recordSize: 32,
  networks: [
    ['1.2.3.0/24', { db: 'B' }],
    ['2001:db8::/32', { db: 'B6' }],
  ],
  metadata: { database_type: 'B-Type' },
});
const fileA = writeTemp(A.buffer, 'a.mmdb');
const fileB = writeTemp(B.buffer, 'b.mmdb');
const missing = path.join(tempDir(), 'missing.mmdb');

function mappingsOf(file) {
  return fs
    .readFileSync('/proc/self/maps', 'utf8')
    .split('\n')
    .filter((line) => line.endsWith(` ${file}`)).length;
}

test('closed is false when open and true after close; close can be repeated', () => {
  for (const reader of [openReader(fileA), openReader(fileA, 'memory', 10), new NativeReader(A.buffer)]) {
    assert.equal(reader.closed, false);
    assert.equal(reader.close(), undefined);
    assert.equal(reader.closed, true);
    assert.equal(reader.close(), undefined);
    assert.equal(reader.closed, true);
  }
});

test('after close, members that need the database fail and the others still work', () => {
  const reader = openReader(fileA, 'mmap', 10);
  reader.get('1.2.3.4');
  const id = reader.compilePath(['db']);
  const boundBefore = reader.bindGet();
  reader.close();
  const refused = [
    ['get', () => reader.get('1.2.3.4')],
    ['getWithPrefixLength', () => reader.getWithPrefixLength('1.2.3.4')],
    ['getMany', () => reader.getMany(['1.2.3.4'])],
    ['load', () => reader.load(A.buffer)],
    ['reloadFromFile', () => reader.reloadFromFile(fileA)],
    ['reloadFromFile of a missing file', () => reader.reloadFromFile(missing)],
    ['reloadFromFile with an unsupported mode', () => reader.reloadFromFile(fileA, 'MMAP')],
    ['metadata', () => reader.metadata()],
    ['compilePath', () => reader.compilePath(['db'])],
    ['getCompiledPath', () => reader.getCompiledPath('1.2.3.4', id)],
    ['networkCursor', () => reader.networkCursor()],
    ['a function bound before close', () => boundBefore('1.2.3.4')],
  ];
  for (const [label, call] of refused) assert.throws(call, CLOSED, label);

  const stats = reader.cacheStats();
  assert.equal(stats.enabled, true);
  assert.equal(stats.size, 0);
  assert.equal(reader.clearCache(), undefined);
  assert.equal(reader.releasePath(id), undefined);
  const bound = reader.bindGet();
  assert.equal(typeof bound, 'function');
  assert.throws(() => bound('1.2.3.4'), CLOSED);
  assert.equal(reader.closed, true);
});

test('close releases the map; a cursor keeps its database until it is closed', () => {
  const file = writeTemp(A.buffer);
  const reader = openReader(file);
  assert.equal(mappingsOf(file), 1);
  const cursor = reader.networkCursor();
  reader.close();
  assert.equal(mappingsOf(file), 1);
  assert.deepEqual(cursor.nextPage(10), [['1.2.3.0/24', { db: 'A' }]]);
  cursor.close();
  assert.equal(mappingsOf(file), 0);

  const plain = openReader(file);
  plain.close();
  assert.equal(mappingsOf(file), 0);
});

test('reloadFromFile and load replace the database', () => {
  const reader = openReader(fileA);
  assert.deepEqual(reader.get('1.2.3.4'), { db: 'A' });

  assert.equal(reader.reloadFromFile(fileB), undefined);
  assert.deepEqual(reader.get('1.2.3.4'), { db: 'B' });
  // The IPv6 lookups that the IPv4 database refused now work.
  assert.deepEqual(reader.get('2001:db8::1'), { db: 'B6' });
  assert.equal(reader.metadata().databaseType, 'B-Type');

  assert.equal(reader.load(A.buffer), undefined);
  assert.deepEqual(reader.get('1.2.3.4'), { db: 'A' });
  assert.throws(() => reader.get('2001:db8::1'), { code: 'InvalidArg' });
  assert.equal(reader.metadata().ipVersion, 4);

  const modes = [undefined, 'mmap', 'auto', 'memory', 'buffer'];
  modes.forEach((mode, i) => {
    const [file, expected] = i % 2 === 0 ? [fileB, 'B'] : [fileA, 'A'];
    reader.reloadFromFile(file, mode);
    assert.deepEqual(reader.get('1.2.3.4'), { db: expected }, `mode ${mode}`);
  });
  assert.equal(reader.closed, false);
});

test('a replacement releases the old map unless a cursor holds it', () => {
  const first = writeTemp(A.buffer);
  const reader = openReader(first);
  reader.reloadFromFile(fileB, 'memory');
  assert.equal(mappingsOf(first), 0);

  reader.reloadFromFile(first);
  const cursor = reader.networkCursor();
  reader.load(B.buffer);
  assert.equal(mappingsOf(first), 1);
  // The cursor pages through the database that was current when it was made.
  assert.deepEqual(cursor.nextPage(10), [['1.2.3.0/24', { db: 'A' }]]);
  assert.deepEqual(reader.get('1.2.3.4'), { db: 'B' });
  cursor.close();
  assert.equal(mappingsOf(first), 0);
});

test('a failed replacement leaves the old database answering and its cache as it was', () => {
  const reader = openReader(fileA, 'mmap', 10);
  const record = reader.get('1.2.3.4');
  const statsBefore = reader.cacheStats();
  const gzipFile = writeTemp(zlib.gzipSync(B.buffer));
  const textFile = writeTemp(Buffer.from('nope'));
  const GENERIC = { code: 'GenericFailure' };
  const MISSING = { message: 'No such file or directory (os error 2)', code: 'GenericFailure' };
  const failures = [
    ['reload of a missing file', () => reader.reloadFromFile(missing), MISSING],
    ['reload with an unsupported mode', () => reader.reloadFromFile(fileB, 'MMAP'), { code: 'InvalidArg' }],
    ['reload of a gzip file', () => reader.reloadFromFile(gzipFile, 'memory'), GENERIC],
    ['reload of a file that is not a database', () => reader.reloadFromFile(textFile), GENERIC],
    ['reload of a directory', () => reader.reloadFromFile(tempDir(), 'memory'), GENERIC],
    ['load of bytes that are not a database', () => reader.load(B.buffer.subarray(0, 100)), GENERIC],
    ['load of gzip bytes', () => reader.load(zlib.gzipSync(B.buffer)), GENERIC],
    ['load of a non-Buffer', () => reader.load('bytes'), { code: 'InvalidArg' }],
  ];
  for (const [label, call, expected] of failures) {
    assert.throws(call, expected, label);
    assert.equal(reader.closed, false, label);
    // The very object the cache held: nothing was emptied.
    assert.equal(reader.get('1.2.3.4'), record, label);
  }
  const statsAfter = reader.cacheStats();
  assert.equal(statsAfter.size, statsBefore.size);
  assert.equal(statsAfter.hits, statsBefore.hits + failures.length);
  assert.equal(reader.metadata().databaseType, 'A-Type');
});

test('a successful load empties the record cache but keeps its counters', () => {
  const reader = new NativeReader(A.buffer, 10);
  const first = reader.get('1.2.3.4');
  assert.equal(reader.get('1.2.3.4'), first);
  const before = reader.cacheStats();
  assert.equal(before.size, 1);
  assert.equal(before.hits, 1);
  assert.equal(before.misses, 1);

  reader.load(A.buffer);
  const after = reader.cacheStats();
  assert.equal(after.size, 0);
  assert.equal(after.capacity, 10);
  assert.equal(after.hits, 1);
  assert.equal(after.misses, 1);
  const fresh = reader.get('1.2.3.4');
  assert.deepEqual(fresh, first);
  assert.notEqual(fresh, first);
});

test('compiled paths keep their ids across replacements and die with close', () => {
  const reader = openReader(fileA);
  const id = reader.compilePath(['db']);
  assert.equal(reader.getCompiledPath('1.2.3.4', id), 'A');
  reader.reloadFromFile(fileB);
  assert.equal(reader.getCompiledPath('1.2.3.4', id), 'B');
  reader.load(A.buffer);
  assert.equal(reader.getCompiledPath('1.2.3.4', id), 'A');
  reader.close();
  assert.throws(() => reader.getCompiledPath('1.2.3.4', id), CLOSED);
});

test('the constructor and load copy the Buffer', () => {
  const bytes = Buffer.from(A.buffer);
  const reader = new NativeReader(bytes);
  bytes.fill(0);
  assert.deepEqual(reader.get('1.2.3.4'), { db: 'A' });
  assert.equal(reader.metadata().databaseType, 'A-Type');

  const other = Buffer.from(B.buffer);
  reader.load(other);
  other.fill(0xff);
  assert.deepEqual(reader.get('2001:db8::1'), { db: 'B6' });
  assert.deepEqual(reader.get('1.2.3.4'), { db: 'B' });
});

// Runs `probe` once, the first time the host stores element 0 of any array: that happens
// inside native calls that fill arrays (getWithPrefixLength's result, metadata's languages).
// Callers look the address up once beforehand, so that the store that runs the probe is the
// result's and not one made while the record itself is being built.
function onFirstArrayStore(probe, during) {
  let fired = false;
  Object.defineProperty(Array.prototype, '0', {
    configurable: true,
    set(value) {
      Object.defineProperty(this, '0', { value, writable: true, enumerable: true, configurable: true });
      if (fired) return;
      fired = true;
      probe();
    },
  });
  try {
    return during();
  } finally {
    delete Array.prototype[0];
    assert.equal(fired, true, 'the probe ran');
  }
}

function attempt(call) {
  try {
    const value = call();
    return ['ok', typeof value];
  } catch (error) {
    return [error.message, error.code];
  }
}

test('during a lookup the reader is held exclusively', () => {
  const reader = openReader(fileA, 'mmap', 10);
  reader.get('1.2.3.4');
  reader.clearCache();
  let seen;
  const result = onFirstArrayStore(
    () => {
      seen = {
        get: attempt(() => reader.get('1.2.3.4')),
        getMany: attempt(() => reader.getMany(['1.2.3.4'])),
        metadata: attempt(() => reader.metadata()),
        closed: attempt(() => reader.closed),
        cacheStats: attempt(() => reader.cacheStats()),
        clearCache: attempt(() => reader.clearCache()),
        close: attempt(() => reader.close()),
        load: attempt(() => reader.load(B.buffer)),
        reloadFromFile: attempt(() => reader.reloadFromFile(fileB)),
        // Argument errors come before the guard.
        loadBadArgument: attempt(() => reader.load(7)),
        reloadBadArgument: attempt(() => reader.reloadFromFile(7)),
        // bindGet takes no guard.
        bindGet: attempt(() => reader.bindGet()),
      };
    },
    () => reader.getWithPrefixLength('1.2.3.4'),
  );
  const inUse = [IN_USE.message, IN_USE.code];
  assert.equal(seen.reloadBadArgument[1], 'StringExpected');
  delete seen.reloadBadArgument;
  assert.deepEqual(seen, {
    get: inUse,
    getMany: inUse,
    metadata: inUse,
    closed: inUse,
    cacheStats: inUse,
    clearCache: inUse,
    close: inUse,
    load: inUse,
    reloadFromFile: inUse,
    loadBadArgument: ['Failed to create reference from Buffer', 'InvalidArg'],
    bindGet: ['ok', 'function'],
  });
  // The lookup finished normally and nothing the refused calls wanted happened.
  assert.deepEqual(result, [{ db: 'A' }, 24]);
  assert.equal(reader.closed, false);
  assert.equal(reader.metadata().databaseType, 'A-Type');
  assert.deepEqual(reader.get('1.2.3.4'), { db: 'A' });
});

test('a bound function meets the same exclusive hold', () => {
  const reader = openReader(fileA);
  const bound = reader.bindGet();
  bound('1.2.3.4');
  let seen;
  onFirstArrayStore(
    () => {
      seen = attempt(() => bound('1.2.3.4'));
    },
    () => reader.getWithPrefixLength('1.2.3.4'),
  );
  assert.deepEqual(seen, [IN_USE.message, IN_USE.code]);
  assert.deepEqual(bound('1.2.3.4'), { db: 'A' });
});

test('during metadata the reader is held shared', () => {
  const reader = openReader(fileA, 'memory', 10);
  let seen;
  const metadata = onFirstArrayStore(
    () => {
      seen = {
        metadata: attempt(() => reader.metadata()),
        closed: attempt(() => reader.closed),
        cacheStats: attempt(() => reader.cacheStats()),
        get: attempt(() => reader.get('1.2.3.4')),
        clearCache: attempt(() => reader.clearCache()),
        close: attempt(() => reader.close()),
        load: attempt(() => reader.load(B.buffer)),
        reloadFromFile: attempt(() => reader.reloadFromFile(fileB)),
      };
    },
    () => reader.metadata(),
  );
  const inUse = [IN_USE.message, IN_USE.code];
  assert.deepEqual(seen, {
    metadata: ['ok', 'object'],
    closed: ['ok', 'boolean'],
    cacheStats: ['ok', 'object'],
    get: inUse,
    clearCache: inUse,
    close: inUse,
    load: inUse,
    reloadFromFile: inUse,
  });
  assert.equal(metadata.databaseType, 'A-Type');
  assert.deepEqual(metadata.languages, ['en']);
  assert.equal(reader.closed, false);
  assert.deepEqual(reader.get('1.2.3.4'), { db: 'A' });
});

test('the guard is per reader: another reader can be used and closed meanwhile', () => {
  const reader = openReader(fileA);
  const other = openReader(fileA);
  reader.get('1.2.3.4');
  let seen;
  onFirstArrayStore(
    () => {
      seen = [attempt(() => other.get('1.2.3.4')), attempt(() => other.close())];
    },
    () => reader.getWithPrefixLength('1.2.3.4'),
  );
  assert.deepEqual(seen, [
    ['ok', 'object'],
    ['ok', 'undefined'],
  ]);
  assert.equal(other.closed, true);
  assert.equal(reader.closed, false);
});
