'use strict';

// Hostile input: seeded mutations (bit flips, byte stores, truncations, splices, insertions and
// deletions) of databases from the test writer, aimed at the search tree, the data section, the
// metadata or anywhere. Each mutant is opened in every mode, from a Buffer, through load and
// reloadFromFile, then looked up, selected and walked (fuzz/exercise.js), in child processes.
// A child must never die from a signal or hang, and every failure it meets must be an Error
// with a string code.
//
// A child that dies leaves its last mutant behind; the failure message says where it is and how
// to run that one mutant again (IPDEX_HOSTILE_ONLY=<seed>:<index>).

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { mulberry32 } = require('./helpers/random.js');

const CHILD_FLAG = '--hostile-child';
const GROUPS = [
  { seed: 0x1badb002, count: 110 },
  { seed: 0x5eed5eed, count: 110 },
  { seed: 0x0ddba11, count: 110 },
];

// ---- Shared by parent and child: the bases and the mutations, fixed by the seed. ----

function record(w, i) {
  return {
    names: { en: `Place ${i}`, de: `Ort ${i}` },
    country: { iso_code: ['DE', 'FR', 'JP'][i % 3], geoname_id: 1000 + i },
    location: [w.double(48.1 + i), w.float(11.5), { x: i }],
    flags: [true, false],
    big: [w.uint64(2n ** 63n + BigInt(i)), w.uint128(2n ** 100n), w.int32(-i)],
    raw: w.bytes(Buffer.from([i & 0xff, 0, 0xff])),
    empty: [{}, []],
  };
}

function bases() {
  const w = require('./helpers/mmdb-writer.js');
  const v4 = [];
  const v6 = [];
  for (let i = 0; i < 24; i++) {
    v4.push([`${1 + i}.${i * 7}.0.0/16`, i % 4 ? record(w, i) : `text ${i}`]);
    v6.push([`2001:db8:${i.toString(16)}::/48`, record(w, i + 100)]);
  }
  const shared = record(w, 999);
  return [
    w.writeDatabase({ ipVersion: 4, recordSize: 24, networks: v4 }),
    w.writeDatabase({
      ipVersion: 6,
      recordSize: 28,
      aliases: true,
      sharePointers: true,
      networks: [...v4, ...v6, ['1.2.3.0/24', shared], ['2001:db8:ff::/48', shared]],
    }),
    w.writeDatabase({
      ipVersion: 6,
      recordSize: 32,
      extraData: [w.label('t', 'pointed text'), w.label('m', { en: 'Pointed' })],
      networks: [
        ...v6,
        [
          '1.2.3.0/24',
          w.map([
            [w.pointer('t'), w.pointer('m')],
            ['names', w.pointer('m')],
          ]),
        ],
        ['1.2.4.0/24', w.array([w.pointer('t'), w.pointer('m'), {}])],
      ],
    }),
  ];
}

const INTERESTING = [0x00, 0xff, 0x7f, 0x80, 0x01, 0xe0, 0x20, 0x40, 0x5f, 0x1f, 0xab];

// One mutant: a base, a region to aim at, and one or two operations.
function mutate(rng, all) {
  const pick = (n) => Math.floor(rng() * n);
  const db = all[pick(all.length)];
  const src = db.buffer;
  const regions = [
    ['tree', 0, db.treeSize],
    ['data', db.dataSectionOffset, db.dataSectionOffset + db.dataSectionSize],
    ['metadata', db.metadataOffset, src.length],
    ['anywhere', 0, src.length],
  ];
  const [region, lo, hi] = regions[[0, 1, 1, 2, 3][pick(5)]];
  const at = () => lo + pick(Math.max(1, hi - lo));
  let bytes = Buffer.from(src);
  const steps = [];
  const operations = 1 + pick(2);
  for (let k = 0; k < operations; k++) {
    const kind = ['flip', 'flip', 'store', 'truncate', 'splice', 'insert', 'delete'][pick(7)];
    const p = Math.min(at(), bytes.length - 1);
    switch (kind) {
      case 'flip':
        for (let n = 1 + pick(4); n > 0; n--) {
          const q = Math.min(bytes.length - 1, p + pick(8));
          bytes[q] ^= 1 << pick(8);
        }
        break;
      case 'store':
        for (let n = 1 + pick(3); n > 0; n--) {
          const q = Math.min(bytes.length - 1, p + pick(4));
          bytes[q] = INTERESTING[pick(INTERESTING.length)];
        }
        break;
      case 'truncate':
        bytes = bytes.subarray(0, p);
        break;
      case 'splice': {
        // A piece of any base (often the same one) over this place: real-looking but misplaced.
        const other = all[pick(all.length)].buffer;
        const from = pick(other.length);
        const length = 1 + pick(Math.min(64, other.length - from));
        bytes = Buffer.concat([
          bytes.subarray(0, p),
          other.subarray(from, from + length),
          bytes.subarray(p + length),
        ]);
        break;
      }
      case 'insert': {
        const extra = Buffer.alloc(1 + pick(8));
        for (let i = 0; i < extra.length; i++)
          extra[i] = rng() < 0.5 ? INTERESTING[pick(INTERESTING.length)] : pick(256);
        bytes = Buffer.concat([bytes.subarray(0, p), extra, bytes.subarray(p)]);
        break;
      }
      default:
        bytes = Buffer.concat([bytes.subarray(0, p), bytes.subarray(p + 1 + pick(16))]);
        break;
    }
    steps.push(`${kind}@${p}`);
    if (bytes.length === 0) break;
  }
  return { bytes: Buffer.from(bytes), description: `${region}: ${steps.join(', ')}` };
}

function mutants(seed, count, all) {
  const rng = mulberry32(seed);
  const out = [];
  for (let i = 0; i < count; i++) out.push(mutate(rng, all));
  return out;
}

// ---- Child: exercise every mutant of one group through the module. ----

async function child(seed, count, folder, only) {
  const ipdex = require('../index.js');
  const { createExerciser } = require('../fuzz/exercise.js');
  const all = bases();
  const list = mutants(seed, count, all);
  const good = all[1].buffer;
  const exerciser = createExerciser(ipdex);
  const summary = { mutants: 0, opened: 0, refused: 0 };
  const progress = path.join(folder, 'progress.txt');
  for (let i = 0; i < list.length; i++) {
    if (only !== undefined && i !== only) continue;
    const { bytes, description } = list[i];
    summary.mutants++;
    const file = path.join(folder, `mutant-${i}.mmdb`);
    fs.writeFileSync(file, bytes);
    fs.writeFileSync(progress, `${i}\n${description}\n${file}\n`);
    const opened = exerciser.openEveryWay(
      file,
      bytes,
      good,
      `mutant ${i} (${description})`,
      i % 2 ? 'memory' : 'mmap',
    );
    if (i % 8 === 0) await exerciser.openAsync(file);
    if (opened) summary.opened++;
    else summary.refused++;
    // Unlinked files stay readable through maps that cursors may still hold, so this is safe.
    fs.unlinkSync(file);
  }
  fs.rmSync(progress, { force: true });
  process.stdout.write(JSON.stringify({ ...exerciser.stats, ...summary }));
}

if (process.argv[2] === CHILD_FLAG) {
  const [seed, count, folder, only] = process.argv.slice(3);
  child(Number(seed), Number(count), folder, only === undefined ? undefined : Number(only)).catch(
    (error) => {
      process.stderr.write(`${error.stack}\n`);
      process.exit(3);
    },
  );
} else {
  parent();
}

// ---- Parent: run the groups in parallel children and judge how they ended. ----

function parent() {
  const test = require('node:test');
  const assert = require('node:assert/strict');
  const { spawn } = require('node:child_process');
  const { tempDir } = require('./helpers/tmp.js');

  function runGroup({ seed, count }, only) {
    const folder = fs.mkdtempSync(path.join(tempDir(), `hostile-${seed}-`));
    const args = [__filename, CHILD_FLAG, String(seed), String(count), folder];
    if (only !== undefined) args.push(String(only));
    return new Promise((resolve) => {
      const proc = spawn(process.execPath, args, { stdio: ['ignore', 'pipe', 'pipe'] });
      let stdout = '';
      let stderr = '';
      proc.stdout.on('data', (d) => (stdout += d));
      proc.stderr.on('data', (d) => (stderr += d));
      const timer = setTimeout(() => proc.kill('SIGKILL'), 120_000);
      proc.on('close', (status, signal) => {
        clearTimeout(timer);
        let last = '';
        try {
          last = fs.readFileSync(path.join(folder, 'progress.txt'), 'utf8');
        } catch {
          // finished: no progress file left behind
        }
        resolve({ seed, status, signal, stdout, stderr, last, folder });
      });
    });
  }

  function judge(result) {
    if (result.status !== 0 || result.signal !== null) {
      let where = '';
      if (result.last) {
        const [i, description, file] = result.last.split('\n');
        // Keep the mutant outside the folder that is removed at exit.
        const kept = path.join(os.tmpdir(), `ipdex-hostile-${result.seed}-${i}.mmdb`);
        try {
          fs.copyFileSync(file, kept);
        } catch {
          // the mutant was not written yet
        }
        where =
          `\nlast mutant: ${i} (${description}), kept as ${kept}` +
          `\nrerun it alone with IPDEX_HOSTILE_ONLY=${result.seed}:${i}`;
      }
      assert.fail(
        `child for seed ${result.seed} ended with status ${result.status}, signal ` +
          `${result.signal}${where}\n${result.stderr.slice(-4000)}`,
      );
    }
    const stats = JSON.parse(result.stdout);
    assert.deepEqual(stats.bad, [], 'failures that are not Errors with a code');
    return stats;
  }

  const only = process.env.IPDEX_HOSTILE_ONLY;
  if (only) {
    test('the one mutant named by IPDEX_HOSTILE_ONLY', async () => {
      const [seed, index] = only.split(':').map(Number);
      judge(await runGroup({ seed, count: index + 1 }, index));
    });
    return;
  }

  test('mutated databases never crash the process and fail only with coded Errors', async (t) => {
    const results = await Promise.all(GROUPS.map((group) => runGroup(group)));
    const total = { mutants: 0, opened: 0, refused: 0, calls: 0, errors: 0, entries: 0, codes: {} };
    for (const result of results) {
      const stats = judge(result);
      for (const key of ['mutants', 'opened', 'refused', 'calls', 'errors', 'entries'])
        total[key] += stats[key];
      for (const [code, n] of Object.entries(stats.codes))
        total.codes[code] = (total.codes[code] ?? 0) + n;
    }
    assert.equal(
      total.mutants,
      GROUPS.reduce((n, g) => n + g.count, 0),
    );
    // The mutations must reach both sides: files that are refused at open, and files that open
    // and then fail inside lookups and walks; otherwise the test proves little.
    assert.ok(total.refused > total.mutants / 10, `only ${total.refused} mutants were refused`);
    assert.ok(total.opened > total.mutants / 3, `only ${total.opened} mutants opened`);
    assert.ok(total.entries > 0, 'no walk produced a network');
    assert.ok(total.codes.GenericFailure > 0, 'no bad-data failure was met');
    t.diagnostic(
      `${total.mutants} mutants, ${total.opened} opened, ${total.refused} refused; ` +
        `${total.calls} calls, ${total.errors} failed (${JSON.stringify(total.codes)}); ` +
        `${total.entries} networks walked`,
    );
  });
}
