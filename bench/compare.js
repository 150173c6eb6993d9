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
//   npm run bench:compare -- --db FILE     any database file, a third party's real one say
//   npm run bench:compare -- --rev a,b,c   several revisions in one process, each against this tree
//   npm run bench:compare -- --walk-networks 100000   walk only that many networks (whole /8s)
//   npm run bench:compare -- --path city --only get,getPath,getWithPrefixLength,getCached
//   npm run bench:compare -- --only get,getRead,getStringify   get, and get followed by a read of
//                                          a few properties or by JSON.stringify of the record
//
// The other revision is built in a folder under the system's temporary folder, kept between runs
// so that the next build is incremental. Prints, per measurement, the median time of a pass for
// each build and their ratio (below 1: this tree is faster). With several revisions, all the
// builds take turns in every round, in an order that rotates from round to round, and each ratio
// is this tree's median over that revision's, measured in the same rounds.

const path = require('node:path');
const { parseArgs } = require('node:util');
const { ensureBenchDatabase, databaseOf, DEFAULT_KIND } = require('./databases');
const { addressesWithRecords } = require('./addresses');
const { recordUse } = require('./lookups');
const { buildRevision } = require('./revisions');

const root = path.join(__dirname, '..');

function walk(reader, blocks) {
  for (const block of blocks) {
    const cursor = reader.networkCursor(block);
    for (let page = cursor.nextPage(1000); page.length > 0; page = cursor.nextPage(1000));
    cursor.close();
  }
}

function countNetworks(reader, block) {
  const cursor = reader.networkCursor(block);
  let count = 0;
  for (let page = cursor.nextPage(1000); page.length > 0; page = cursor.nextPage(1000)) count += page.length;
  cursor.close();
  return count;
}

// What a walk covers: the whole database, or, for a bounded walk, whole /8 blocks of IPv4 taken
// in the order the seeded addresses first reach them, until they hold `limit` networks.
function walkBlocks(reader, ips, limit) {
  if (!limit) return { blocks: [null], networks: null };
  const blocks = [];
  let networks = 0;
  for (const ip of ips) {
    if (networks >= limit) break;
    if (ip.includes(':')) continue;
    const block = `${ip.split('.')[0]}.0.0.0/8`;
    if (blocks.includes(block)) continue;
    blocks.push(block);
    networks += countNetworks(reader, block);
  }
  return { blocks, networks };
}

const MEASUREMENTS = {
  get: ({ reader }, { ips }) => () => ips.forEach((a) => reader.get(a)),
  getMany: ({ reader }, { batches }) => () => batches.forEach((b) => reader.getMany(b)),
  getPath: ({ reader }, { ips, path: p }) => () => ips.forEach((a) => reader.getPath(a, p)),
  walk: ({ reader }, { blocks }) => () => walk(reader, blocks),
  getWithPrefixLength: ({ reader }, { ips }) => () => ips.forEach((a) => reader.getWithPrefixLength(a)),
  // A reader with a record cache smaller than the set of records the addresses reach.
  getCached: ({ cached }, { ips }) => () => ips.forEach((a) => cached.get(a)),
  // get, then what a program does with the record (see recordUse in lookups.js): records
  // that are slower to use show here.
  getRead: ({ reader }, { ips, use }) => () => ips.forEach((a) => use.read(reader.get(a))),
  getStringify: ({ reader }, { ips, use }) => () => ips.forEach((a) => use.stringify(reader.get(a))),
};
const DEFAULT_MEASUREMENTS = ['get', 'getMany', 'getPath', 'walk'];
const CACHE_SIZE = 4096;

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
      'walk-networks': { type: 'string' },
      // The path getPath selects, keys joined with dots: one the database's records have (by
      // default the bench database's own).
      path: { type: 'string' },
    },
  });
  const revs = values.rev.split(',').filter((rev) => rev !== '');
  const others = revs.map(buildRevision);
  const file = values.db ?? ensureBenchDatabase(values['db-kind'], { log: console.log });
  const builds = [['this tree', require(root)], ...others.map(({ folder }, i) => [revs[i], require(folder)])];
  const names = values.only ? values.only.split(',') : DEFAULT_MEASUREMENTS;
  const unknown = names.filter((name) => !MEASUREMENTS[name]);
  if (unknown.length > 0) throw new Error(`no measurement ${unknown.join(', ')}; there are ${Object.keys(MEASUREMENTS).join(', ')}`);
  const readers = builds.map(([, module]) => ({
    reader: module.openReader(file),
    cached: names.includes('getCached') ? module.openReader(file, null, CACHE_SIZE) : null,
  }));
  const ips = addressesWithRecords(readers[0].reader, 50000);
  const batches = [];
  for (let i = 0; i < ips.length; i += 1000) batches.push(ips.slice(i, i + 1000));
  const walkLimit = Number.parseInt(values['walk-networks'] ?? '', 10) || 0;
  const { blocks, networks } = names.includes('walk') ? walkBlocks(readers[0].reader, ips, walkLimit) : { blocks: [] };
  const onePath = values.path?.split('.') ?? (values.db ? ['country', 'iso_code'] : databaseOf(values['db-kind']).path);
  const use = recordUse(readers[0].reader.get(ips[0]), onePath);
  const inputs = { ips, batches, blocks, path: onePath, use };
  const rounds = Math.max(3, Number.parseInt(values.rounds, 10) || 9);
  const against = others.map(({ commit }, i) => `${revs[i]} (${commit.slice(0, 12)})`).join(', ');
  console.log(`${file}: this tree against ${against}, ${rounds} rounds, node ${process.version}`);
  console.log(`${ips.length} addresses${networks == null ? '' : `; walk: ${networks} networks in ${blocks.join(' ')}`}`);
  for (const name of names) {
    const passes = readers.map((reader) => MEASUREMENTS[name](reader, inputs));
    const times = passes.map(() => []);
    passes.forEach((pass) => pass());
    for (let round = 0; round < rounds; round++) {
      // Rotate which build goes first, so that none always runs after another.
      for (let k = 0; k < passes.length; k++) {
        const i = (round + k) % passes.length;
        const started = process.hrtime.bigint();
        passes[i]();
        times[i].push(Number(process.hrtime.bigint() - started) / 1e6);
      }
    }
    const [mine, ...theirs] = times.map(median);
    theirs.forEach((their, i) => {
      const label = others.length > 1 ? `  ${revs[i]}` : '';
      console.log(`${name.padEnd(19)} ${mine.toFixed(1).padStart(9)} ms  ${their.toFixed(1).padStart(9)} ms  ratio ${(mine / their).toFixed(3)}${label}`);
    });
  }
  for (const { reader, cached } of readers) {
    reader.close();
    cached?.close();
  }
}

main();
