'use strict';

// ipdex inspect (and NativeReader.inspect under it), run as a child process: every count of a
// small database worked out by hand, the sample database against its own walk, and bad input.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const ipdex = require('../index.js');
const { writeDatabase, uint16, uint64, uint128, float, int32, bytes, recordAt } = require('./helpers/mmdb-writer.js');
const { writeTemp } = require('./helpers/tmp.js');
const { BAD_DATA_MESSAGE: BAD_DATA } = require('./helpers/errors.js');

const { BIN, runCommand, assertFailed } = require('./helpers/cli.js');

const SAMPLE = path.join(__dirname, '..', 'sample', 'sample.mmdb');
const run = (args) => runCommand('inspect', args);

const R1 = { name: 'x', n: uint16(1), list: ['a', 1.5] };
const R2 = { name: { en: 'y' }, big: uint64(5), huge: uint128(1), f: float(0.5), i: int32(-1), b: true, raw: bytes(Buffer.from([1])) };
const R3 = 'just a string';
const db = writeDatabase({
  ipVersion: 6,
  sharePointers: true,
  networks: [
    ['1.2.3.0/24', R1],
    ['1.2.4.0/24', R1],
    ['5.0.0.0/16', R2],
    ['2001:db8::/32', R3],
    ['2a00::/24', R3],
    // Splits the /32 into itself and 15 more blocks of R3.
    ['2001:db8:1::/48', R1],
  ],
});
const file = writeTemp(db.buffer);

test('inspect counts networks, records, prefix lengths, key paths, sizes and coverage', () => {
  const { code, stdout, stderr } = run(['--db', file]);
  assert.equal(stderr, '');
  assert.equal(code, 0);
  // Key 24 counts IPv4 networks, 48 IPv6 ones: each family has its own counts.
  const prefixLengths = { ipv4: { 16: 1, 24: 2 }, ipv6: { 24: 1, 48: 2 } };
  for (let length = 33; length <= 47; length++) prefixLengths.ipv6[length] = 1;
  const one = (...types) => ({ types, records: 1 });
  const expected = {
    networks: 21,
    records: 3,
    prefixLengths,
    schema: {
      '': { types: ['utf8_string', 'map'], records: 3 },
      b: one('boolean'),
      big: one('uint64'),
      f: one('float'),
      huge: one('uint128'),
      i: one('int32'),
      list: one('array'),
      'list[]': one('utf8_string', 'double'),
      n: one('uint16'),
      name: { types: ['utf8_string', 'map'], records: 2 },
      'name.en': one('utf8_string'),
      raw: one('bytes'),
    },
    schemaComplete: true,
    sizes: { searchTree: db.treeSize, dataSection: db.dataSectionSize, metadata: db.buffer.length - db.metadataOffset },
    coverage: { ipv4: 2 * 256 + 65536, ipv6: 2 ** 96 + 2 ** 104 },
  };
  assert.deepEqual(JSON.parse(stdout), expected);
  // Address counts are exact integers, printed without loss.
  assert.match(stdout, /\n {4}"ipv6": 20361637766165934761540795236352\n/);
  assert.match(stdout, /^\{\n {2}"networks": 21,\n/);
  const compact = run(['--db', file, '--compact']).stdout;
  assert.equal(compact.split('\n').length, 2);
  assert.deepEqual(JSON.parse(compact), expected);

  const native = ipdex.openReader(file).inspect();
  assert.equal(native.coverage.ipv6, 2n ** 96n + 2n ** 104n);
  assert.equal(native.coverage.ipv4, 66048n);
});

test('inspect agrees with the walk of the sample database', () => {
  const { code, stdout } = run([]);
  assert.equal(code, 0);
  const summary = JSON.parse(stdout);
  const walked = [...ipdex.networks(ipdex.openReader(SAMPLE))];
  assert.equal(summary.networks, walked.length);
  const lengths = { ipv4: {}, ipv6: {} };
  for (const [network] of walked) {
    const [address, length] = network.split('/');
    const family = lengths[address.includes(':') ? 'ipv6' : 'ipv4'];
    family[length] = (family[length] ?? 0) + 1;
  }
  assert.deepEqual(summary.prefixLengths, lengths);
  assert.deepEqual(summary.schema['subdivisions[].iso_code'].types, ['utf8_string']);
  assert.equal(summary.records, new Set(walked.map(([, record]) => JSON.stringify(record))).size);
});

test('inspect keeps keys from the file as plain paths, __proto__ included', () => {
  const odd = writeTemp(writeDatabase({ ipVersion: 4, networks: [['1.0.0.0/8', JSON.parse('{"__proto__": {"a.b": 1}}')]] }).buffer);
  const { schema } = JSON.parse(run(['--db', odd]).stdout);
  assert.deepEqual(Object.keys(schema), ['', '__proto__', '__proto__.a.b']);
  assert.equal(Object.hasOwn(schema, '__proto__'), true);
});

test('bad input gives one line on standard error and the right exit code', () => {
  const missing = path.join(path.dirname(file), 'missing.mmdb');
  // Nodes that lead to shared nodes: more paths through the tree than a walk could ever end.
  const sharedNodes = path.join(__dirname, '..', 'fuzz', 'regressions', 'summary-shared-nodes.mmdb');
  const junk = writeTemp(Buffer.from('this is not a database'));
  const truncated = writeTemp(db.buffer.subarray(0, db.buffer.length - 40));
  const corrupt = writeTemp(writeDatabase({ ipVersion: 4, networks: [['1.0.0.0/24', { fine: true }], ['1.0.1.0/24', recordAt(1 << 20)]] }).buffer);
  const cases = [
    [['--db', missing], 1, `ipdex inspect: cannot open ${missing}: No such file or directory (os error 2)`],
    [['--db', junk], 1, `ipdex inspect: cannot open ${junk}: ${BAD_DATA}`],
    [['--db', truncated], 1, new RegExp(`^ipdex inspect: cannot open ${truncated}: `)],
    [['--db', corrupt], 1, `ipdex inspect: ${corrupt}: ${BAD_DATA}`],
    [['--db', sharedNodes], 1, `ipdex inspect: ${sharedNodes}: ${BAD_DATA}`],
    [['--db', file, 'extra'], 2, /^ipdex inspect: Unexpected argument 'extra'/],
    [['--bogus'], 2, "ipdex inspect: Unknown option '--bogus' (see ipdex inspect --help)"],
  ];
  for (const [args, code, message] of cases) assertFailed(run(args), code, message, args.join(' '));
  assert.match(run(['--help']).stdout, /^Usage: ipdex inspect \[--db FILE\] \[--compact\]\n/);
  assert.match(spawnSync(process.execPath, [BIN, '--help'], { encoding: 'utf8' }).stdout, /\n {2}inspect {3}print a summary/);
});
