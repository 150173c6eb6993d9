'use strict';

// Memory of many processes reading one database: 8 processes open the same file, read every
// page of it through a full walk, and report their memory while all of them are still alive.
// In the mapped mode they share the file's pages (the page cache), so each process's
// proportional share (PSS) of the mapping is about an eighth of the file; in the "memory" mode
// each process holds a private copy.
//
//   npm run shared-pages [-- <megabytes>]      (default: a database of about 64 MB)

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { spawn } = require('node:child_process');

const PROCESSES = 8;
const CHILD_FLAG = '--shared-pages-child';
const KIB = 1024;
const MIB = 1024 * 1024;

// Fields of /proc/<pid>/smaps (in kB) summed over the blocks that `select` accepts.
function smaps(file, select) {
  const totals = {
    Rss: 0,
    Pss: 0,
    Shared_Clean: 0,
    Shared_Dirty: 0,
    Private_Clean: 0,
    Private_Dirty: 0,
  };
  let taking = false;
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    const field = /^([A-Za-z_]+):\s+(\d+) kB$/.exec(line);
    if (!field) {
      if (line.trim() !== '') taking = select(line);
      continue;
    }
    if (taking && field[1] in totals) totals[field[1]] += Number(field[2]);
  }
  return totals;
}

function child(file, mode) {
  const ipdex = require('../index.js');
  const reader = ipdex.openReader(file, mode);
  // A full walk decodes every record, so every page of the data section is read.
  const cursor = reader.networkCursor();
  let networks = 0;
  for (let page = cursor.nextPage(256); page.length > 0; page = cursor.nextPage(256))
    networks += page.length;
  global.gc?.();
  process.stdout.write(`ready ${networks}\n`);
  readline.createInterface({ input: process.stdin }).on('line', (line) => {
    if (line === 'measure') {
      const all = smaps('/proc/self/smaps', () => true);
      const mapping = smaps('/proc/self/smaps', (header) => header.endsWith(` ${file}`));
      process.stdout.write(`${JSON.stringify({ pid: process.pid, all, mapping })}\n`);
    } else if (line === 'exit') {
      reader.close();
      process.exit(0);
    }
  });
}

function build(megabytes) {
  const w = require('../test/helpers/mmdb-writer.js');
  const records = Math.max(16, Math.round((megabytes * MIB) / (16 * KIB)));
  const networks = [];
  for (let i = 0; i < records; i++) {
    const text = `${i}:`.padEnd(16 * KIB - 64, String.fromCharCode(97 + (i % 26)));
    networks.push([`${1 + (i >>> 16)}.${(i >>> 8) & 255}.${i & 255}.0/24`, { id: i, text }]);
  }
  return w.writeDatabase({ ipVersion: 4, recordSize: 28, networks }).buffer;
}

async function round(file, mode) {
  const procs = [];
  for (let i = 0; i < PROCESSES; i++) {
    const proc = spawn(process.execPath, ['--expose-gc', __filename, CHILD_FLAG, file, mode], {
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    const lines = readline.createInterface({ input: proc.stdout });
    const queue = [];
    const waiting = [];
    lines.on('line', (line) => (waiting.length ? waiting.shift()(line) : queue.push(line)));
    const next = () =>
      new Promise((resolve) => (queue.length ? resolve(queue.shift()) : waiting.push(resolve)));
    const exited = new Promise((resolve) => proc.on('exit', resolve));
    procs.push({ proc, next, exited });
  }
  const ready = await Promise.all(procs.map((p) => p.next()));
  for (const line of ready)
    if (!line.startsWith('ready ')) throw new Error(`a child said: ${line}`);
  // Measured only once all of them hold the database, so that sharing can show.
  const figures = [];
  for (const p of procs) {
    p.proc.stdin.write('measure\n');
    figures.push(JSON.parse(await p.next()));
  }
  for (const p of procs) p.proc.stdin.write('exit\n');
  await Promise.all(procs.map((p) => p.exited));
  return figures;
}

function report(mode, figures, size) {
  const mb = (kb) => (kb / KIB).toFixed(1);
  const megabytes = (size / MIB).toFixed(1);
  const title = `mode "${mode}", ${PROCESSES} processes, database of ${megabytes} MiB`;
  const rows = [['pid', 'RSS', 'PSS', 'shared', 'private', 'file RSS', 'file PSS', 'file shared']];
  const sum = { rss: 0, pss: 0, mapRss: 0, mapPss: 0 };
  for (const { pid, all, mapping } of figures) {
    const shared = all.Shared_Clean + all.Shared_Dirty;
    const priv = all.Private_Clean + all.Private_Dirty;
    const mapShared = mapping.Shared_Clean + mapping.Shared_Dirty;
    rows.push([pid, all.Rss, all.Pss, shared, priv, mapping.Rss, mapping.Pss, mapShared]);
    sum.rss += all.Rss;
    sum.pss += all.Pss;
    sum.mapRss += mapping.Rss;
    sum.mapPss += mapping.Pss;
  }
  rows.push(['total', sum.rss, sum.pss, '', '', sum.mapRss, sum.mapPss, '']);
  const cells = rows.map((row, r) =>
    row.map((cell, c) => (r === 0 || c === 0 || cell === '' ? String(cell) : mb(cell))),
  );
  const widths = cells[0].map((_, c) => Math.max(...cells.map((row) => row[c].length)));
  process.stdout.write(`\n${title} (MiB; "file" is the mapping of the database)\n`);
  for (const row of cells) {
    process.stdout.write(row.map((cell, c) => cell.padStart(widths[c])).join('  ') + '\n');
  }
  return sum;
}

async function main() {
  const megabytes = Number(process.argv[2] ?? 64);
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'ipdex-shared-'));
  try {
    const file = path.join(folder, 'shared.mmdb');
    const buffer = build(megabytes);
    fs.writeFileSync(file, buffer);
    const mapped = report('mmap', await round(file, 'mmap'), buffer.length);
    const copied = report('memory', await round(file, 'memory'), buffer.length);
    process.stdout.write(
      `\nSummed over the ${PROCESSES} processes, PSS (each shared page counted once in all) ` +
        `is ${(mapped.pss / KIB).toFixed(0)} MiB mapped against ` +
        `${(copied.pss / KIB).toFixed(0)} MiB with private copies; the mapping's pages add up ` +
        `to ${(mapped.mapPss / KIB).toFixed(1)} MiB of PSS for a ` +
        `${(buffer.length / MIB).toFixed(1)} MiB file.\n`,
    );
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
}

if (process.argv[2] === CHILD_FLAG) {
  child(process.argv[3], process.argv[4]);
} else {
  main().catch((error) => {
    process.stderr.write(`${error.stack}\n`);
    process.exitCode = 1;
  });
}
