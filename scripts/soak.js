'use strict';

// Leak and soak check: repeats every way of opening, replacing, looking up and walking many
// thousands of times, and checks that native memory (RSS), open file descriptors and memory
// mappings come back to the level they had after the first cycles of each phase.
//
//   npm run soak            (node --expose-gc scripts/soak.js)
//   scripts/soak.js --sanitized
//                           a tenth of the cycles, for a build with AddressSanitizer, whose
//                           leak checker judges the run at exit (scripts/test-asan.sh): RSS
//                           there holds the sanitizer's quarantine of freed memory, so its
//                           bounds are shown but not enforced; descriptors and mappings are
//                           still checked
//
// Each phase runs a warm-up share of its cycles, is measured (after garbage collection, with
// finalizers given the chance to run), runs the rest, and is measured again. The figures are
// printed as a table; the exit status is 1 when any phase did not come back.
//
// Cycles run in batches of 100 with a turn of the event loop between batches, as a server's
// requests would: finalizers of collected native objects run from the event loop, so a loop
// that never yields keeps every dropped reader's memory until it ends. Phases that drop
// objects without closing them also run the collector once a batch, because V8 does not see
// the native memory a reader holds and would otherwise collect too rarely to tell a leak from
// a late collection.
//
// Two kinds of phase do not rely on finalizers at all, since a closed reader must give back at
// once what it holds: "kept" phases keep every closed reader (and cursor) referenced, so none
// can be collected, and bound the memory each one still holds; "no turn" phases never let the
// event loop turn, as a synchronous script does, so no finalizer runs, and bound the peak RSS
// of the loop. They run first (see main). Worker threads that open, decode and drop readers
// come and go last.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { Worker } = require('node:worker_threads');

if (typeof global.gc !== 'function') {
  const run = spawnSync(process.execPath, ['--expose-gc', __filename, ...process.argv.slice(2)], {
    stdio: 'inherit',
  });
  process.exit(run.status ?? 1);
}

const ipdex = require('../index.js');
const w = require('../test/helpers/mmdb-writer.js');

const MIB = 1024 * 1024;
// Growth allowed between the two measurements; a real leak in any phase (a copy of the
// database, a record or a map per cycle) is far above it.
const RSS_SLACK = 16 * MIB;
const SANITIZED = process.argv.includes('--sanitized');
const scaled = (cycles) => (SANITIZED ? Math.max(4, Math.ceil(cycles / 10)) : cycles);
// An RSS bound exceeded: a problem, or under the sanitizers a note.
const rssProblem = (problems, text) => problems.push(SANITIZED ? `${text} (not enforced)` : text);
// Memory a closed reader that stays referenced may still hold, with its cursor (its objects and
// handles); the decode caches it held open are over 250 KB.
const KEPT_BYTES = 24 * 1024;

function database(tag) {
  const networks = [];
  for (let i = 0; i < 400; i++) {
    const record = {
      names: { en: `${tag} ${i}`, de: `${tag}-de ${i}` },
      id: i,
      list: [i, i / 2, 'x'],
      big: w.uint64(2n ** 50n),
    };
    networks.push([`${1 + (i % 200)}.${Math.floor(i / 200)}.0.0/16`, record]);
    networks.push([`2001:db8:${i.toString(16)}::/48`, record]);
  }
  return w.writeDatabase({
    ipVersion: 6,
    recordSize: 28,
    networks,
    extraData: [w.bytes(Buffer.alloc(256 * 1024, 7))],
  });
}

const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'ipdex-soak-'));
process.on('exit', () => fs.rmSync(folder, { recursive: true, force: true }));
const dbA = database('A');
const dbB = database('B');
const fileA = path.join(folder, 'a.mmdb');
const fileB = path.join(folder, 'b.mmdb');
fs.writeFileSync(fileA, dbA.buffer);
fs.writeFileSync(fileB, dbB.buffer);

const ADDRESSES = [];
for (let i = 0; i < 2000; i++) {
  ADDRESSES.push(
    i % 2
      ? `${1 + (i % 200)}.${i % 3}.${i % 256}.9`
      : `2001:db8:${(i % 450).toString(16)}::${i.toString(16)}`,
  );
}

function countMappings() {
  const lines = fs.readFileSync('/proc/self/maps', 'utf8').split('\n');
  return { all: lines.length - 1, files: lines.filter((l) => l.includes(folder)).length };
}

async function measure() {
  for (let i = 0; i < 4; i++) {
    global.gc();
    // Finalizers of native objects may run after the collection, from the event loop.
    await new Promise((resolve) => setImmediate(resolve));
  }
  const maps = countMappings();
  return {
    rss: process.memoryUsage.rss(),
    heap: process.memoryUsage().heapUsed,
    fds: fs.readdirSync('/proc/self/fd').length,
    maps: maps.all,
    fileMaps: maps.files,
  };
}

const rows = [];
let failed = false;

const BATCH = 100;

async function run(from, to, body, collect) {
  for (let i = from; i < to; i++) {
    const pending = body(i);
    if (pending !== undefined) await pending;
    if (i % BATCH === BATCH - 1) {
      if (collect) global.gc();
      await new Promise((resolve) => setImmediate(resolve));
    }
  }
}

async function phase(
  name,
  cycles,
  body,
  {
    collect = false,
    warmUp = Math.max(BATCH, Math.floor(scaled(cycles) / 10)),
    slack = RSS_SLACK,
  } = {},
) {
  cycles = scaled(cycles);
  warmUp = Math.min(warmUp, cycles - 1);
  const start = await measure();
  const t0 = process.hrtime.bigint();
  await run(0, warmUp, body, collect);
  const first = await measure();
  await run(warmUp, cycles, body, collect);
  const end = await measure();
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  const problems = [];
  if (end.rss - first.rss > slack)
    rssProblem(problems, `RSS grew by ${((end.rss - first.rss) / MIB).toFixed(1)} MiB`);
  if (end.fds !== first.fds) problems.push(`descriptors ${first.fds} -> ${end.fds}`);
  if (end.fileMaps !== first.fileMaps)
    problems.push(`mappings of the files ${first.fileMaps} -> ${end.fileMaps}`);
  // Anonymous mappings come and go with the heaps (and the sanitizer's allocator), V8 of Node 22
  // adding 64 or 65 at once as its heaps grow; only a steady climb, a mapping or more every
  // hundred cycles, would mean a leak.
  if (end.maps - first.maps > 128) rssProblem(problems, `mappings ${first.maps} -> ${end.maps}`);
  record(name, cycles, seconds, start, first, end, problems);
}

function record(name, cycles, seconds, start, first, end, allProblems) {
  const problems = allProblems.filter((text) => !text.endsWith('(not enforced)'));
  failed ||= problems.length > 0;
  rows.push({ name, cycles, seconds, start, first, end, problems });
  process.stdout.write(
    `${problems.length ? 'FAIL' : 'ok  '} ${name} (${seconds.toFixed(1)} s)` +
      `${allProblems.length ? ': ' + allProblems.join('; ') : ''}\n`,
  );
}

// Every cycle's objects stay referenced until the end; what those after the warm-up hold is
// bounded per cycle.
async function keptPhase(name, cycles, body) {
  cycles = scaled(cycles);
  const warmUp = Math.floor(cycles / 10);
  const kept = [];
  const start = await measure();
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < warmUp; i++) kept.push(body(i));
  const first = await measure();
  for (let i = warmUp; i < cycles; i++) kept.push(body(i));
  const end = await measure();
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  const perCycle = (end.rss - first.rss) / (cycles - warmUp);
  const problems = [];
  if (perCycle > KEPT_BYTES) {
    rssProblem(problems, `${(perCycle / 1024).toFixed(0)} KB of RSS per closed reader kept`);
  }
  record(name, cycles, seconds, start, first, end, problems);
  kept.length = 0;
}

// What a reader or cursor dropped without close() after a few records may hold until its
// finalizer runs: its decode tables start small and grow with use (they held about 290 KB when
// they were made whole on first use).
const DROPPED_BYTES = 48 * 1024;

// The loop never yields, so no finalizer runs: the peak RSS of the cycles after the warm-up is
// bounded, in all or (with `perCycle`, for objects that are dropped and so held until the end)
// per cycle.
async function noTurnPhase(name, cycles, body, { perCycle = null } = {}) {
  cycles = scaled(cycles);
  const warmUp = Math.floor(cycles / 10);
  const start = await measure();
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < warmUp; i++) body(i);
  const first = { ...start, rss: process.memoryUsage.rss() };
  let peak = first.rss;
  for (let i = warmUp; i < cycles; i++) {
    body(i);
    if (i % BATCH === 0) peak = Math.max(peak, process.memoryUsage.rss());
  }
  peak = Math.max(peak, process.memoryUsage.rss());
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  const end = await measure();
  const problems = [];
  if (perCycle !== null) {
    const each = (peak - first.rss) / (cycles - warmUp);
    if (each > perCycle) {
      rssProblem(problems, `${(each / 1024).toFixed(0)} KB of RSS per cycle without a turn`);
    }
  } else if (peak - first.rss > RSS_SLACK) {
    rssProblem(problems, `RSS grew by ${((peak - first.rss) / MIB).toFixed(1)} MiB without a turn`);
  }
  record(name, cycles, seconds, start, first, { ...end, rss: peak }, problems);
}

// Each worker opens, decodes, closes and drops readers, then ends; its environment goes with it.
const WORKER_SOURCE = `
const { workerData } = require('node:worker_threads');
const ipdex = require(workerData.module);
for (let i = 0; i < workerData.cycles; i++) {
  const mode = i % 4 < 2 ? 'mmap' : 'memory';
  const reader = ipdex.openReader(workerData.files[i % 2], mode, i % 3 ? 0 : 8);
  reader.get(workerData.addresses[i % workerData.addresses.length]);
  reader.getMany(workerData.addresses.slice(i % 50, (i % 50) + 5));
  reader.networkCursor().nextPage(5);
  if (i % 2) reader.close();
}
`;

function runWorker(cycles) {
  return new Promise((resolve, reject) => {
    const worker = new Worker(WORKER_SOURCE, {
      eval: true,
      workerData: {
        module: path.join(__dirname, '..', 'index.js'),
        files: [fileA, fileB],
        addresses: ADDRESSES.slice(0, 200),
        cycles,
      },
    });
    worker.on('error', reject);
    worker.on('exit', (code) =>
      code === 0 ? resolve() : reject(new Error(`worker exited with ${code}`)),
    );
  });
}

async function main() {
  const bufA = dbA.buffer;
  const bufB = dbB.buffer;

  const decodeAndClose = (reader, i) => {
    reader.get(ADDRESSES[i % ADDRESSES.length]);
    reader.getMany(ADDRESSES.slice(i % 100, (i % 100) + 8));
    const cursor = reader.networkCursor(null, false, false, false, i % 5 ? null : ['names']);
    cursor.nextPage(7);
    reader.close();
    return cursor;
  };
  // First, while RSS is at its lowest: memory freed by one phase stays in the allocator's free
  // lists and hides as much growth of the next, so each of these grows past what the one before
  // it freed when readers keep their caches.
  await keptPhase('closed readers and cursors kept referenced', 600, (i) => {
    const reader = ipdex.openReader(i % 2 ? fileA : fileB, i % 4 < 2 ? 'mmap' : 'memory');
    const cursor = decodeAndClose(reader, i);
    // An open cursor holds its database; a closed or exhausted one holds nothing.
    if (i % 2) cursor.close();
    else while (cursor.nextPage(64).length > 0);
    return [reader, cursor];
  });
  await keptPhase('closed cache readers kept referenced', 600, (i) => {
    const reader = ipdex.openReader(i % 2 ? fileA : fileB, 'mmap', 100);
    decodeAndClose(reader, i).close();
    return reader;
  });

  await noTurnPhase('open, get, getMany, page, close without a turn', 3000, (i) => {
    const reader =
      i % 3 ? ipdex.openReader(i % 2 ? fileA : fileB, 'mmap') : new ipdex.NativeReader(bufA);
    decodeAndClose(reader, i).close();
  });

  // Dropped without close() in a loop that never turns, as a synchronous script drops them:
  // each holds what it built until its finalizer runs after the loop.
  const sample = fs.readFileSync(path.join(__dirname, '..', 'sample', 'sample.mmdb'));
  const SAMPLE_ADDRESSES = ['192.0.2.1', '198.51.100.7', '2001:db8::1'];
  const pager = ipdex.openReader(fileA, 'mmap');
  await noTurnPhase(
    'cursors that read a page, dropped without close, without a turn',
    3000,
    (i) => {
      pager.networkCursor(null, false, false, false, i % 5 ? null : ['names']).nextPage(5);
    },
    { perCycle: DROPPED_BYTES },
  );
  pager.close();
  await noTurnPhase(
    'readers that read a few records, dropped without close, without a turn',
    3000,
    (i) => {
      // Over the small sample database (a reader holds a copy of its buffer, and each mapping
      // of a file counts its pages in RSS again), so that what is measured is the reader's own.
      const reader = new ipdex.NativeReader(sample);
      reader.get(SAMPLE_ADDRESSES[i % 3]);
      reader.getMany(SAMPLE_ADDRESSES);
      reader.networkCursor().nextPage(5);
    },
    { perCycle: DROPPED_BYTES },
  );

  for (const mode of ['mmap', 'memory']) {
    await phase(`openReader/close, ${mode}`, 10000, (i) => {
      const reader = ipdex.openReader(i % 2 ? fileA : fileB, mode);
      reader.get(ADDRESSES[i % ADDRESSES.length]);
      reader.close();
    });
  }
  await phase('new NativeReader(buffer)/close', 10000, (i) => {
    const reader = new ipdex.NativeReader(i % 2 ? bufA : bufB);
    reader.get(ADDRESSES[i % ADDRESSES.length]);
    reader.close();
  });
  await phase(
    'openReader dropped without close (finalizers)',
    10000,
    (i) => {
      ipdex
        .openReader(fileA, i % 2 ? 'mmap' : 'memory', i % 3 ? 0 : 8)
        .get(ADDRESSES[i % ADDRESSES.length]);
    },
    { collect: true },
  );
  const loader = new ipdex.NativeReader(bufA, 100);
  await phase('load', 10000, (i) => {
    loader.load(i % 2 ? bufA : bufB);
    loader.get(ADDRESSES[i % ADDRESSES.length]);
  });
  await phase('reloadFromFile', 10000, (i) => {
    loader.reloadFromFile(i % 2 ? fileA : fileB, i % 4 < 2 ? 'mmap' : 'memory');
    loader.get(ADDRESSES[i % ADDRESSES.length]);
  });
  loader.close();

  const cached = ipdex.openReader(fileA, 'mmap', 1000);
  await phase('get, cached (cache of 1000, 2000 addresses)', 1_000_000, (i) => {
    cached.get(ADDRESSES[i % ADDRESSES.length]);
  });
  cached.close();
  const plain = ipdex.openReader(fileA, 'mmap');
  await phase('get, uncached', 1_000_000, (i) => {
    plain.get(ADDRESSES[i % ADDRESSES.length]);
  });
  await phase(
    'bindGet functions made and dropped',
    10000,
    (i) => {
      ipdex.openReader(fileB, 'mmap', 4).bindGet()(ADDRESSES[i % ADDRESSES.length]);
    },
    { collect: true },
  );
  await phase(
    'cursors made, partly walked and dropped',
    10000,
    (i) => {
      const reader = ipdex.openReader(i % 2 ? fileA : fileB, i % 4 < 2 ? 'mmap' : 'memory');
      const cursor = reader.networkCursor(
        i % 3 ? null : '1.0.0.0/8',
        false,
        false,
        false,
        i % 5 ? null : ['names', 'en'],
      );
      cursor.nextPage(7);
      // Half are closed, half left to the collector; the reader goes first either way, so the
      // cursor's own reference is what keeps the database until then.
      reader.close();
      if (i % 2) cursor.close();
    },
    { collect: true },
  );
  plain.close();

  await phase('openReaderAsync, get, getMany, page, close', 3000, async (i) => {
    const reader = await ipdex.openReaderAsync(i % 2 ? fileA : fileB, 'mmap', i % 3 ? 0 : 8);
    decodeAndClose(reader, i).close();
  });
  // A thread may get an allocator arena of its own, and the heaps of a worker are freed into
  // it, so RSS steps up now and then; a worker that kept what its readers built would add tens
  // of MB each.
  await phase('worker threads that open, decode and end', 23, () => runWorker(scaled(300)), {
    warmUp: 3,
    slack: 64 * MIB,
  });

  const f = (bytes) => (bytes / MIB).toFixed(1);
  const table = [
    ['phase', 'cycles', 'RSS MiB start/first/end', 'fds', 'maps (all)', 'maps of the files'],
  ];
  for (const r of rows) {
    table.push([
      r.name,
      String(r.cycles),
      `${f(r.start.rss)} / ${f(r.first.rss)} / ${f(r.end.rss)}`,
      `${r.start.fds} / ${r.first.fds} / ${r.end.fds}`,
      `${r.start.maps} / ${r.first.maps} / ${r.end.maps}`,
      `${r.start.fileMaps} / ${r.first.fileMaps} / ${r.end.fileMaps}`,
    ]);
  }
  const widths = table[0].map((_, c) => Math.max(...table.map((row) => row[c].length)));
  process.stdout.write('\n');
  for (const row of table)
    process.stdout.write(row.map((cell, c) => cell.padEnd(widths[c])).join('  ') + '\n');
  process.stdout.write(
    failed
      ? '\nsoak: FAILED\n'
      : '\nsoak: every phase came back to its level after the first cycles\n',
  );
  process.exitCode = failed ? 1 : 0;
}

main().catch((error) => {
  process.stderr.write(`${error.stack}\n`);
  process.exitCode = 1;
});
