'use strict';

// ipdex export --typed and its build: the text of each type, the metadata line and what build
// makes of it, and the typed lines build refuses. The type-level comparison of whole databases
// (every type in each record size and IP version) is test/native/round-trip.js, run by
// `npm run test:native`.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const ipdex = require('../index.js');
const { writeDatabase, uint16, uint32, uint64, uint128, bytes, double, float, int32, map } =
  require('./helpers/mmdb-writer.js');
const { writeTemp, tempDir } = require('./helpers/tmp.js');
const { runCommand } = require('./helpers/cli.js');
const { mulberry32 } = require('./helpers/random.js');

function outFile(name) {
  return path.join(fs.mkdtempSync(path.join(tempDir(), 'typed-')), name);
}

// Each stored value and its typed text: bare where `ipdex build` reads the bare JSON back as the
// same type, else a one-member "$" object.
const TYPED_TEXT = [
  ['text "q"', '"text \\"q\\""'],
  [true, 'true'],
  [uint16(7), '7'],
  [uint32(7), '{"$uint32":7}'],
  [uint32(70000), '70000'],
  [int32(-5), '-5'],
  [int32(5), '{"$int32":5}'],
  [uint64(7), '{"$uint64":"7"}'],
  [uint128(2n ** 128n - 1n), '{"$uint128":"340282366920938463463374607431768211455"}'],
  [double(2.5), '2.5'],
  [double(13), '{"$double":13}'],
  [double(-0), '{"$double":-0}'],
  [double(1e21), '{"$double":1e+21}'],
  [double(NaN), '{"$double":"NaN"}'],
  [double(-Infinity), '{"$double":"-Infinity"}'],
  [float(1.1), '{"$float":1.1}'],
  [float(Infinity), '{"$float":"Infinity"}'],
  [bytes(Buffer.from([0, 1, 255])), '{"$bytes":"AAH/"}'],
  [[uint16(1), [], {}], '[1,[],{}]'],
  [{ __proto__: null, b: 1, a: 2 }, '{"b":{"$uint32":1},"a":{"$uint32":2}}'],
  [map([['b', 'x'], ['17', 'y'], ['b', 'z']]), '{"$map":[["b","x"],["17","y"],["b","z"]]}'],
  [map([['$uint16', uint16(1)]]), '{"$map":[["$uint16",1]]}'],
  [map([['__proto__', true]]), '{"__proto__":true}'],
];

const METADATA = {
  database_type: 'Typed-Test',
  languages: ['en', 'de'],
  description: { en: 'typed', de: 'typisiert' },
  binary_format_minor_version: 3,
  build_epoch: 1234567890,
};

function typedSource(aliases = true) {
  const networks = TYPED_TEXT.map(([value], i) => [`10.0.${i}.0/24`, { v: value }]);
  // Neighbours with one record: build reads its text once.
  networks.push(['10.1.0.0/24', { same: float(2) }], ['10.1.1.0/24', { same: float(2) }], ['2001:db8::/32', 'v6']);
  return writeTemp(writeDatabase({ ipVersion: 6, recordSize: 32, aliases, metadata: METADATA, networks }).buffer);
}

test('typed export: each type\'s text, and a build with no options gives back the same export', () => {
  const source = typedSource();
  const exported = runCommand('export', ['--typed', '--db', source]);
  assert.equal(exported.code, 0, exported.stderr);
  const lines = exported.stdout.split('\n').filter((line) => !line.endsWith('"record":null}'));
  TYPED_TEXT.forEach(([, text], i) => {
    assert.equal(lines[i + 1], `{"network":"10.0.${i}.0/24","record":{"v":${text}}}`);
  });
  const out = outFile('typed.mmdb');
  const built = runCommand('build', ['--in', '-', '--out', out], exported.stdout);
  assert.equal(built.code, 0, built.stderr);
  assert.equal(runCommand('export', ['--typed', '--db', out]).stdout, exported.stdout);
  // The plain export is what it was.
  assert.equal(runCommand('export', ['--db', out]).stdout, runCommand('export', ['--db', source]).stdout);
});

test('export --typed | build keeps the prefix length of every address, those without a record too', () => {
  const v4 = writeTemp(writeDatabase({
    ipVersion: 4,
    recordSize: 24,
    networks: TYPED_TEXT.map(([value], i) => [`10.${i}.0.0/${16 + (i % 9)}`, { v: value }]).concat([['192.0.2.0/24', 'x']]),
  }).buffer);
  const random = mulberry32(27);
  const sample = Array.from({ length: 400 }, (_, i) => {
    const word = () => Math.floor(random() * 65536);
    const quad = () => [0, 0, 0, 0].map(() => Math.floor(random() * 256)).join('.');
    return [quad(), `::ffff:${quad()}`, `2002:${word().toString(16)}::1`, Array.from({ length: 8 }, word).map((w) => w.toString(16)).join(':')][i % 4];
  });
  for (const [name, source] of [['IPv6 with aliases', typedSource(true)], ['IPv6 without', typedSource(false)], ['IPv4', v4]]) {
    const exported = runCommand('export', ['--typed', '--db', source]).stdout;
    assert.match(exported, /"record":null}\n/, name);
    const out = outFile('prefixes.mmdb');
    const built = runCommand('build', ['--in', '-', '--out', out], exported);
    assert.equal(built.code, 0, built.stderr);
    const [original, rebuilt] = [source, out].map((file) => ipdex.openReader(file));
    // The first address of every network, records or none, then addresses anywhere.
    const walked = [...ipdex.networks(original, { reportUnassigned: true })].map(([network]) => network.split('/')[0]);
    const ips = original.metadata().ipVersion === 4 ? walked.concat(sample.filter((ip) => !ip.includes(':'))) : walked.concat(sample);
    for (const ip of ips) assert.deepEqual(rebuilt.getWithPrefixLength(ip), original.getWithPrefixLength(ip), `${name}: ${ip}`);
    assert.equal(rebuilt.metadata().nodeCount, original.metadata().nodeCount, name);
  }
  // A typed export made before the empty networks were listed still builds the same records.
  const source = typedSource();
  const older = runCommand('export', ['--typed', '--db', source]).stdout.split('\n').filter((line) => !line.endsWith('"record":null}')).join('\n');
  const out = outFile('older.mmdb');
  assert.equal(runCommand('build', ['--in', '-', '--out', out], older).code, 0);
  assert.equal(runCommand('export', ['--db', out]).stdout, runCommand('export', ['--db', source]).stdout);
});

test('the typed export carries the metadata and the IPv4 aliases, which options override', () => {
  for (const aliases of [true, false]) {
    const source = typedSource(aliases);
    const exported = runCommand('export', ['--typed', '--db', source]).stdout;
    const header = JSON.parse(exported.slice(0, exported.indexOf('\n')));
    assert.deepEqual(header, {
      typedExport: 1,
      metadata: {
        binary_format_major_version: 2,
        binary_format_minor_version: 3,
        build_epoch: 1234567890,
        database_type: 'Typed-Test',
        description: { de: 'typisiert', en: 'typed' },
        ip_version: 6,
        languages: ['en', 'de'],
        node_count: ipdex.openReader(source).metadata().nodeCount,
        record_size: 32,
      },
      ipv4Aliases: aliases ? ['::ffff:0:0/96', '2002::/16'] : [],
    });
    const out = outFile('meta.mmdb');
    assert.equal(runCommand('build', ['--in', '-', '--out', out], exported).code, 0);
    const [want, got] = [source, out].map((file) => ({ ...ipdex.openReader(file).metadata(), nodeCount: 0, searchTreeSize: 0 }));
    assert.deepEqual(got, want);
    assert.deepEqual(ipdex.openReader(out).get('::ffff:10.0.2.1'), aliases ? { v: 7 } : null);
  }
  const out = outFile('override.mmdb');
  const built = runCommand('build', ['--in', '-', '--out', out, '--database-type', 'Other', '--record-size', '28', '--language', 'fr'],
    runCommand('export', ['--typed', '--db', typedSource()]).stdout);
  assert.equal(built.code, 0, built.stderr);
  const meta = ipdex.openReader(out).metadata();
  assert.deepEqual([meta.databaseType, meta.recordSize, meta.languages, meta.buildEpoch], ['Other', 28, ['fr'], 1234567890]);
});

test('a bad typed line fails with its number and reason, and leaves no output', () => {
  const header = runCommand('export', ['--typed', '--db', typedSource()]).stdout.split('\n')[0];
  const line = (value) => `${header}\n{"network":"10.0.0.0/24","record":{"ok":1}}\n{"network":"10.0.1.0/24","record":{"a":{"b":${value}}}}\n`;
  for (const [input, message] of [
    [line('{"$int64":1}'), /:3: a\.b: unknown type "\$int64"/],
    [line('{"$uint16":70000}'), /:3: a\.b: uint16 70000 is out of range \(0 to 65535\)/],
    [line('{"$int32":2147483648}'), /:3: a\.b: int32 2147483648 is out of range/],
    [line('{"$uint64":-1}'), /:3: a\.b: uint64 -1 is out of range/],
    [line('{"$uint64":"0x10"}'), /:3: a\.b: uint64 takes a string of decimal digits, not "0x10"/],
    [line('{"$double":"nan"}'), /:3: a\.b: double takes a number/],
    [line('{"$bytes":"AAH"}'), /:3: a\.b: bytes takes a base64 string, not "AAH"/],
    [line('{"$map":{"k":1}}'), /:3: a\.b: map takes an array of \[key, value\] pairs/],
    [line('{"$map":[["k"]]}'), /:3: a\.b: map entry 0 must be a \[key, value\] pair/],
    [header.replace('"typedExport":1', '"typedExport":2'), /:1: the typed export's first line: typed export version 2 is not known/],
    [header.replace('"build_epoch":1234567890', '"build_epoch":1e20'),
      /:1: the typed export's first line: metadata\.build_epoch must be a whole number, not "100000000000000000000"/],
    [line('1e400'), /:3: the number 1e400 is beyond the range of a double/],
    [line('-1.5e999'), /:3: the number -1.5e999 is beyond the range of a double/],
    [line(`-${'9'.repeat(350)}`), /:3: the number -9{350} is beyond the range of a double/],
    [header.replace('"ip_version":6', '"ip_version":5'), /:1: the typed export's first line: ipVersion must be 4 or 6, not 5/],
  ]) {
    const out = outFile('never.mmdb');
    const result = runCommand('build', ['--in', '-', '--out', out], input);
    assert.equal(result.code, 1, `${input}: ${result.stderr}`);
    assert.match(result.stderr, message);
    assert.match(result.stderr, /^ipdex build: standard input:\d+: [^\n]+\n$/);
    assert.deepEqual(fs.readdirSync(path.dirname(out)), [], 'no output, not even a temporary file');
  }
  // Without the first line, "$" keys are keys like any other.
  const out = outFile('plain.mmdb');
  const plain = runCommand('build', ['--in', '-', '--out', out, '--database-type', 'T'], '{"network":"1.0.0.0/8","record":{"$int64":1}}\n');
  assert.equal(plain.code, 0, plain.stderr);
  assert.deepEqual(ipdex.openReader(out).get('1.2.3.4'), { $int64: 1 });
  const csv = runCommand('export', ['--typed', '--format', 'csv']);
  assert.deepEqual([csv.code, csv.stderr], [2, 'ipdex export: --typed writes JSON Lines, not csv\n']);
});

test('build reads back what the plain export writes for doubles JSON has no number for, where --types says double', () => {
  const source = writeTemp(writeDatabase({
    ipVersion: 4,
    networks: [['1.0.0.0/8', { v: double(NaN) }], ['2.0.0.0/8', { v: double(-Infinity) }], ['3.0.0.0/8', { v: double(1.5) }]],
  }).buffer);
  const types = writeTemp(Buffer.from('{"v":"double"}'), 'types.json');
  const out = outFile('doubles.mmdb');
  const epoch = '{"network":"4.0.0.0/8","record":{"v":1e3}}\n';
  const built = runCommand('build', ['--in', '-', '--out', out, '--ip-version', '4', '--database-type', 'T', '--types', types],
    runCommand('export', ['--db', source]).stdout + epoch);
  assert.equal(built.code, 0, built.stderr);
  const reader = ipdex.openReader(out);
  assert.deepEqual(['1.1.1.1', '2.1.1.1', '3.1.1.1', '4.1.1.1'].map((ip) => reader.get(ip).v), [NaN, -Infinity, 1.5, 1000]);
  // A build epoch written 1e9 is the whole number it is.
  const header = runCommand('export', ['--typed', '--db', source]).stdout.replace(/"build_epoch":\d+/, '"build_epoch":1e9');
  assert.equal(runCommand('build', ['--in', '-', '--out', out], header).code, 0);
  assert.equal(ipdex.openReader(out).metadata().buildEpoch, 1e9);
});
