'use strict';

// worker.terminate() on a thread that is busy inside one of the module's members, in a tight
// loop, must settle promptly: the thread stops at the next point where it meets the termination,
// whether that falls in JavaScript or in the middle of building a record. Each member is run in
// its own worker, terminated at several moments after the loop has started.
//
// A worker that never stops keeps its process alive (and one core busy) for good, and the
// process cannot end on its own while the thread is referenced, so the workers run in child
// processes of this file: a child reports each step on stdout and is killed by the parent as
// soon as a terminate has not settled in time, so that a hang fails the test within seconds
// and leaves nothing running behind it.

const path = require('node:path');

const CHILD_FLAG = '--worker-termination-child';
const MODULE = path.join(__dirname, '..', 'index.js');

// Milliseconds between the worker's report that its loop is running and the call to
// terminate(). Most fall in the first 10 ms, while V8 still runs the loop in its early tiers;
// the rest reach 300 ms, where it runs optimised code. Together they land the termination in
// every part of a step: argument checks, tree walks, record building, the host's allocations.
const DELAYS = [0, 0, 0, 1, 2, 3, 5, 7, 10, 15, 20, 30, 50, 100, 200, 300];

// A terminate that settles takes a few milliseconds, a few hundred on a loaded machine.
const SETTLE_MS = 3000;
// Longest quiet time of a child between two reports: a worker's start and one delay.
const STALL_MS = 10000;
// A child whose parent is gone (killed with its test run) must not spin on for good.
const ORPHAN_MS = 60000;

// The loops, one per member: each maker gets what the worker opened and returns one step of
// its loop (a step may return a promise, which the loop awaits). They run in the worker, from
// their source text, so they can use nothing but their argument.
const MEMBERS = {
  get: ({ reader, ips }) => (i) => reader.get(ips[i % ips.length]),
  getWithPrefixLength: ({ reader, ips }) => (i) => reader.getWithPrefixLength(ips[i % ips.length]),
  'bound get': ({ reader, ips }) => {
    const get = reader.bindGet();
    return (i) => get(ips[i % ips.length]);
  },
  getMany: ({ reader, ips }) => () => reader.getMany(ips),
  getManyPath: ({ reader, ips }) => () => reader.getManyPath(ips, ['subdivisions']),
  getManyPaths: ({ reader, ips }) => () => reader.getManyPaths(ips, [['country'], ['subdivisions']]),
  getManyCompiledPath: ({ reader, ips }) => {
    const id = reader.compilePath(['subdivisions']);
    return () => reader.getManyCompiledPath(ips, id);
  },
  getPath: ({ reader, ips }) => (i) => reader.getPath(ips[i % ips.length], ['subdivisions']),
  getCompiledPath: ({ reader, ips }) => {
    const id = reader.compilePath(['subdivisions']);
    return (i) => reader.getCompiledPath(ips[i % ips.length], id);
  },
  getPaths: ({ reader, ips }) => (i) =>
    reader.getPaths(ips[i % ips.length], [['city', 'names'], ['subdivisions'], ['location']]),
  nextPage: ({ reader }) => {
    let cursor = reader.networkCursor();
    return () => {
      if (cursor.nextPage(100).length > 0) return;
      cursor.close();
      cursor = reader.networkCursor();
    };
  },
  networks: ({ ipdex, reader }) => () => {
    let count = 0;
    for (const entry of ipdex.networks(reader, { pageSize: 100 })) count += entry.length;
    return count;
  },
  metadata: ({ reader }) => () => reader.metadata(),
  // The opens close what they open: the loop never yields, so the collector could not.
  openReader: ({ ipdex, file }) => (i) => ipdex.openReader(file, i % 2 ? 'memory' : 'mmap').close(),
  openReaderAsync: ({ ipdex, file }) => async () => {
    const opens = [];
    for (let n = 0; n < 4; n++) opens.push(ipdex.openReaderAsync(file, n % 2 ? 'memory' : 'mmap'));
    for (const reader of await Promise.all(opens)) reader.close();
  },
  'new NativeReader': ({ ipdex, buffer }) => () => new ipdex.NativeReader(buffer).close(),
  load: ({ reader, buffer }) => () => reader.load(buffer),
  reloadFromFile: ({ reader, file }) => (i) => reader.reloadFromFile(file, i % 2 ? 'memory' : 'mmap'),
};

// The worker: opens what the loops need, runs the first step (so that a member that fails at
// once fails the test instead of passing it), says so, and loops until it is terminated.
const WORKER_SOURCE = `
const fs = require('node:fs');
const { parentPort, workerData } = require('node:worker_threads');
const ipdex = require(workerData.module);
const { file, ips } = workerData;
const reader = ipdex.openReader(file);
const buffer = fs.readFileSync(file);
const step = new Function('return ' + workerData.maker)()({ ipdex, reader, file, buffer, ips });
const first = step(0);
if (first instanceof Promise) {
  first.then(async () => {
    parentPort.postMessage('looping');
    for (let i = 1; ; i++) await step(i);
  });
} else {
  parentPort.postMessage('looping');
  for (let i = 1; ; i++) step(i);
}
`;

if (process.argv[2] === CHILD_FLAG) child(JSON.parse(process.argv[3]));
else parent();

// ---- Child: one member, one worker per delay, one after the other. ----

function child({ member, file, ips }) {
  const { Worker } = require('node:worker_threads');
  const { setTimeout: sleep } = require('node:timers/promises');
  // Written at once, so that the parent has every line before it kills this process.
  const report = (line) => require('node:fs').writeSync(1, `${JSON.stringify(line)}\n`);
  setTimeout(() => process.kill(process.pid, 'SIGKILL'), ORPHAN_MS).unref();

  (async () => {
    for (const delay of DELAYS) {
      const workerData = { module: MODULE, maker: MEMBERS[member].toString(), file, ips };
      const worker = new Worker(WORKER_SOURCE, { eval: true, workerData });
      await new Promise((resolve, reject) => {
        worker.once('message', resolve);
        worker.once('error', reject);
        worker.once('exit', (code) => reject(new Error(`the worker exited with ${code} before looping`)));
      });
      let failure = null;
      worker.on('error', (error) => (failure ??= error));
      await sleep(delay);
      if (failure !== null) throw failure;
      report({ delay, terminating: true });
      const started = performance.now();
      const code = await worker.terminate();
      report({ delay, code, ms: Math.round(performance.now() - started), failure: failure?.stack });
    }
  })().catch((error) => {
    report({ error: error.stack });
    process.exitCode = 1;
  });
}

// ---- Parent: a child per member, killed once a terminate has not settled in time. ----

function parent() {
  const test = require('node:test');
  const assert = require('node:assert/strict');
  const { spawn } = require('node:child_process');
  const w = require('./helpers/mmdb-writer.js');
  const { writeTemp } = require('./helpers/tmp.js');

  // City-like records, all distinct, so that every lookup builds nested maps: names in eight
  // languages, a list of subdivisions, numbers of several types.
  function cityDatabase() {
    const languages = ['de', 'en', 'es', 'fr', 'ja', 'pt-BR', 'ru', 'zh-CN'];
    const names = (base) => Object.fromEntries(languages.map((code) => [code, `${base} ${code}`]));
    const networks = [];
    const ips = [];
    for (let i = 0; i < 2000; i++) {
      const place = (kind, n) => ({
        geoname_id: w.uint32(n),
        iso_code: `${kind.slice(0, 2)}${n % 97}`,
        names: names(`${kind} ${n}`),
      });
      const record = {
        city: { geoname_id: w.uint32(2e6 + i), names: names(`City ${i}`) },
        continent: { code: 'EU', ...place('Continent', i % 7) },
        country: { is_in_european_union: i % 2 === 0, ...place('Country', i % 200) },
        location: {
          accuracy_radius: w.uint16(i % 1000),
          latitude: i / 23,
          longitude: -i / 11,
          time_zone: `Zone/${i}`,
        },
        postal: { code: String(10000 + i) },
        subdivisions: ['Region', 'County', 'District', 'Ward'].map((kind, n) => place(kind, i + n)),
        traits: { big: w.uint64(2n ** 40n + BigInt(i)), tags: ['a', 'b', `t${i}`] },
      };
      networks.push([`${1 + (i >> 8)}.${i & 255}.0.0/16`, record]);
      ips.push(`${1 + (i >> 8)}.${i & 255}.${i % 251}.${i % 241}`);
    }
    const db = w.writeDatabase({ ipVersion: 6, recordSize: 28, networks });
    return { file: writeTemp(db.buffer), ips: ips.slice(0, 64) };
  }

  // Runs one member's child and resolves with its reports and how it ended. The child is killed
  // when a terminate has not settled within SETTLE_MS (`hung` is then that report), or when it
  // has said nothing for STALL_MS (`stalled`).
  function runChild(member, db) {
    return new Promise((resolve) => {
      const config = JSON.stringify({ member, ...db });
      const proc = spawn(process.execPath, [__filename, CHILD_FLAG, config], {
        stdio: ['ignore', 'pipe', 'pipe'],
      });
      const result = { reports: [], hung: null, stalled: false, stderr: '' };
      let timer;
      const watch = (entry) => {
        clearTimeout(timer);
        timer = setTimeout(() => {
          if (entry?.terminating) result.hung = entry;
          else result.stalled = true;
          proc.kill('SIGKILL');
        }, entry?.terminating ? SETTLE_MS : STALL_MS);
      };
      watch(null);
      let pending = '';
      proc.stderr.on('data', (data) => (result.stderr += data));
      proc.stdout.on('data', (data) => {
        const lines = (pending + data).split('\n');
        pending = lines.pop();
        for (const line of lines) {
          const entry = JSON.parse(line);
          result.reports.push(entry);
          watch(entry);
        }
      });
      proc.on('close', (status, signal) => {
        clearTimeout(timer);
        resolve({ ...result, status, signal });
      });
    });
  }

  const title = `a worker terminated in a tight loop over any member ends within ${SETTLE_MS} ms`;
  test(title, { concurrency: 4 }, async (t) => {
    const db = cityDatabase();
    let slowest = 0;
    await Promise.all(
      Object.keys(MEMBERS).map((member) =>
        t.test(member, async () => {
          const result = await runChild(member, db);
          const last = result.reports.at(-1);
          if (result.hung !== null) {
            assert.fail(
              `${member}: terminate() ${result.hung.delay} ms after the loop started did not settle ` +
                `within ${SETTLE_MS} ms (Node ${process.version})`,
            );
          }
          const since = last ? JSON.stringify(last) : 'its start';
          assert.ok(!result.stalled, `${member}: the child said nothing for ${STALL_MS} ms after ${since}`);
          assert.equal(last?.error, undefined, `${member}: the worker failed: ${last?.error}`);
          assert.equal(result.status, 0, `${member}: the child ended with ${result.signal}\n${result.stderr}`);
          const ended = result.reports.filter((entry) => 'code' in entry);
          const reported = `${member}: the child reported ${JSON.stringify(result.reports)}`;
          assert.deepEqual(ended.map((entry) => entry.delay), DELAYS, reported);
          for (const entry of ended) {
            assert.equal(entry.failure, undefined, `${member}, ${entry.delay} ms: ${entry.failure}`);
            assert.equal(entry.code, 1, `${member}, ${entry.delay} ms: the worker exited with ${entry.code}`);
            slowest = Math.max(slowest, entry.ms);
          }
        }),
      ),
    );
    t.diagnostic(`slowest terminate: ${slowest} ms`);
  });
}
