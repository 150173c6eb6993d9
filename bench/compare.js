'use strict';

// Compares the module built from this working tree with the module built from another revision,
// both loaded into one process and measured in alternating passes: on a shared machine whose
// speed drifts from one minute to the next, that is the fair way to see a few percent.
//
//   npm run bench:compare                  against HEAD
//   npm run bench:compare -- --rev main~3  against any revision that builds with tools/build.js
//   npm run bench:compare -- --only get,walk --rounds 15
//   npm run bench:compare -- --db-kind uniform   another bench database (see databases.js:
//                                                dbip-city, iptoasn-country, ...)
//
// The other revision is built in a folder under the system's temporary folder, kept between runs
// so that the next build is incremental. Prints, per measurement, the median time of a pass for
// each build and their ratio (below 1: this tree is faster).

const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { parseArgs } = require('node:util');
const { ensureBenchDatabase, databaseOf, DEFAULT_KIND } = require('./databases');
const { addressesWithRecords } = require('./addresses');

const root = path.join(__dirname, '..');

function buildRevision(rev) {
  const commit = execFileSync('git', ['rev-parse', rev], { cwd: root, encoding: 'utf8' }).trim();
  const folder = path.join(os.tmpdir(), `ipdex-compare-${commit.slice(0, 12)}`);
  if (!fs.existsSync(path.join(folder, 'build', 'Release', 'ipdex.node'))) {
    fs.mkdirSync(folder, { recursive: true });
    const archive = spawnSync('sh', ['-c', `git archive ${commit} | tar -x -C "${folder}"`], { cwd: root, stdio: 'inherit' });
    if (archive.status !== 0) throw new Error(`cannot check out ${rev}`);
    // A build that failed before leaves its folder, link included.
    const modules = path.join(folder, 'node_modules');
    if (!fs.existsSync(modules)) fs.symlinkSync(path.join(root, 'node_modules'), modules, 'dir');
    const built = spawnSync(process.execPath, ['tools/build.js'], { cwd: folder, stdio: 'inherit' });
    if (built.status !== 0) throw new Error(`cannot build ${rev} (run it through npm run bench:compare, which puts node-gyp on the PATH)`);
  }
  return { commit, folder };
}

function walk(reader) {
  const cursor = reader.networkCursor();
  for (let page = cursor.nextPage(1000); page.length > 0; page = cursor.nextPage(1000));
  cursor.close();
}

const MEASUREMENTS = {
  get: (reader, ips) => () => ips.forEach((a) => reader.get(a)),
  getMany: (reader, ips, batches) => () => batches.forEach((b) => reader.getMany(b)),
  getPath: (reader, ips, batches, onePath) => () => ips.forEach((a) => reader.getPath(a, onePath)),
  walk: (reader) => () => walk(reader),
};

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[sorted.length >> 1];
}

function main() {
  const { values } = parseArgs({
    options: {
      rev: { type: 'string', default: 'HEAD' },
      only: { type: 'string' },
      rounds: { type: 'string', default: '9' },
      db: { type: 'string' },
      'db-kind': { type: 'string', default: DEFAULT_KIND },
    },
  });
  const { commit, folder } = buildRevision(values.rev);
  const file = values.db ?? ensureBenchDatabase(values['db-kind'], { log: console.log });
  const onePath = values.db ? ['country', 'iso_code'] : databaseOf(values['db-kind']).path;
  const builds = [['this tree', require(root)], [commit.slice(0, 12), require(folder)]];
  const readers = builds.map(([, module]) => module.openReader(file));
  const ips = addressesWithRecords(readers[0], 50000);
  const batches = [];
  for (let i = 0; i < ips.length; i += 1000) batches.push(ips.slice(i, i + 1000));
  const names = values.only ? values.only.split(',') : Object.keys(MEASUREMENTS);
  const rounds = Math.max(3, Number.parseInt(values.rounds, 10) || 9);
  console.log(`${file}: this tree against ${values.rev} (${commit.slice(0, 12)}), ${rounds} rounds`);
  for (const name of names) {
    const make = MEASUREMENTS[name];
    if (!make) throw new Error(`no measurement ${name}; there are ${Object.keys(MEASUREMENTS).join(', ')}`);
    const passes = readers.map((reader) => make(reader, ips, batches, onePath));
    const times = passes.map(() => []);
    passes.forEach((pass) => pass());
    for (let round = 0; round < rounds; round++) {
      // Alternate which build goes first, so that neither always runs after the other.
      const order = round % 2 ? [1, 0] : [0, 1];
      for (const i of order) {
        const started = process.hrtime.bigint();
        passes[i]();
        times[i].push(Number(process.hrtime.bigint() - started) / 1e6);
      }
    }
    const [mine, theirs] = times.map(median);
    console.log(`${name.padEnd(10)} ${mine.toFixed(1).padStart(9)} ms  ${theirs.toFixed(1).padStart(9)} ms  ratio ${(mine / theirs).toFixed(3)}`);
  }
  readers.forEach((reader) => reader.close());
}

main();
