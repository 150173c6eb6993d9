'use strict';

// ipdex export made from the native text: the same bytes as the lines toJson and csvField make
// of every record and selected value, --out writing its file whole or not at all, and failures
// to write as one line with exit 1.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const ipdex = require('../index.js');
const pkg = require('../package.json');
const { writeDatabase, uint16, uint64, uint128, bytes, double, float, int32, string, map, recordAt } =
  require('./helpers/mmdb-writer.js');
const { writeTemp, tempDir } = require('./helpers/tmp.js');
const { toJson, csvField } = require('../lib/cli/common.js');
const { BAD_DATA_MESSAGE: BAD_DATA } = require('./helpers/errors.js');

const BIN = path.join(__dirname, '..', pkg.bin.ipdex);

function run(args) {
  const result = spawnSync(process.execPath, [BIN, ...args], { encoding: 'utf8' });
  return { code: result.status, stdout: result.stdout, stderr: result.stderr };
}

// Records of every type; `v` is what the --path runs select, so that each type is a field too.
const VALUES = [
  'plain', 'a,b', 'say "hi"', 'two\nlines', 'cr\rhere', 'NaN', 'Infinity', '', 'Zürich 東京', '123', 'true',
  'hello, "world"', ' [1]', '"quoted"', 'null island',
  string(Buffer.from([0x61, 0xff, 0x62])), 'tab\tand \u0001',
  double(NaN), double(Infinity), double(-Infinity), double(-0), double(0.1), double(1e21), float(1.1),
  uint16(7), int32(-5), uint64(2n ** 64n - 1n), uint128(2n ** 128n - 1n), true, false,
  bytes(Buffer.from([0, 1, 2, 255])), bytes(Buffer.alloc(0)),
  [], {}, [1, 'x', { y: true }], { en: 'map', 'a,b': '"q"' },
  map([['b', 1], ['7', 2], ['b', 3]]),
];
const networks = [];
VALUES.forEach((v, i) => {
  networks.push([`10.0.${i}.0/24`, { v, n: i }]);
  networks.push([`10.1.${i}.0/24`, v]);
});
networks.push(['10.0.200.0/24', { other: 'no v here' }]);
const everyType = writeTemp(writeDatabase({ ipVersion: 4, networks }).buffer);
const corrupt = writeTemp(writeDatabase({
  ipVersion: 4,
  networks: [['1.0.0.0/24', { fine: true }], ['1.0.1.0/24', recordAt(1 << 20)]],
}).buffer);

// The lines as the export wrote them from host values, before it wrote native text; but for
// strings in the record column that would read as JSON or hold a carriage return, which are
// written as JSON.
function reference(file, { format = 'jsonl', path: selection, network } = {}) {
  const reader = ipdex.openReader(file);
  const walk = [...ipdex.networks(reader, { network, path: selection === undefined ? undefined : [selection] })];
  if (format === 'csv') {
    const field = (v) =>
      selection === undefined && typeof v === 'string' && /^[ \t\n\r]*(?:$|[{["\-0-9tfn])|\r/.test(v)
        ? csvField(JSON.stringify(v))
        : csvField(v);
    return [`network,${csvField(selection ?? 'record')}`, ...walk.map(([n, v]) => `${n},${field(v)}`), ''].join('\n');
  }
  const field = selection === undefined ? 'record' : 'value';
  return walk.map(([n, v]) => `{"network":${JSON.stringify(n)},"${field}":${toJson(v, '', '')}}\n`).join('');
}

test('export writes the lines toJson and csvField make of every value', () => {
  for (const format of ['jsonl', 'csv']) {
    for (const selection of [undefined, 'v']) {
      const args = ['export', '--db', everyType, '--format', format];
      // Under 10.0.0.0/16 every record is a map: a path would fail on the others.
      const network = selection === undefined ? undefined : '10.0.0.0/16';
      if (selection !== undefined) args.push('--path', selection, network);
      const result = run(args);
      const why = args.join(' ');
      assert.equal(result.stderr, '', why);
      assert.equal(result.code, 0, why);
      assert.equal(result.stdout, reference(everyType, { format, path: selection, network }), why);
    }
  }
  // The strings "NaN" and "Infinity" are fields as they are; the numbers keep their quotes.
  const csv = run(['export', '--db', everyType, '--format', 'csv', '--path', 'v', '10.0.0.0/16']).stdout;
  const nan = VALUES.findIndex((v) => v.kind === 'double' && Number.isNaN(v.value));
  assert.ok(csv.includes(`\n10.0.${VALUES.indexOf('NaN')}.0/24,NaN\n`));
  assert.ok(csv.includes(`\n10.0.${nan}.0/24,"""NaN"""\n`));
});

test('a CSV export of string records builds back the same strings', () => {
  const strings = networks.filter(([network, v]) => network.startsWith('10.1.') && typeof v === 'string');
  const source = writeTemp(writeDatabase({ ipVersion: 4, networks: strings }).buffer);
  const csv = writeTemp(Buffer.from(run(['export', '--db', source, '--format', 'csv']).stdout), 'strings.csv');
  const out = path.join(fs.mkdtempSync(path.join(tempDir(), 'strings-')), 'rebuilt.mmdb');
  const built = run(['build', '--in', csv, '--out', out, '--ip-version', '4', '--database-type', 'T']);
  assert.equal(built.code, 0, built.stderr);
  assert.equal(run(['export', '--db', out]).stdout, run(['export', '--db', source]).stdout);
});

test('export --out writes the file whole, and leaves nothing where it fails', () => {
  const folder = fs.mkdtempSync(path.join(tempDir(), 'out-'));
  const target = path.join(folder, 'networks.jsonl');
  const done = run(['export', '--db', everyType, '--out', target]);
  assert.deepEqual(done, { code: 0, stdout: '', stderr: '' });
  assert.equal(fs.readFileSync(target, 'utf8'), reference(everyType));
  assert.deepEqual(fs.readdirSync(folder), ['networks.jsonl']);

  // A walk that fails: the earlier file stays as it was, and no temporary file is left.
  const failed = run(['export', '--db', corrupt, '--out', target, '--format', 'csv']);
  assert.deepEqual(failed, { code: 1, stdout: '', stderr: `ipdex export: after 0 networks: ${BAD_DATA}\n` });
  assert.equal(fs.readFileSync(target, 'utf8'), reference(everyType));
  assert.deepEqual(fs.readdirSync(folder), ['networks.jsonl']);

  const fresh = path.join(folder, 'never.csv');
  assert.equal(run(['export', '--db', corrupt, '--out', fresh]).code, 1);
  assert.deepEqual(fs.readdirSync(folder), ['networks.jsonl']);
});

test('an output that cannot be written is one line on standard error and exit 1', () => {
  const missing = path.join(tempDir(), 'no-such-folder', 'out.jsonl');
  assert.deepEqual(run(['export', '--db', everyType, '--out', missing]), {
    code: 1,
    stdout: '',
    stderr: `ipdex export: cannot write ${missing}: ENOENT: no such file or directory\n`,
  });
  assert.equal(run(['export', '--out', '']).code, 2);
  if (fs.existsSync('/dev/full')) {
    const full = spawnSync(process.execPath, [BIN, 'export', '--db', everyType], {
      encoding: 'utf8',
      stdio: ['ignore', fs.openSync('/dev/full', 'w'), 'pipe'],
    });
    assert.equal(full.status, 1);
    assert.match(full.stderr, /^ipdex: cannot write standard output: ENOSPC[^\n]*\n$/);
  }
});

test('export, diff and networks() name the network and the step where a path does not fit a record', () => {
  // 2,100 maps, then one record whose city is a string: the misfit lies in the third chunk of
  // export's walk and the first page of diff's.
  const entries = Array.from({ length: 2100 }, (_, i) => [`10.${i >> 8}.${i & 255}.0/24`, { city: { en: `c${i}` } }]);
  const misfits = writeTemp(writeDatabase({
    ipVersion: 4,
    networks: [...entries, ['10.9.0.0/24', { city: 'Exampleton' }], ['11.0.0.0/8', ['a']], ['12.0.0.0/8', recordAt(1 << 20)]],
  }).buffer);
  const reader = ipdex.openReader(misfits);
  const library = (options) => {
    try {
      for (const entry of ipdex.networks(reader, options)) assert.ok(entry);
      return { code: 0 };
    } catch (error) {
      return { code: error.code, stderr: error.message };
    }
  };
  const reason = 'does not fit the record of 10.9.0.0/24: city is a string, not a map';
  const cases = [
    [run(['export', '--db', misfits, '--path', 'city.en']), 2, `ipdex export: --path city.en ${reason} (after 2000 networks)\n`],
    [run(['export', '--db', misfits, '--path', 'city.en', '--format', 'csv', '10.9.0.0/16']), 2,
      `ipdex export: --path city.en ${reason} (after 0 networks)\n`],
    [run(['export', '--db', misfits, '--path', '["city","en"]', '--typed', '10.9.0.0/16']), 2,
      'ipdex export: --path ["city","en"] does not fit the record of 10.9.0.0/24: ["city"] is a string, not a map (after 0 networks)\n'],
    [run(['export', '--db', misfits, '--path', 'city', '11.0.0.0/8']), 2,
      'ipdex export: --path city does not fit the record of 11.0.0.0/8: the record is an array, not a map (after 0 networks)\n'],
    [run(['diff', '--path', 'city.en', misfits, everyType]), 2, `ipdex diff: --path city.en does not fit the record of 10.9.0.0/24 in ${misfits}: city is a string, not a map\n`],
    [library({ path: ['city', 'en'] }), 'InvalidArg', `path city.en ${reason}`],
    [library({ path: ['city', 'en'], pageSize: 7, json: true }), 'InvalidArg', `path city.en ${reason}`],
    // A corrupt record is still the database's fault, with or without a path.
    [run(['export', '--db', misfits, '--path', 'city', '12.0.0.0/8']), 1, `ipdex export: after 0 networks: ${BAD_DATA}\n`],
    [library({ network: '12.0.0.0/8', path: ['city'] }), 'GenericFailure', BAD_DATA],
  ];
  for (const [result, code, stderr] of cases) {
    assert.equal(result.stderr, stderr);
    assert.equal(result.code, code, stderr);
  }
  // What was written before the failing chunk is there, and the count says so.
  assert.equal(run(['export', '--db', misfits, '--path', 'city.en']).stdout.split('\n').length - 1, 2000);
  // The native member keeps its own error.
  const cursor = reader.networkCursor('10.9.0.0/16', false, false, false, ['city', 'en']);
  assert.throws(() => cursor.nextPage(10), { code: 'GenericFailure', message: BAD_DATA });
});
