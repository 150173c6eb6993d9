'use strict';

// ipdex lookup reading addresses from standard input, run as a child process: one JSON line per
// address in input order, errors in place of bad lines across batches, --path, output while the
// input is still open, and a reader of the output that goes away.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawn } = require('node:child_process');

const ipdex = require('../index.js');
const { writeDatabase, uint64, bytes, double, recordAt } = require('./helpers/mmdb-writer.js');
const { writeTemp } = require('./helpers/tmp.js');
const { BAD_DATA_MESSAGE: BAD_DATA } = require('./helpers/errors.js');

const { BIN, runCommand, assertFailed } = require('./helpers/cli.js');

const run = (args, input) => runCommand('lookup', args, input);

const networks = [];
for (let i = 0; i < 256; i++) networks.push([`10.0.${i}.0/24`, { n: i, name: { en: `net ${i}` } }]);
networks.push(['1.2.3.0/24', { big: uint64(2n ** 64n - 1n), raw: bytes(Buffer.from([0, 255])), zero: double(-0) }]);
networks.push(['1.2.4.0/24', recordAt(1 << 20)]);
const v4 = writeTemp(writeDatabase({ ipVersion: 4, networks }).buffer);
const reader = ipdex.openReader(v4);

test('addresses from standard input print one compact line each, in order', () => {
  const input = ' 10.0.1.7 \r\n\n\t\n9.9.9.9\n1.2.3.4\nnot an address\n2001:db8::1\n1.2.4.1\n10.0.255.1';
  const { code, stdout, stderr } = run(['--db', v4], input);
  assert.equal(code, 1);
  assert.equal(stderr, 'ipdex lookup: 3 of 7 addresses could not be looked up (see their "error")\n');
  assert.deepEqual(stdout.trimEnd().split('\n'), [
    '{"ip":"10.0.1.7","prefixLength":24,"record":{"n":1,"name":{"en":"net 1"}}}',
    `{"ip":"9.9.9.9","prefixLength":${reader.getWithPrefixLength('9.9.9.9')[1]},"record":null}`,
    '{"ip":"1.2.3.4","prefixLength":24,"record":{"big":18446744073709551615,"raw":"AP8=","zero":-0}}',
    '{"ip":"not an address","error":"Invalid IP address: not an address"}',
    '{"ip":"2001:db8::1","error":"Error looking up 2001:db8::1. You attempted to look up an IPv6 address in an IPv4-only database"}',
    `{"ip":"1.2.4.1","error":"${BAD_DATA}"}`,
    '{"ip":"10.0.255.1","prefixLength":24,"record":{"n":255,"name":{"en":"net 255"}}}',
  ]);
  // "-" reads standard input too; good input exits 0.
  const dash = run(['--db', v4, '-'], '10.0.2.1\n');
  assert.deepEqual([dash.code, dash.stdout, dash.stderr], [0, '{"ip":"10.0.2.1","prefixLength":24,"record":{"n":2,"name":{"en":"net 2"}}}\n', '']);
});

test('bad lines in several batches fail alone and keep their places', () => {
  const ips = [];
  for (let i = 0; i < 10000; i++) ips.push(i % 3001 === 5 ? `bad-${i}` : `10.0.${i & 255}.${i % 200}`);
  const { code, stdout } = run(['--db', v4], ips.join('\n'));
  assert.equal(code, 1);
  const results = stdout.trimEnd().split('\n').map((line) => JSON.parse(line));
  assert.equal(results.length, ips.length);
  results.forEach((result, i) => {
    if (ips[i].startsWith('bad')) assert.deepEqual(result, { ip: ips[i], error: `Invalid IP address: ${ips[i]}` });
    else assert.deepEqual(result, { ip: ips[i], prefixLength: 24, record: reader.get(ips[i]) });
  });

  const values = run(['--db', v4, '--path', 'name.en'], ips.slice(0, 5000).join('\n'));
  const lines = values.stdout.trimEnd().split('\n').map((line) => JSON.parse(line));
  assert.deepEqual(lines[6], { ip: ips[6], value: 'net 6' });
  assert.deepEqual(lines[5], { ip: 'bad-5', error: 'Invalid IP address: bad-5' });
  assert.equal(lines.length, 5000);
});

test('an empty input, a bad path and options are checked before any lookup', () => {
  const cases = [
    [['--db', v4], '', 2, 'ipdex lookup: no IP address given (see ipdex lookup --help)'],
    [['--db', v4], '\n  \n', 2, 'ipdex lookup: no IP address given (see ipdex lookup --help)'],
    [['--db', v4, '--path', '[1.5]'], '10.0.0.1\n', 2, /^ipdex lookup: invalid --path: \[1\.5\] must be/],
    [['--db', v4, '--path', '["a", 1e300]'], '10.0.0.1\n', 2, 'ipdex lookup: path indexes must be finite safe integers'],
    [['--db', path.join(path.dirname(v4), 'missing.mmdb')], '10.0.0.1\n', 1, /^ipdex lookup: cannot open .*missing\.mmdb: No such file/],
  ];
  for (const [args, input, code, message] of cases) {
    assertFailed(run(args, input), code, message, `${args.join(' ')} < ${JSON.stringify(input)}`);
  }
  // With "-" an empty input is just that.
  assert.deepEqual(run(['--db', v4, '-'], ''), { code: 0, stdout: '', stderr: '' });
});

test('each batch is printed while the input is still open', async () => {
  const child = spawn(process.execPath, [BIN, 'lookup', '--db', v4], { stdio: ['pipe', 'pipe', 'pipe'] });
  child.stdin.write(`${Array(5000).fill('10.0.0.1').join('\n')}\n`);
  const first = await new Promise((resolve) => child.stdout.once('data', resolve));
  assert.match(String(first), /^\{"ip":"10\.0\.0\.1","prefixLength":24,/);
  child.stdin.end('10.0.0.2\n');
  let rest = String(first);
  child.stdout.on('data', (chunk) => (rest += chunk));
  const [code] = await new Promise((resolve) => child.on('close', (...args) => resolve(args)));
  assert.equal(code, 0);
  assert.equal(rest.split('\n').length, 5002);
});

test('lookup stops quietly when its reader goes away', async () => {
  const child = spawn(process.execPath, [BIN, 'lookup', '--db', v4], { stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => (stderr += chunk));
  child.stdin.on('error', () => {});
  child.stdin.end(`${Array(200000).fill('10.0.0.1').join('\n')}\n`);
  await new Promise((resolve) => child.stdout.once('data', resolve));
  child.stdout.destroy();
  const [code] = await new Promise((resolve) => child.on('close', (...args) => resolve(args)));
  assert.deepEqual([code, stderr], [0, '']);
});
