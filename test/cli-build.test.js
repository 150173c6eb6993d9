'use strict';

// ipdex build, run as a user runs it: export -> build -> export gives the same text on a fixture
// with every type, the lookups answer the same, CSV in both forms, exact big integers, standard
// input, repeatable bytes, and bad lines and arguments failing with one line and no output.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const ipdex = require('../index.js');
const { writeDatabase, uint16, uint32, uint64, uint128, bytes, double, float, int32 } =
  require('./helpers/mmdb-writer.js');
const { writeTemp, tempDir } = require('./helpers/tmp.js');

const BIN = path.join(__dirname, '..', 'bin', 'ipdex.js');
const EPOCH = { SOURCE_DATE_EPOCH: '1700000000' };

function run(args, { input, env } = {}) {
  const result = spawnSync(process.execPath, [BIN, ...args], {
    encoding: 'utf8',
    input,
    env: { ...process.env, ...env },
  });
  return { code: result.status, stdout: result.stdout, stderr: result.stderr };
}

function outFile(name) {
  return path.join(fs.mkdtempSync(path.join(tempDir(), 'build-')), name);
}

// Values of every type, and the ones whose text in an export cannot bring the type back.
const EVERY_TYPE = ({
  text: 'a "quoted"\tvalue, é',
  u16: uint16(65535),
  u32: uint32(4294967295),
  i32: int32(-5),
  big: uint64(2n ** 64n - 1n),
  huge: uint128(2n ** 128n - 1n),
  real: double(2.5),
  yes: true,
  nested: ({ list: [1, 'two', ({ three: 3 })], empty: ({}) }),
  raw: bytes(Buffer.from([0, 1, 255])),
  single: float(1.1),
  nan: double(NaN),
  negativeZero: double(-0),
  small64: uint64(7),
});
const INEXACT = ['raw', 'single', 'nan', 'small64'];

const source = writeTemp(
  writeDatabase({
    ipVersion: 6,
    recordSize: 28,
    aliases: true,
    metadata: { database_type: 'Every-Type', languages: ['en'] },
    networks: [
      ['1.2.3.0/24', EVERY_TYPE],
      ['1.2.4.0/23', ({ text: 'other' })],
      ['2001:db8::/32', ({ text: 'v6', big: uint64(2n ** 60n) })],
      ['2001:db9::/48', EVERY_TYPE],
    ],
  }).buffer,
);

test('export -> build -> export gives the same text, and the lookups the same answers', () => {
  const exported = run(['export', '--db', source]);
  assert.equal(exported.code, 0, exported.stderr);
  const input = writeTemp(Buffer.from(exported.stdout), 'every.jsonl');
  const out = outFile('rebuilt.mmdb');
  const built = run(['build', '--in', input, '--out', out, '--ip-version', '6', '--record-size', '28', '--database-type', 'Every-Type'], { env: EPOCH });
  assert.equal(built.code, 0, built.stderr);
  assert.equal(run(['export', '--db', out]).stdout, exported.stdout);
  const original = ipdex.openReader(source);
  const rebuilt = ipdex.openReader(out);
  assert.equal(rebuilt.metadata().recordSize, 28);
  for (const address of ['1.2.3.4', '1.2.5.255', '2001:db8::1', '2001:db9::', '1.2.2.255', '::ffff:1.2.3.4', '2002:102:304::', '::1']) {
    const [want, wantPrefix] = original.getWithPrefixLength(address);
    const [got, gotPrefix] = rebuilt.getWithPrefixLength(address);
    assert.equal(gotPrefix, wantPrefix, address);
    if (want === null || got === null) {
      assert.equal(got, want, address);
      continue;
    }
    const drop = (record) => Object.fromEntries(Object.entries(record).filter(([key]) => !INEXACT.includes(key)));
    assert.deepEqual(drop(got), drop(want), address);
  }
  // What the export text cannot carry back: bytes as base64 text, NaN as text, a float widened,
  // a small uint64 as a plain number.
  const record = rebuilt.get('1.2.3.4');
  assert.deepEqual([record.raw, record.nan, record.single, record.small64], ['AAH/', 'NaN', Math.fround(1.1), 7]);
  // The same input and epoch give the same bytes.
  const again = outFile('again.mmdb');
  run(['build', '--in', input, '--out', again, '--record-size', '28', '--database-type', 'Every-Type'], { env: EPOCH });
  assert.deepEqual(fs.readFileSync(again), fs.readFileSync(out));
});

test('jsonl from standard input: integers past 2^53 exact, numbers with a fraction or exponent doubles', () => {
  const input = [
    '{"network":"10.0.0.0/8","record":{"id":18446744073709551615,"n":9007199254740993,"x":1.25,' +
      '"whole":13.0,"thousand":1e3,"small":13,"negative":-5,"lon":-100000000000000000,"far":-9007199254740993,"note":"v1.0"}}',
    '',
    '{"network":"11.0.0.0/8","record":{"id":1}}',
    '{"network":"12.0.0.0/8","record":{"__proto__":{"kept":true},"n":9007199254740993}}',
  ].join('\n');
  const out = outFile('stdin.mmdb');
  const built = run(['build', '--in', '-', '--out', out, '--ip-version', '4', '--database-type', 'T'], { input });
  assert.equal(built.code, 0, built.stderr);
  const reader = ipdex.openReader(out);
  assert.deepEqual(reader.get('10.1.1.1'), {
    id: 2n ** 64n - 1n, n: 9007199254740993n, x: 1.25, whole: 13, thousand: 1000, small: 13, negative: -5,
    lon: -1e17, far: -9007199254740992, note: 'v1.0',
  });
  const types = Object.fromEntries(Object.entries(reader.inspect().schema).map(([key, entry]) => [key, entry.types.join()]));
  assert.deepEqual(
    ['n', 'x', 'whole', 'thousand', 'small', 'negative', 'lon', 'far'].map((key) => types[key]),
    ['uint64', 'double', 'double', 'double', 'uint16', 'int32', 'double', 'double'],
  );
  // --types wins over the number's form.
  const hinted = outFile('hinted.mmdb');
  const hints = writeTemp(Buffer.from('{"whole":"uint16"}'), 'whole.json');
  assert.equal(run(['build', '--in', '-', '--out', hinted, '--database-type', 'T', '--types', hints], { input }).code, 0);
  assert.deepEqual(ipdex.openReader(hinted).inspect().schema.whole.types, ['uint16']);
  assert.deepEqual(reader.get('11.1.1.1'), { id: 1 });
  // A "__proto__" key is a key like any other, in the exact parser as in JSON.parse.
  assert.equal(reader.getJson('12.1.1.1'), '{"__proto__":{"kept":true},"n":9007199254740993}');
});

test('csv: a JSON record column, or dotted columns that nest', () => {
  const cases = [
    ['network,record\n1.0.0.0/8,"{""a"":1,""b"":{""c"":""x,y""}}"\n', { a: 1, b: { c: 'x,y' } }],
    [
      'network,location.latitude,location.longitude,postal.code,name,flag,empty\n1.0.0.0/8,51.5,-0.1,01234,"Town, ""Big""",true,\n',
      { location: { latitude: 51.5, longitude: -0.1 }, postal: { code: '01234' }, name: 'Town, "Big"', flag: true },
    ],
    ['network,code\n1.0.0.0/8,123\n', { code: '123' }, { code: 'utf8_string' }],
    ['network,note\n1.0.0.0/8,"two\nlines"\n', { note: 'two\nlines' }],
    ['network,__proto__.a,b\n1.0.0.0/8,x,y\n', JSON.parse('{"__proto__":{"a":"x"},"b":"y"}')],
    ['\ufeffnetwork,n,big\r\n1.0.0.0/8,-0,18446744073709551615\r\n', { n: -0, big: 2n ** 64n - 1n }],
    ['network,far,whole\n1.0.0.0/8,-9007199254740993,13.0\n', { far: -9007199254740992, whole: 13 }],
    // A record column's field that cannot start JSON text is a string.
    ['network,record\n1.0.0.0/8,"hello, ""world"""\n', 'hello, "world"'],
    ['network,a.b,c\n1.0.0.0/8,01,02\n', { a: { b: '01' }, c: '02' }, { 'a.b': 'utf8_string' }],
  ];
  for (const [csv, record, types] of cases) {
    const input = writeTemp(Buffer.from(csv), 'in.csv');
    const args = ['build', '--in', input, '--out', outFile('csv.mmdb'), '--ip-version', '4', '--database-type', 'T'];
    if (types !== undefined) args.push('--types', writeTemp(Buffer.from(JSON.stringify(types)), 'types.json'));
    const built = run(args);
    assert.equal(built.code, 0, built.stderr);
    assert.deepEqual(ipdex.openReader(args[4]).get('1.2.3.4'), record, csv);
  }
});

test('a bad line fails with its number and reason, exit 1, one line, and no output file', () => {
  const cases = [
    ['jsonl', '{"network":"1.0.0.0/8","record":{}}\n{"network":"1.0.0.0/8",\n', /:2: invalid JSON/],
    ['jsonl', '{"network":"1.0.0.0/8","record":{}}\n\n{"network":"1.0.0.0/33","record":{}}\n', /:3: invalid network: 1\.0\.0\.0\/33/],
    ['jsonl', '{"network":"1.0.0.0/8"}\n', /:1: no "record"/],
    ['jsonl', '{"network":"1.0.0.0/8","record":{"a":1}}\n{"network":"2.0.0.0/33","record":{"a":1}}\n', /:2: invalid network: 2\.0\.0\.0\/33/],
    ['jsonl', '[1]\n', /:1: expected an object/],
    ['jsonl', '{"network":"1.0.0.0/8","record":{"a":{"b":999999999999999999999999999999999999999999}}}\n', /:1: a\.b: 9{42} is too large/],
    ['jsonl', '{"network":"1.0.0.0/+8","record":{}}\n', /:1: invalid network: 1\.0\.0\.0\/\+8/],
    ['jsonl', '{"network":"1.0.0.0/08","record":{}}\n', /:1: invalid network: 1\.0\.0\.0\/08/],
    ['jsonl', '{"network":"2001:db8::/32","record":{}}\n', /:1: .*IPv6, in an IPv4 database/],
    ['csv', 'network,a\n1.0.0.0/8,1,2\n', /:2: expected 2 fields, found 3/],
    ['csv', 'net,a\n', /:1: the first column must be "network"/],
    ['csv', 'network,a\n1.0.0.0/8,"open\n', /:2: a quoted field is not closed/],
    ['jsonl', '{"network":"1.0.0.0/8","record":{"a":[1,1e400]}}\n', /:1: the number 1e400 is beyond the range of a double/],
    ['csv', 'network,a\n1.0.0.0/8,1\n2.0.0.0/8,-2E+999\n', /:3: the number -2E\+999 is beyond the range of a double/],
    // Only a typed export's networks may be without a record.
    ['jsonl', '{"network":"1.0.0.0/8","record":null}\n', /:1: record: null cannot be stored/],
  ];
  for (const [format, text, message] of cases) {
    const input = writeTemp(Buffer.from(text), `bad.${format}`);
    const out = outFile('never.mmdb');
    const result = run(['build', '--in', input, '--out', out, '--ip-version', '4', '--database-type', 'T']);
    assert.equal(result.code, 1, text);
    assert.match(result.stderr, message);
    assert.match(result.stderr, /^ipdex build: [^\n]+\n$/);
    assert.deepEqual(fs.readdirSync(path.dirname(out)), [], 'no output, not even a temporary file');
  }
});

test('bad arguments exit 2', () => {
  const input = writeTemp(Buffer.from('{"network":"1.0.0.0/8","record":{}}\n'), 'ok.jsonl');
  const out = outFile('x.mmdb');
  for (const args of [
    ['--out', out, '--database-type', 'T'],
    ['--in', input, '--database-type', 'T'],
    ['--in', input, '--out', out],
    ['--in', input, '--out', out, '--database-type', 'T', '--record-size', '16'],
    ['--in', input, '--out', out, '--database-type', 'T', '--merge', 'all'],
    ['--in', input, '--out', out, '--database-type', 'T', '--description', 'no-equals'],
    ['--in', input, '--out', out, '--database-type', 'T', '--types', writeTemp(Buffer.from('{"a":'), 'bad-types.json')],
    ['--in', input, '--out', out, '--database-type', 'T', '--bogus'],
  ]) {
    const result = run(['build', ...args]);
    assert.equal(result.code, 2, `${args.join(' ')}: ${result.stderr}`);
    assert.match(result.stderr, /^ipdex build: [^\n]+\n$/);
  }
  // An input that cannot be read exits 1, as a database that cannot be opened does.
  for (const [args, message] of [
    [['--in', '/nonexistent.jsonl'], 'cannot read /nonexistent.jsonl: no such file or directory'],
    [['--in', tempDir()], `cannot read ${tempDir()}: it is a directory`],
    [['--in', input, '--types', '/nonexistent.json'], 'cannot read /nonexistent.json: no such file or directory'],
  ]) {
    const result = run(['build', ...args, '--out', out, '--database-type', 'T']);
    assert.equal(result.code, 1, result.stderr);
    assert.equal(result.stderr, `ipdex build: ${message}\n`);
  }
  assert.equal(fs.existsSync(out), false);
  assert.match(run(['build', '--help']).stdout, /Usage: ipdex build/);
});

test('merge, languages and descriptions from the command line', () => {
  const input = writeTemp(
    Buffer.from('{"network":"1.0.0.0/8","record":{"a":{"x":1}}}\n{"network":"1.2.0.0/16","record":{"a":{"y":2}}}\n'),
    'merge.jsonl',
  );
  const out = outFile('merge.mmdb');
  const result = run(['build', '--in', input, '--out', out, '--ip-version', '4', '--database-type', 'T', '--merge', 'deep', '--language', 'en', '--language', 'de', '--description', 'en=Test data']);
  assert.equal(result.code, 0, result.stderr);
  const reader = ipdex.openReader(out);
  assert.deepEqual(reader.get('1.2.3.4'), { a: { x: 1, y: 2 } });
  assert.deepEqual([reader.metadata().languages, reader.metadata().description], [['en', 'de'], { en: 'Test data' }]);
});

test('--types by key path, or the schema inspect prints, restores the types of a plain export', () => {
  const source = writeTemp(writeDatabase({
    ipVersion: 4,
    networks: [
      ['1.0.0.0/8', { loc: { r: double(13), n: uint16(1) }, subdivisions: [{ geoname_id: uint32(5) }], r: uint16(2) }],
      ['2.0.0.0/8', { loc: { r: double(1.5), n: uint16(2) }, subdivisions: [], r: uint16(3) }],
    ],
  }).buffer);
  const plain = writeTemp(Buffer.from(run(['export', '--db', source]).stdout), 'plain.jsonl');
  const schema = writeTemp(Buffer.from(run(['inspect', '--db', source]).stdout), 'schema.json');
  const paths = writeTemp(Buffer.from('{"loc.r":"double","subdivisions[].geoname_id":"uint32"}'), 'paths.json');
  const typed = (file) => run(['export', '--typed', '--db', file]).stdout.split('\n').slice(1).join('\n');
  for (const types of [schema, paths]) {
    const out = outFile('typed.mmdb');
    const built = run(['build', '--in', plain, '--out', out, '--ip-version', '4', '--database-type', 'T', '--types', types]);
    assert.equal(built.code, 0, built.stderr);
    assert.equal(typed(out), typed(source), types);
  }
  // A path names its place only: the top-level "r" stays what its value makes it.
  assert.match(typed(source), /"r":2\}/);
});
