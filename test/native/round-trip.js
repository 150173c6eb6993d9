'use strict';

// The typed round trip, checked at the level of the format's types: for a table of fixtures
// (every type, in each record size, IPv4 and IPv6, with and without IPv4 aliases) and the sample
// database, and for any database named after the checker, runs
//   ipdex export --typed --db A | ipdex build --in - --out B
// with no other option, then the native checker (roundtrip_check.cc), which compares A and B
// value by value with their types, and B's size against 1.02 times A's.
//
//   node test/native/round-trip.js CHECKER [DB.mmdb ...]

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync, execFileSync } = require('node:child_process');

const { writeDatabase, uint16, uint32, int32, uint64, uint128, double, float, bytes, map } =
  require('../helpers/mmdb-writer.js');

const ROOT = path.join(__dirname, '..', '..');
const BIN = path.join(ROOT, 'bin', 'ipdex.js');

// Every type, the values at the edges of what a bare JSON value can say, and the maps whose keys
// a JSON object would reorder, merge or take for a type.
const EVERY_TYPE = {
  text: 'a "quoted"\tvalue, é 東京',
  empty: '',
  u16: uint16(65535),
  u16zero: uint16(0),
  u32small: uint32(7),
  u32: uint32(4294967295),
  i32neg: int32(-5),
  i32pos: int32(7),
  i32min: int32(-(2 ** 31)),
  u64small: uint64(7),
  u64: uint64(2n ** 64n - 1n),
  u128small: uint128(1),
  u128: uint128(2n ** 128n - 1n),
  fraction: double(2.5),
  whole: double(13),
  negativeZero: double(-0),
  nan: double(NaN),
  infinity: double(Infinity),
  negativeInfinity: double(-Infinity),
  huge: double(1e300),
  tiny: double(5e-324),
  single: float(1.1),
  singleWhole: float(3),
  singleNan: float(NaN),
  singleMax: float(3.4028234663852886e38),
  yes: true,
  no: false,
  raw: bytes(Buffer.from([0, 1, 255])),
  rawEmpty: bytes(Buffer.alloc(0)),
  list: [1, 'two', { three: 3 }, [], {}],
  keys: map([['b', 1], ['17', 2], ['b', 3], ['$uint32', 4], ['__proto__', 5], ['', 6]]),
  wrapperLike: map([['$double', 1]]),
  nested: { deep: { list: [double(1), uint64(2), float(-0)] } },
};

function fixture(ipVersion, recordSize, aliases) {
  const networks = [
    ['1.2.3.0/24', EVERY_TYPE],
    ['1.2.4.0/23', { text: 'other', n: uint32(5) }],
    ['5.0.0.0/8', 'a string record'],
    ['6.6.6.6/32', [uint16(1), double(2)]],
    ['7.0.0.0/9', uint64(9)],
  ];
  if (ipVersion === 6) {
    networks.push(['2001:db8::/32', EVERY_TYPE], ['2001:db9::/48', { v6: true, n: int32(1) }]);
  }
  return writeDatabase({
    ipVersion,
    recordSize,
    aliases,
    metadata: {
      database_type: 'Every-Type',
      languages: ['en', 'de'],
      description: { en: 'every type', de: 'jeder Typ' },
      binary_format_minor_version: 3,
      build_epoch: 1234567890,
    },
    networks,
  }).buffer;
}

// Runs the round trip of one file; returns what the checker printed and the sizes.
function roundTrip(checker, source, folder) {
  const rebuilt = path.join(folder, `${path.basename(source, '.mmdb')}.rebuilt.mmdb`);
  const pipe = `"${process.execPath}" "${BIN}" export --typed --db "${source}" | "${process.execPath}" "${BIN}" build --in - --out "${rebuilt}"`;
  const built = spawnSync('sh', ['-c', pipe], { encoding: 'utf8', env: { ...process.env, SOURCE_DATE_EPOCH: '' } });
  assert.equal(built.status, 0, `${source}: ${built.stderr}`);
  const checked = spawnSync(checker, [source, rebuilt], { encoding: 'utf8' });
  assert.equal(checked.status, 0, `${source}: ${checked.stderr}${checked.stdout}`);
  const sizes = [fs.statSync(source).size, fs.statSync(rebuilt).size];
  return { report: checked.stdout.trim(), sizes, rebuilt };
}

function main() {
  const [checker, ...databases] = process.argv.slice(2);
  if (checker === undefined) throw new Error('usage: node test/native/round-trip.js CHECKER [DB.mmdb ...]');
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'ipdex-round-trip-'));
  try {
    const sources = [path.join(ROOT, 'sample', 'sample.mmdb')];
    for (const ipVersion of [4, 6]) {
      for (const recordSize of [24, 28, 32]) {
        for (const aliases of ipVersion === 6 ? [true, false] : [false]) {
          const file = path.join(folder, `every-type-v${ipVersion}-${recordSize}${aliases ? '-aliases' : ''}.mmdb`);
          fs.writeFileSync(file, fixture(ipVersion, recordSize, aliases));
          sources.push(file);
        }
      }
    }
    for (const source of sources) {
      const { report, sizes, rebuilt } = roundTrip(checker, source, folder);
      // The fixtures' writer shares nothing through pointers: only the sample's size is its
      // writer's own, and equal to ours within the bound.
      if (source.endsWith('sample.mmdb')) assert.ok(sizes[1] <= sizes[0] * 1.02, `${source}: ${sizes}`);
      // The rebuilt file's own typed export is the original's, line for line.
      const again = execFileSync(process.execPath, [BIN, 'export', '--typed', '--db', rebuilt]);
      const first = execFileSync(process.execPath, [BIN, 'export', '--typed', '--db', source]);
      const body = (text) => text.toString().replace(/"node_count":\d+,/, '');
      assert.equal(body(again), body(first), source);
      console.log(`${path.basename(source)}: ${report}`);
    }
    for (const source of databases) {
      const started = process.hrtime.bigint();
      const { report, sizes } = roundTrip(checker, source, folder);
      const seconds = Number(process.hrtime.bigint() - started) / 1e9;
      const ratio = sizes[1] / sizes[0];
      console.log(`${source}: ${report}; ${sizes[0]} -> ${sizes[1]} bytes (${ratio.toFixed(4)}x) in ${seconds.toFixed(1)} s`);
      assert.ok(ratio <= 1.02, `${source}: the rebuilt file is ${ratio.toFixed(4)} times the original`);
    }
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
}

main();
