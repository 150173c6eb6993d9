'use strict';

// The module in worker threads: each thread loads its own instance of it, opens readers,
// looks up addresses and ends, with readers, cursors and cached records still alive, without
// disturbing the other threads or the main one.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { Worker } = require('node:worker_threads');

const ipdex = require('../index.js');
const { writeDatabase } = require('./helpers/mmdb-writer.js');
const { writeTemp } = require('./helpers/tmp.js');

const db = writeDatabase({
  ipVersion: 6,
  recordSize: 24,
  networks: [
    ['198.51.100.0/24', { name: 'v4', tags: ['a', 'b'], n: 1 }],
    ['2001:db8:1::/48', { name: 'v6', nested: { deep: [1.5, true] } }],
  ],
});
const file = writeTemp(db.buffer);
const ADDRESSES = ['198.51.100.7', '2001:db8:1::9', '203.0.113.1'];

// Runs in each worker: the answers of a fresh reader per mode, plus a bit of everything else,
// and it leaves some readers open on purpose so that thread teardown has to release them.
const WORKER_SOURCE = `
const { parentPort, workerData } = require('node:worker_threads');
const ipdex = require(workerData.module);
const results = {};
for (const mode of ['mmap', 'memory']) {
  const reader = ipdex.openReader(workerData.file, mode, 8);
  results[mode] = workerData.addresses.map((address) => reader.get(address));
  results[mode + 'Prefix'] = reader.getWithPrefixLength(workerData.addresses[0]);
}
const kept = ipdex.openReader(workerData.file, 'mmap', 8);
kept.get(workerData.addresses[0]);
const bound = kept.bindGet();
const cursor = kept.networkCursor();
results.page = cursor.nextPage(10);
results.version = ipdex.nativeVersion();
results.metadata = kept.metadata();
ipdex.openReaderAsync(workerData.file, 'memory').then((reader) => {
  results.async = reader.get(workerData.addresses[1]);
  results.bound = bound(workerData.addresses[0]);
  parentPort.postMessage(results);
});
`;

function runWorker() {
  return new Promise((resolve, reject) => {
    const worker = new Worker(WORKER_SOURCE, {
      eval: true,
      workerData: { module: path.join(__dirname, '..', 'index.js'), file, addresses: ADDRESSES },
    });
    let message;
    worker.once('message', (value) => {
      message = value;
    });
    worker.once('error', reject);
    worker.once('exit', (code) => {
      if (code !== 0) reject(new Error(`worker exited with code ${code}`));
      else resolve(message);
    });
  });
}

test('four worker threads at once answer as the main thread, which still works after', async () => {
  const main = ipdex.openReader(file, 'mmap', 8);
  const expected = ADDRESSES.map((address) => main.get(address));
  assert.deepEqual(expected[0], { name: 'v4', tags: ['a', 'b'], n: 1 });
  assert.equal(expected[2], null);
  const cursor = main.networkCursor();

  const results = await Promise.all([runWorker(), runWorker(), runWorker(), runWorker()]);
  for (const result of results) {
    assert.deepEqual(result.mmap, expected);
    assert.deepEqual(result.memory, expected);
    assert.deepEqual(result.mmapPrefix, main.getWithPrefixLength(ADDRESSES[0]));
    assert.deepEqual(result.page, main.networkCursor().nextPage(10));
    assert.equal(result.version, '0.5.0');
    assert.deepEqual(result.metadata, main.metadata());
    assert.deepEqual(result.async, expected[1]);
    assert.deepEqual(result.bound, expected[0]);
  }

  // The readers and cursor made before the workers ran, and new ones, are unaffected.
  assert.deepEqual(ADDRESSES.map((address) => main.get(address)), expected);
  assert.equal(cursor.nextPage(10).length, 2);
  const fresh = ipdex.openReader(file);
  assert.deepEqual(fresh.get(ADDRESSES[1]), expected[1]);
  assert.deepEqual(await ipdex.openReaderAsync(file, 'mmap').then((r) => r.get(ADDRESSES[0])), expected[0]);
  assert.throws(() => new ipdex.NativeNetworkCursor(), {
    message: 'Class contains no `constructor`, can not new it!',
  });
});

test('a second round of workers after the first ended', async () => {
  const results = await Promise.all([runWorker(), runWorker()]);
  const main = ipdex.openReader(file);
  for (const result of results) assert.deepEqual(result.mmap, ADDRESSES.map((address) => main.get(address)));
});

test('a worker terminated in the middle of lookups and async opens takes nothing down', async () => {
  const source = `
const { parentPort, workerData } = require('node:worker_threads');
const ipdex = require(workerData.module);
const reader = ipdex.openReader(workerData.file, 'mmap', 4);
const bound = reader.bindGet();
const cursor = reader.networkCursor();
for (let i = 0; i < 20; i++) ipdex.openReaderAsync(workerData.file, 'memory', 3);
parentPort.postMessage('busy');
for (let i = 0; ; i++) {
  bound(workerData.addresses[i % workerData.addresses.length]);
  reader.getMany(workerData.addresses);
}
`;
  for (let round = 0; round < 3; round++) {
    const worker = new Worker(source, {
      eval: true,
      workerData: { module: path.join(__dirname, '..', 'index.js'), file, addresses: ADDRESSES },
    });
    await new Promise((resolve, reject) => {
      worker.once('message', resolve);
      worker.once('error', reject);
    });
    assert.equal(await worker.terminate(), 1);
  }
  const main = ipdex.openReader(file, 'memory', 4);
  assert.deepEqual(main.get(ADDRESSES[0]), { name: 'v4', tags: ['a', 'b'], n: 1 });
});
