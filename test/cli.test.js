'use strict';

// The ipdex command, run as a user runs it (a child process of bin/ipdex.js): the README's
// first command on the shipped sample database, lossless JSON, paths, export in both formats,
// verify finding the first fault, one-line errors with their exit codes, and --help. Also the
// sample database itself: it must be what its source file generates, byte for byte.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');

const ipdex = require('../index.js');
const pkg = require('../package.json');
const { writeDatabase, uint16, uint64, uint128, bytes, double, float, int32, recordAt, raw, header } =
  require('./helpers/mmdb-writer.js');
const { writeTemp } = require('./helpers/tmp.js');
const sample = require('../sample/generate.js');

const ROOT = path.join(__dirname, '..');
const BIN = path.join(ROOT, pkg.bin.ipdex);
const { BAD_DATA_MESSAGE: BAD_DATA } = require('./helpers/errors.js');

function run(args, options = {}) {
  const result = spawnSync(process.execPath, [BIN, ...args], { encoding: 'utf8', ...options });
  return { code: result.status, stdout: result.stdout, stderr: result.stderr };
}

const LOSSLESS = {
  big: uint64(2n ** 64n - 1n),
  huge: uint128(2n ** 128n - 1n),
  small: uint64(1),
  raw: bytes(Buffer.from([0, 1, 2, 255])),
  negativeZero: double(-0),
  nan: double(NaN),
  infinity: double(-Infinity),
  single: float(1.1),
  signed: int32(-5),
  text: 'a "quoted"\tvalue, é',
  nested: { list: [uint16(7), true, {}] },
};
const v4db = writeDatabase({
  ipVersion: 4,
  networks: [
    ['1.2.3.0/24', LOSSLESS],
    ['5.0.0.0/16', { name: 'plain' }],
    ['5.1.0.0/16', { name: 'a,b' }],
    ['5.2.0.0/16', { name: 'say "hi"' }],
    ['5.3.0.0/16', { name: 'two\nlines' }],
    ['5.4.0.0/16', { name: { en: 'map' } }],
    ['5.5.0.0/16', { other: 1 }],
  ],
});
const v4 = writeTemp(v4db.buffer);
const notDatabase = writeTemp(Buffer.from('this is not a database'));
const corrupt = writeTemp(writeDatabase({ ipVersion: 4, networks: [['1.0.0.0/24', { fine: true }], ['1.0.1.0/24', recordAt(1 << 20)]] }).buffer);

test('the sample database is exactly what its source generates', () => {
  assert.ok(fs.readFileSync(sample.OUTPUT).equals(sample.build()), 'run npm run sample and commit the result');
  // Everything in it lies in documentation ranges.
  const reader = ipdex.openReader(sample.OUTPUT);
  for (const [network] of ipdex.networks(reader)) {
    assert.match(network, /^(192\.0\.2\.|198\.51\.100\.|203\.0\.113\.|2001:db8[:/])/, network);
  }
});

test('the first command of the README answers from the sample database', () => {
  assert.equal(fs.readFileSync(BIN, 'utf8').split('\n')[0], '#!/usr/bin/env node');
  const { code, stdout, stderr } = run(['lookup', '203.0.113.7']);
  assert.equal(stderr, '');
  assert.equal(code, 0);
  const result = JSON.parse(stdout);
  assert.deepEqual(Object.keys(result), ['ip', 'prefixLength', 'record']);
  assert.equal(result.ip, '203.0.113.7');
  assert.equal(result.prefixLength, 24);
  assert.deepEqual(result.record, ipdex.openReader(sample.OUTPUT).get('203.0.113.7'));
  assert.equal(result.record.city.names.en, 'Docport');
  assert.match(stdout, /^\{\n {2}"ip": "203\.0\.113\.7",\n/);
});

test('lookup prints BigInts, bytes, -0, NaN and infinities without loss', () => {
  const { code, stdout } = run(['lookup', '--compact', '--db', v4, '1.2.3.4', '9.9.9.9']);
  assert.equal(code, 0);
  assert.equal(
    stdout,
    '{"ip":"1.2.3.4","prefixLength":24,"record":{"big":18446744073709551615,' +
      '"huge":340282366920938463463374607431768211455,"small":1,"raw":"AAEC/w==","negativeZero":-0,' +
      '"nan":"NaN","infinity":"-Infinity","single":1.100000023841858,"signed":-5,' +
      '"text":"a \\"quoted\\"\\tvalue, é","nested":{"list":[7,true,{}]}}}\n' +
      `{"ip":"9.9.9.9","prefixLength":${v4db.lookup('9.9.9.9').prefixLength},"record":null}\n`,
  );
  // The indented form holds the same values.
  const pretty = run(['lookup', '--db', v4, '1.2.3.4']).stdout;
  assert.match(pretty, /\n {4}"big": 18446744073709551615,\n/);
  assert.match(pretty, /\n {6}"list": \[\n {8}7,\n {8}true,\n {8}\{\}\n {6}\]\n/);
});

test('lookup --path selects with dotted or JSON paths', () => {
  const cases = [
    ['subdivisions.-1.names.en', '198.51.100.1', 'Test County'],
    ['subdivisions.0.iso_code', '198.51.100.1', 'TS'],
    ['["country","names","fr"]', '2001:db8:cafe::1', 'Docurie'],
    ['city.names.xx', '203.0.113.7', null],
    ['location.latitude', '192.0.2.200', 51],
  ];
  for (const [selection, ip, expected] of cases) {
    const { code, stdout } = run(['lookup', '--compact', '--path', selection, ip]);
    assert.equal(code, 0, selection);
    assert.deepEqual(JSON.parse(stdout), { ip, value: expected }, selection);
  }
  const whole = JSON.parse(run(['lookup', '--path', '', '192.0.2.1']).stdout);
  assert.deepEqual(whole.value, ipdex.openReader(sample.OUTPUT).get('192.0.2.1'));
});

test('lookup --path that does not fit the record names the step; a corrupt record stays the database fault', () => {
  const misfits = writeTemp(
    writeDatabase({
      ipVersion: 4,
      networks: [
        ['1.2.3.0/24', { city: { names: { en: 'X' } }, list: ['a', { k: 1 }], n: uint16(5), raw: bytes(Buffer.of(1)) }],
        ['1.2.4.0/24', ['x', 'y']],
        ['1.2.5.0/24', recordAt(1 << 20)],
      ],
    }).buffer,
  );
  const cases = [
    ['city.0', '1.2.3.4', 'city is a map, not an array'],
    ['list.k', '1.2.3.4', 'list is an array, not a map'],
    ['city.names.en.x', '1.2.3.4', 'city.names.en is a string, not a map'],
    ['n.0', '1.2.3.4', 'n is a number, not an array'],
    ['["list",-1,0]', '1.2.3.4', '["list",-1] is a map, not an array'],
    ['raw.0', '1.2.3.4', 'raw is bytes, not an array'],
    ['city', '1.2.4.1', 'the record is an array, not a map'],
  ];
  for (const [selection, ip, reason] of cases) {
    const result = run(['lookup', '--db', misfits, '--path', selection, ip]);
    const message = `ipdex lookup: --path ${selection} does not fit the record of ${ip}: ${reason}\n`;
    assert.deepEqual(result, { code: 2, stdout: '', stderr: message }, selection);
  }
  // Steps that lead nowhere still select null.
  const nowhere = run(['lookup', '--compact', '--db', misfits, '--path', 'list.9.x', '1.2.3.4']);
  assert.deepEqual(nowhere, { code: 0, stdout: '{"ip":"1.2.3.4","value":null}\n', stderr: '' });
  assert.deepEqual(run(['lookup', '--db', misfits, '--path', 'city', '1.2.5.1']), {
    code: 1,
    stdout: '',
    stderr: `ipdex lookup: ${BAD_DATA}\n`,
  });
  // From standard input, each line says why in its "error".
  const lines = run(['lookup', '--db', misfits, '--path', 'city.0'], { input: '1.2.3.4\n1.2.5.1\n1.2.4.4\n' });
  assert.equal(lines.code, 1);
  assert.deepEqual(lines.stdout.trimEnd().split('\n').map((line) => JSON.parse(line).error), [
    '--path city.0 does not fit the record: city is a map, not an array',
    BAD_DATA,
    '--path city.0 does not fit the record: the record is an array, not a map',
  ]);
});

test('metadata prints the metadata object', () => {
  const { code, stdout } = run(['metadata', '--db', v4]);
  assert.equal(code, 0);
  assert.deepEqual(JSON.parse(stdout), ipdex.openReader(v4).metadata());
  assert.deepEqual(JSON.parse(run(['metadata']).stdout), ipdex.openReader(sample.OUTPUT).metadata());
});

test('export writes every network as JSON Lines, or under a block and a path', () => {
  const reader = ipdex.openReader(sample.OUTPUT);
  const all = run(['export']);
  assert.equal(all.code, 0);
  assert.equal(all.stderr, '');
  const lines = all.stdout.trimEnd().split('\n').map((line) => JSON.parse(line));
  assert.deepEqual(
    lines,
    [...ipdex.networks(reader)].map(([network, record]) => ({ network, record })),
  );
  assert.equal(lines.length, 36);

  const part = run(['export', '--path', 'city.names.en', '192.0.2.0/24']);
  assert.equal(part.stdout, '{"network":"192.0.2.0/25","value":"Exampleton"}\n{"network":"192.0.2.128/25","value":"Sampleford"}\n');

  const lossless = run(['export', '--db', v4, '1.2.3.0/24', '--path', 'big']);
  assert.equal(lossless.stdout, '{"network":"1.2.3.0/24","value":18446744073709551615}\n');
});

test('export --format csv quotes what needs quoting', () => {
  const { code, stdout } = run(['export', '--db', v4, '--format', 'csv', '--path', 'name', '5.0.0.0/8']);
  assert.equal(code, 0);
  assert.equal(
    stdout,
    [
      'network,name',
      '5.0.0.0/16,plain',
      '5.1.0.0/16,"a,b"',
      '5.2.0.0/16,"say ""hi"""',
      '5.3.0.0/16,"two\nlines"',
      '5.4.0.0/16,"{""en"":""map""}"',
      '5.5.0.0/16,',
      '',
    ].join('\n'),
  );
  const whole = run(['export', '--db', v4, '--format', 'csv', '1.2.3.4']);
  assert.match(whole.stdout, /^network,record\n1\.2\.3\.0\/24,"\{""big"":18446744073709551615,/);
});

test('export stops quietly when its reader goes away', async () => {
  const networks = [];
  for (let i = 0; i < 20000; i++) networks.push([`10.${i >> 8}.${i & 255}.0/24`, { n: i }]);
  const big = writeTemp(writeDatabase({ ipVersion: 4, networks }).buffer);
  const child = spawn(process.execPath, [BIN, 'export', '--db', big], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => (stderr += chunk));
  await new Promise((resolve) => child.stdout.once('data', resolve));
  child.stdout.destroy();
  const [code] = await new Promise((resolve) => child.on('close', (...args) => resolve(args)));
  assert.equal(stderr, '');
  assert.equal(code, 0);
});

const hasScript = spawnSync('script', ['--version']).status === 0;
test('export shows a progress bar on a terminal and writes the same networks', { skip: !hasScript && 'no script(1)' }, () => {
  const networks = [];
  for (let i = 0; i < 3000; i++) networks.push([`10.${i >> 8}.${i & 255}.0/24`, { n: i }]);
  const big = writeTemp(writeDatabase({ ipVersion: 4, networks }).buffer);
  const out = writeTemp(Buffer.alloc(0), 'export.jsonl');
  const quote = (text) => `'${text.replace(/'/g, "'\\''")}'`;
  // script(1) gives the command a terminal; standard output is redirected to a file.
  const command = `${quote(process.execPath)} ${quote(BIN)} export --db ${quote(big)} > ${quote(out)}`;
  const terminal = spawnSync('script', ['-qfec', command, '/dev/null'], { encoding: 'utf8' });
  assert.equal(terminal.status, 0, terminal.stdout);
  assert.match(terminal.stdout, /100% \| 3000 networks/);
  const lines = fs.readFileSync(out, 'utf8').trimEnd().split('\n');
  assert.equal(lines.length, 3000);
  assert.deepEqual(JSON.parse(lines[2999]), { network: '10.11.183.0/24', record: { n: 2999 } });
});

test('verify walks everything, or names the first fault', () => {
  const ok = run(['verify']);
  assert.equal(ok.code, 0);
  assert.match(ok.stdout, /^ok: .*sample\.mmdb: ipdex-Sample-City, IPv6, built 2026-01-01T00:00:00\.000Z: 36 networks, every record decoded\n$/);

  const good = { fine: true };
  const cases = [
    ['a data pointer past the data section', recordAt(1 << 20), 'in network 3, the one after 1.0.1.0/24'],
    ['a record of an unknown type', raw(header(12, 0)), 'in network 3, the one after 1.0.1.0/24'],
  ];
  for (const [label, bad, where] of cases) {
    const file = writeTemp(
      writeDatabase({
        ipVersion: 4,
        networks: [
          ['1.0.0.0/24', good],
          ['1.0.1.0/24', good],
          ['1.0.2.0/24', bad],
          ['1.0.3.0/24', good],
        ],
      }).buffer,
    );
    const { code, stdout, stderr } = run(['verify', '--db', file]);
    assert.equal(code, 1, label);
    assert.equal(stdout, '', label);
    assert.equal(stderr, `ipdex verify: ${file}: fault ${where}: ${BAD_DATA}\n`, label);
  }
  const first = writeTemp(writeDatabase({ ipVersion: 4, networks: [['1.0.0.0/24', recordAt(1 << 20)]] }).buffer);
  assert.match(run(['verify', '--db', first]).stderr, /: fault in the first network: /);
  assert.equal(run(['verify', '--db', notDatabase]).stderr, `ipdex verify: cannot open ${notDatabase}: ${BAD_DATA}\n`);
});

test('bad input gives one line on standard error and a non-zero exit', () => {
  const missing = path.join(path.dirname(v4), 'missing.mmdb');
  const cases = [
    [['lookup'], 2, 'ipdex lookup: no IP address given (see ipdex lookup --help)'],
    [['lookup', '--bogus', '1.2.3.4'], 2, "ipdex lookup: Unknown option '--bogus' (see ipdex lookup --help)"],
    [['lookup', '--db'], 2, /^ipdex lookup: Option '--db <value>' argument missing/],
    [['lookup', 'nope'], 2, 'ipdex lookup: Invalid IP address: nope'],
    [['lookup', '203.0.113.7', 'nope'], 2, 'ipdex lookup: Invalid IP address: nope'],
    [
      ['lookup', '--db', v4, '2001:DB8::1'],
      2,
      'ipdex lookup: Error looking up 2001:db8::1. You attempted to look up an IPv6 address in an IPv4-only database',
    ],
    [['lookup', '--path', '["a"', '1.2.3.4'], 2, 'ipdex lookup: invalid --path: ["a" is not a JSON array'],
    [['lookup', '--path', '[true]', '1.2.3.4'], 2, 'ipdex lookup: invalid --path: [true] must be an array of strings and integers'],
    [['lookup', '--db', missing, '1.2.3.4'], 1, `ipdex lookup: cannot open ${missing}: No such file or directory (os error 2)`],
    [['metadata', '--db', notDatabase], 1, `ipdex metadata: cannot open ${notDatabase}: ${BAD_DATA}`],
    [['inspect', '--db', path.dirname(notDatabase)], 1, `ipdex inspect: cannot open ${path.dirname(notDatabase)}: it is a directory`],
    [['metadata', 'extra'], 2, /^ipdex metadata: Unexpected argument 'extra'/],
    [['export', '--format', 'xml'], 2, 'ipdex export: unknown --format xml: use jsonl or csv'],
    [['export', '10.0.0.0/8', '11.0.0.0/8'], 2, 'ipdex export: give at most one CIDR block (see ipdex export --help)'],
    [['export', '10.0.0.0/33'], 2, "ipdex export: Invalid network CIDR '10.0.0.0/33': invalid address: 10.0.0.0/33"],
    [
      ['export', '--db', v4, '2001:db8::/32'],
      1,
      'ipdex export: invalid input: cannot iterate IPv6 network in IPv4-only database',
    ],
    [['export', '--db', corrupt], 1, `ipdex export: after 0 networks: ${BAD_DATA}`],
    [['verify', '--db'], 2, /^ipdex verify: Option '--db <value>' argument missing/],
    [['frob'], 2, "ipdex: unknown command 'frob' (see ipdex --help)"],
    [['help', 'frob'], 2, "ipdex: unknown command 'frob'"],
  ];
  for (const [args, code, message] of cases) {
    const result = run(args);
    const label = args.join(' ');
    assert.equal(result.code, code, label);
    assert.equal(result.stdout, '', label);
    assert.ok(result.stderr.endsWith('\n') && result.stderr.indexOf('\n') === result.stderr.length - 1, label);
    if (message instanceof RegExp) assert.match(result.stderr, message, label);
    else assert.equal(result.stderr, `${message}\n`, label);
  }
  const bare = run([]);
  assert.equal(bare.code, 2);
  assert.match(bare.stderr, /^Usage: ipdex <command>/);
});

test('--help describes each command; --version prints the version', () => {
  for (const command of ['lookup', 'metadata', 'export', 'verify']) {
    for (const args of [[command, '--help'], [command, '-h'], ['help', command]]) {
      const { code, stdout, stderr } = run(args);
      assert.equal(code, 0, args.join(' '));
      assert.equal(stderr, '');
      assert.match(stdout, new RegExp(`^Usage: ipdex ${command} \\[--db FILE\\]`), args.join(' '));
    }
  }
  const main = run(['--help']);
  assert.equal(main.code, 0);
  for (const command of ['lookup', 'metadata', 'export', 'verify']) assert.match(main.stdout, new RegExp(`\\n  ${command} `));
  assert.equal(run(['--version']).stdout, `${pkg.version}\n`);
});

test('verify and export stop on a tree that reaches its nodes more than once, instead of walking it for ever', () => {
  const shared = path.join(ROOT, 'fuzz', 'regressions', 'summary-shared-nodes.mmdb');
  for (const args of [['verify'], ['export'], ['export', '--format', 'csv']]) {
    const { code, stdout, stderr } = run([...args, '--db', shared], { timeout: 60000 });
    assert.equal(code, 1, args.join(' '));
    assert.equal(stderr, `ipdex ${args[0]}: ${shared}: the search tree reaches some of its nodes more than once\n`);
    assert.ok(stdout.length < 1 << 20, `${stdout.length} bytes written first`);
  }
});
