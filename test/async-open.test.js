'use strict';

// openReaderAsync: the promise resolves with a working reader in every mode, argument errors
// are thrown at once, every open failure becomes a rejection with the error openReader throws,
// and concurrent opens are independent.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const zlib = require('node:zlib');

const { NativeReader, openReader, openReaderAsync } = require('../index.js');
const { writeDatabase } = require('./helpers/mmdb-writer.js');
const { writeTemp, tempDir } = require('./helpers/tmp.js');

const RECORD = { asn: 64500, org: 'Example' };
const db = writeDatabase({ ipVersion: 6, recordSize: 28, networks: [['192.0.2.0/24', RECORD]] });
const file = writeTemp(db.buffer);

// The error openReader throws for the same arguments, to compare a rejection with.
function syncError(...args) {
  try {
    openReader(...args);
  } catch (error) {
    return error;
  }
  assert.fail('openReader was expected to fail');
}

test('resolves with an open reader in every mode', async () => {
  for (const mode of ['mmap', 'auto', 'memory', 'buffer']) {
    const promise = openReaderAsync(file, mode);
    assert.ok(promise instanceof Promise);
    const reader = await promise;
    assert.ok(reader instanceof NativeReader, mode);
    assert.equal(reader.closed, false);
    assert.deepEqual(reader.get('192.0.2.1'), RECORD, mode);
    assert.deepEqual(reader.metadata(), openReader(file, mode).metadata());
    reader.close();
    assert.equal(reader.closed, true);
  }
});

test('the cache size is passed on', async () => {
  const cached = await openReaderAsync(file, 'memory', 100);
  const stats = cached.cacheStats();
  assert.equal(typeof stats, 'object');
  assert.equal(stats.enabled, true);
  assert.equal(stats.capacity, 100);
  const record = cached.get('192.0.2.1');
  assert.equal(cached.get('192.0.2.1'), record);

  for (const absent of [undefined, null, 0]) {
    const reader = await openReaderAsync(file, 'mmap', absent);
    assert.equal(reader.cacheStats().enabled, false, `cache size ${absent}`);
  }
  assert.equal((await openReaderAsync(file, 'mmap', 7.9)).cacheStats().capacity, 7);
});

test('argument errors are thrown synchronously, before any promise exists', () => {
  const cases = [
    ['no arguments', [], 'StringExpected'],
    ['no mode', [file], 'StringExpected'],
    ['mode undefined', [file, undefined], 'StringExpected'],
    ['mode null', [file, null], 'StringExpected'],
    ['mode a number', [file, 1], 'StringExpected'],
    ['path a number', [1, 'mmap'], 'StringExpected'],
    ['cache size a string', [file, 'mmap', '100'], 'NumberExpected'],
    ['cache size a BigInt', [file, 'mmap', 1n], 'NumberExpected'],
  ];
  for (const [label, args, code] of cases) {
    assert.throws(
      () => openReaderAsync(...args),
      (error) => Object.getPrototypeOf(error) === Error.prototype && error.code === code,
      label,
    );
  }
});

test('open failures reject with the error openReader throws', async () => {
  const missing = path.join(tempDir(), 'missing.mmdb');
  const gzip = writeTemp(zlib.gzipSync(db.buffer));
  const notDatabase = writeTemp(Buffer.from('not a database'));
  const cases = [
    ['an unsupported mode', file, 'MMAP', 'InvalidArg'],
    ['the empty mode', file, '', 'InvalidArg'],
    ['a missing file', missing, 'mmap', 'GenericFailure'],
    ['a missing file read into memory', missing, 'memory', 'GenericFailure'],
    ['a gzip file', gzip, 'mmap', 'GenericFailure'],
    ['a gzip file read into memory', gzip, 'buffer', 'GenericFailure'],
    ['a file that is not a database', notDatabase, 'auto', 'GenericFailure'],
    ['a directory', tempDir(), 'memory', 'GenericFailure'],
    ['a path with a NUL byte', `${file}\0`, 'mmap', 'GenericFailure'],
  ];
  for (const [label, target, mode, code] of cases) {
    let promise;
    assert.doesNotThrow(() => {
      promise = openReaderAsync(target, mode);
    }, label);
    assert.ok(promise instanceof Promise, label);
    const expected = syncError(target, mode);
    await assert.rejects(
      promise,
      (error) => {
        assert.equal(Object.getPrototypeOf(error), Error.prototype, label);
        assert.equal(error.code, code, label);
        assert.equal(error.code, expected.code, label);
        assert.equal(error.message, expected.message, label);
        return true;
      },
      label,
    );
  }
});

test('two concurrent opens give two independent readers', async () => {
  const [first, second] = await Promise.all([
    openReaderAsync(file, 'mmap', 10),
    openReaderAsync(file, 'memory'),
  ]);
  assert.notEqual(first, second);
  assert.equal(first.cacheStats().enabled, true);
  assert.equal(second.cacheStats().enabled, false);
  first.close();
  assert.equal(first.closed, true);
  assert.equal(second.closed, false);
  assert.deepEqual(second.get('192.0.2.1'), RECORD);
});

test('100 concurrent opens all resolve', async () => {
  const modes = ['mmap', 'memory', 'auto', 'buffer'];
  const readers = await Promise.all(
    Array.from({ length: 100 }, (_, i) => openReaderAsync(file, modes[i % modes.length], i % 3)),
  );
  assert.equal(new Set(readers).size, 100);
  readers.forEach((reader, i) => {
    assert.deepEqual(reader.get('192.0.2.200'), RECORD);
    assert.equal(reader.cacheStats().capacity, i % 3);
    reader.close();
  });
});

test('failures and successes settled together each reach their own promise', async () => {
  const missing = path.join(tempDir(), 'also-missing.mmdb');
  const outcomes = await Promise.allSettled(
    Array.from({ length: 40 }, (_, i) => openReaderAsync(i % 2 === 0 ? file : missing, 'mmap')),
  );
  outcomes.forEach((outcome, i) => {
    if (i % 2 === 0) {
      assert.equal(outcome.status, 'fulfilled');
      assert.deepEqual(outcome.value.get('192.0.2.1'), RECORD);
    } else {
      assert.equal(outcome.status, 'rejected');
      assert.equal(outcome.reason.message, 'No such file or directory (os error 2)');
    }
  });
});
