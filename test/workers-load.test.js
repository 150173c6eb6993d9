'use strict';

// Load across threads: 8 worker threads, each with its own readers on one file, released at
// the same instant to run lookups, path selections and full walks side by side, while the main
// thread opens the same file 100 times at once with openReaderAsync. Every answer must be the
// one the main thread gets alone.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { Worker } = require('node:worker_threads');

const ipdex = require('../index.js');
const w = require('./helpers/mmdb-writer.js');
const { writeTemp } = require('./helpers/tmp.js');

const WORKERS = 8;
const ROUNDS = 3;
const ASYNC_OPENS = 100;

function build() {
  const networks = [];
  for (let i = 0; i < 600; i++) {
    const record = {
      names: { en: `Net ${i}`, de: `Netz ${i}` },
      id: i,
      big: w.uint64(2n ** 40n + BigInt(i)),
      location: [i / 8, -i / 16],
      tags: i % 5 ? ['a', 'b'] : [],
    };
    networks.push([`${1 + (i % 200)}.${Math.floor(i / 200)}.${i % 256}.0/24`, record]);
    networks.push([`2001:db8:${i.toString(16)}::/48`, i % 3 ? record : { shared: true }]);
  }
  return w.writeDatabase({ ipVersion: 6, recordSize: 28, sharePointers: true, networks });
}

function addresses() {
  // Fixed pseudo-random picks: inside the networks, in the gaps between them, and far away.
  let x = 12345;
  const next = () => (x = (Math.imul(x, 1103515245) + 12345) >>> 0);
  const out = [];
  for (let i = 0; i < 500; i++) {
    const n = next();
    out.push(`${1 + (n % 200)}.${(n >>> 8) % 4}.${(n >>> 12) % 256}.${n >>> 24}`);
    out.push(`2001:db8:${(next() % 700).toString(16)}::${(n & 0xffff).toString(16)}`);
  }
  out.push('0.0.0.0', '255.255.255.255', '::', 'ffff::1', '::ffff:1.0.0.1');
  return out;
}

// The work each thread does, written once so that the main thread's answers come from the very
// same code as the workers'.
function work(ipdex, file, mode, cacheSize, list) {
  const reader = ipdex.openReader(file, mode, cacheSize);
  const bound = reader.bindGet();
  const out = {
    gets: list.map((ip) => reader.get(ip)),
    prefixes: list.map((ip) => reader.getWithPrefixLength(ip)[1]),
    many: reader.getMany(list),
    bound: list.slice(0, 50).map(bound),
    names: reader.getManyPath(list, ['names', 'en']),
    walk: [],
    metadata: reader.metadata(),
  };
  const cursor = reader.networkCursor();
  for (let page = cursor.nextPage(97); page.length > 0; page = cursor.nextPage(97))
    out.walk.push(...page);
  reader.close();
  return out;
}

const WORKER_SOURCE = `
const { parentPort, workerData } = require('node:worker_threads');
const { isDeepStrictEqual } = require('node:util');
const ipdex = require(workerData.module);
const work = new Function('return ' + workerData.work)();
const { file, mode, cacheSize, list, rounds, gate } = workerData;
const flag = new Int32Array(gate);
parentPort.postMessage('ready');
Atomics.wait(flag, 0, 0);
const first = work(ipdex, file, mode, cacheSize, list);
let differing = 0;
for (let round = 1; round < rounds; round++) {
  if (!isDeepStrictEqual(work(ipdex, file, mode, cacheSize, list), first)) differing++;
}
parentPort.postMessage({ first, differing });
`;

function startWorker(index, file, list, gate) {
  const worker = new Worker(WORKER_SOURCE, {
    eval: true,
    workerData: {
      module: path.join(__dirname, '..', 'index.js'),
      work: work.toString(),
      file,
      // Half the threads map the file, half read it; some with a record cache.
      mode: index % 2 ? 'memory' : 'mmap',
      cacheSize: index % 3 === 0 ? 64 : undefined,
      list,
      rounds: ROUNDS,
      gate,
    },
  });
  const ready = new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
  });
  const done = ready.then(
    () =>
      new Promise((resolve, reject) => {
        let result;
        worker.once('message', (m) => (result = m));
        worker.once('error', reject);
        worker.once('exit', (code) =>
          code === 0 ? resolve(result) : reject(new Error(`worker ${index} exited with ${code}`)),
        );
      }),
  );
  return { ready, done };
}

test('8 threads and 100 concurrent async opens on one file answer as the main thread', async () => {
  const db = build();
  const file = writeTemp(db.buffer);
  const list = addresses();

  const expected = work(ipdex, file, 'mmap', undefined, list);
  // The answers are not empty: most picks hit a network and the walk covers every network.
  assert.equal(expected.walk.length, db.networks.length);
  assert.ok(expected.gets.filter((r) => r !== null).length > list.length / 4);
  assert.deepEqual(expected.gets, expected.many);

  const gate = new SharedArrayBuffer(4);
  const workers = Array.from({ length: WORKERS }, (_, i) => startWorker(i, file, list, gate));
  await Promise.all(workers.map((x) => x.ready));
  const flag = new Int32Array(gate);
  Atomics.store(flag, 0, 1);
  Atomics.notify(flag, 0);

  // While the workers run: 100 opens at once on the worker pool, in both modes, some with a
  // cache, and a few of a missing file, which must reject with a coded Error.
  const missing = path.join(path.dirname(file), 'no-such.mmdb');
  const opens = Array.from({ length: ASYNC_OPENS }, (_, i) =>
    i % 10 === 9
      ? ipdex.openReaderAsync(missing, 'mmap').then(
          () => assert.fail('a missing file opened'),
          (error) => {
            assert.ok(error instanceof Error);
            assert.equal(error.code, 'GenericFailure');
            return null;
          },
        )
      : ipdex.openReaderAsync(file, i % 2 ? 'memory' : 'mmap', i % 4 === 0 ? 16 : undefined),
  );
  const readers = await Promise.all(opens);
  const sample = list.filter((_, i) => i % 7 === 0);
  const expectedSample = sample.map((ip) => expected.gets[list.indexOf(ip)]);
  for (const reader of readers) {
    if (reader === null) continue;
    assert.deepEqual(reader.metadata(), expected.metadata);
    assert.deepEqual(reader.getMany(sample), expectedSample);
    reader.close();
  }
  assert.equal(readers.filter((r) => r !== null).length, ASYNC_OPENS - ASYNC_OPENS / 10);

  const results = await Promise.all(workers.map((x) => x.done));
  for (const [i, result] of results.entries()) {
    assert.equal(result.differing, 0, `worker ${i}: a later round answered differently`);
    for (const key of Object.keys(expected)) {
      assert.deepEqual(result.first[key], expected[key], `worker ${i}: ${key}`);
    }
  }
});
