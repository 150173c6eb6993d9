'use strict';

// ipdex diff, run as a child process: every kind of change between two small databases, merged
// halves, --path and --summary, an IPv4 database against an IPv6 one, aliases, and bad input.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');

const { writeDatabase, uint64, recordAt } = require('./helpers/mmdb-writer.js');
const { createWriter } = require('../writer.js');
const { writeTemp } = require('./helpers/tmp.js');
const { BAD_DATA_MESSAGE: BAD_DATA } = require('./helpers/errors.js');
const { mulberry32 } = require('./helpers/random.js');

const { BIN, runCommand, assertFailed } = require('./helpers/cli.js');

const run = (args) => runCommand('diff', args);
// A tree whose nodes lead to shared nodes: more paths through it than a walk could ever end.
const SHARED_NODES = path.join(__dirname, '..', 'fuzz', 'regressions', 'summary-shared-nodes.mmdb');

function lines(stdout) {
  return stdout === '' ? [] : stdout.trimEnd().split('\n').map((line) => JSON.parse(line));
}

const A = { city: 'A', n: 1 };
const B = { city: 'B', n: 2 };
const C = { city: 'C', n: 3 };
const OLD_NETWORKS = [
  ['1.0.0.0/24', A], // changed
  ['2.0.0.0/16', A], // narrowed to its lower half
  ['3.0.0.0/17', A], // widened to the /16
  ['4.0.0.0/24', A], // kept
  ['5.0.0.0/24', A], // two halves that change alike: one /23
  ['5.0.1.0/24', A],
  ['6.0.0.0/26', A], // removed, in three pieces that make one /24
  ['6.0.0.64/26', A],
  ['6.0.0.128/25', A],
  ['2001:db8::/32', A], // changed around a kept /48
  ['2001:db8:1::/48', A],
];
const NEW_NETWORKS = [
  ['1.0.0.0/24', B],
  ['2.0.0.0/17', A],
  ['3.0.0.0/16', A],
  ['4.0.0.0/24', A],
  ['5.0.0.0/23', C],
  ['7.0.0.0/24', A], // added
  ['2001:db8::/32', B],
  ['2001:db8:1::/48', A],
];
const oldFile = writeTemp(writeDatabase({ ipVersion: 6, networks: OLD_NETWORKS }).buffer);
const newFile = writeTemp(writeDatabase({ ipVersion: 6, networks: NEW_NETWORKS }).buffer);

// The blocks of 2001:db8::/32 outside 2001:db8:1::/48, ascending.
const AROUND_KEPT = ['2001:db8::/48'];
for (let prefix = 47; prefix >= 33; prefix--) AROUND_KEPT.push(`2001:db8:${(1 << (48 - prefix)).toString(16)}::/${prefix}`);

test('diff reports each uniform block that changed, halves merged, in address order', () => {
  const { code, stdout, stderr } = run([oldFile, newFile]);
  assert.equal(stderr, '');
  assert.equal(code, 0);
  assert.deepEqual(lines(stdout), [
    { network: '1.0.0.0/24', change: 'changed', old: A, new: B },
    { network: '2.0.128.0/17', change: 'removed', old: A },
    { network: '3.0.128.0/17', change: 'added', new: A },
    { network: '5.0.0.0/23', change: 'changed', old: A, new: C },
    { network: '6.0.0.0/24', change: 'removed', old: A },
    { network: '7.0.0.0/24', change: 'added', new: A },
    ...AROUND_KEPT.map((network) => ({ network, change: 'changed', old: A, new: B })),
  ]);
  assert.match(stdout, /^\{"network":"1\.0\.0\.0\/24","change":"changed","old":\{"city":"A","n":1\},"new":/);

  // Backwards, additions and removals trade places.
  const back = lines(run([newFile, oldFile]).stdout);
  assert.deepEqual(back[1], { network: '2.0.128.0/17', change: 'added', new: A });
  assert.deepEqual(back[5], { network: '7.0.0.0/24', change: 'removed', old: A });
});

test('random pairs of databases: every address agrees with lookups, and no two halves are left apart', () => {
  const rand = mulberry32(20261225);
  const records = [A, B, C, { city: 'D' }];
  const draw = () => {
    const networks = [];
    for (let i = 0; i < 60; i++) {
      const prefix = 17 + Math.floor(rand() * 12);
      const at = Math.floor(rand() * 2 ** (prefix - 16)) << (32 - prefix);
      networks.push([`10.0.${at >>> 8}.${at & 255}/${prefix}`, records[Math.floor(rand() * 4)]]);
    }
    return writeDatabase({ ipVersion: 6, networks });
  };
  for (let round = 0; round < 4; round++) {
    const [one, two] = [draw(), draw()];
    const changes = lines(run([writeTemp(one.buffer), writeTemp(two.buffer)]).stdout).map((change) => {
      const [address, length] = change.network.split('/');
      const start = address.split('.').reduce((value, part) => value * 256 + Number(part), 0);
      return { ...change, start, end: start + 2 ** (32 - Number(length)) - 1, length: Number(length) };
    });
    const text = (value) => (value === undefined ? undefined : JSON.stringify(value));
    changes.forEach((change, i) => {
      const next = changes[i + 1];
      if (next === undefined) return;
      assert.ok(next.start > change.end, `${next.network} after ${change.network}`);
      const siblings = next.length === change.length && next.start === change.end + 1 && change.start % 2 ** (33 - change.length) === 0;
      const alike = next.change === change.change && text(next.old) === text(change.old) && text(next.new) === text(change.new);
      assert.ok(!(siblings && alike), `${change.network} and ${next.network} make one block`);
    });
    // Every /28 of 10.0.0.0/16 (each network drawn is at most that fine).
    let index = 0;
    for (let start = 10 * 2 ** 24; start < 10 * 2 ** 24 + 2 ** 16; start += 16) {
      const ip = [24, 16, 8, 0].map((shift) => Math.floor(start / 2 ** shift) % 256).join('.');
      const before = one.lookup(ip).value ?? undefined;
      const after = two.lookup(ip).value ?? undefined;
      while (index < changes.length && changes[index].end < start) index++;
      const change = changes[index] !== undefined && changes[index].start <= start ? changes[index] : undefined;
      if (text(before) === text(after)) {
        assert.equal(change, undefined, ip);
        continue;
      }
      assert.ok(change, `${ip} changed`);
      assert.deepEqual([change.old, change.new], [before, after], ip);
      assert.equal(change.change, before === undefined ? 'added' : after === undefined ? 'removed' : 'changed', ip);
    }
  }
});

test('identical databases print nothing, however their bytes are laid out', () => {
  const shared = writeTemp(writeDatabase({ ipVersion: 6, networks: OLD_NETWORKS, sharePointers: true, recordSize: 32 }).buffer);
  for (const other of [oldFile, shared]) {
    const { code, stdout, stderr } = run([oldFile, other]);
    assert.deepEqual([code, stdout, stderr], [0, '', '']);
  }
});

test('diff --path compares the values at the path; --summary counts exactly', () => {
  const withPath = lines(run(['--path', 'city', oldFile, newFile]).stdout);
  assert.deepEqual(withPath.slice(0, 4), [
    { network: '1.0.0.0/24', change: 'changed', old: 'A', new: 'B' },
    { network: '2.0.128.0/17', change: 'removed', old: 'A' },
    { network: '3.0.128.0/17', change: 'added', new: 'A' },
    { network: '5.0.0.0/23', change: 'changed', old: 'A', new: 'C' },
  ]);
  // A record without the value counts as no record, and equal values at the path are no change.
  const big = writeTemp(writeDatabase({ ipVersion: 4, networks: [['9.0.0.0/8', { n: uint64(2n ** 64n - 1n) }], ['10.0.0.0/8', { n: 1 }]] }).buffer);
  const other = writeTemp(writeDatabase({ ipVersion: 4, networks: [['9.0.0.0/8', { m: 1 }], ['10.0.0.0/8', { n: 1, m: 2 }]] }).buffer);
  assert.equal(run(['--path', 'n', big, other]).stdout, '{"network":"9.0.0.0/8","change":"removed","old":18446744073709551615}\n');

  const { code, stdout } = run(['--summary', oldFile, newFile]);
  assert.equal(code, 0);
  const changed = 2n ** 96n - 2n ** 80n + 512n + 256n;
  assert.equal(
    stdout,
    `{\n  "added": {\n    "networks": 2,\n    "addresses": ${2 ** 15 + 256}\n  },\n` +
      `  "removed": {\n    "networks": 2,\n    "addresses": ${2 ** 15 + 256}\n  },\n` +
      `  "changed": {\n    "networks": ${2 + AROUND_KEPT.length},\n    "addresses": ${changed}\n  }\n}\n`,
  );
});

test('an IPv4 database compares as the IPv6 one holding its records in ::/96 only', () => {
  const v4 = writeTemp(writeDatabase({ ipVersion: 4, networks: OLD_NETWORKS.filter(([n]) => !n.includes(':')) }).buffer);
  const v6 = writeTemp(writeDatabase({ ipVersion: 6, networks: [...OLD_NETWORKS, ['::1.0.0.0/120', B]] }).buffer);
  assert.deepEqual(lines(run([v4, v6]).stdout), [
    { network: '1.0.0.0/24', change: 'changed', old: A, new: B },
    { network: '2001:db8::/32', change: 'added', new: A },
  ]);
  assert.deepEqual(lines(run([v6, v4]).stdout)[1], { network: '2001:db8::/32', change: 'removed', old: A });
  // Aliases of the IPv4 part in one file are left out, not reported as the other's additions.
  const aliased = writeTemp(writeDatabase({ ipVersion: 6, aliases: true, networks: OLD_NETWORKS }).buffer);
  assert.deepEqual([run([oldFile, aliased]).stdout, run([aliased, v4]).stdout], ['', '{"network":"2001:db8::/32","change":"removed","old":{"city":"A","n":1}}\n']);
});

test("a block only one file aliases is compared: the other file's records there are its own", () => {
  const aliased = writeTemp(writeDatabase({ ipVersion: 6, aliases: true, networks: OLD_NETWORKS }).buffer);
  const plain = writeTemp(writeDatabase({ ipVersion: 6, networks: OLD_NETWORKS }).buffer);
  const own = writeTemp(writeDatabase({ ipVersion: 6, networks: [...OLD_NETWORKS, ['::ffff:0:0/96', B], ['2002::/17', C]] }).buffer);
  // All of IPv4 as one record, with its aliases or with a network of its own at ::ffff:0:0/96.
  const oneRecord = (inserts, ipv4Aliases) => {
    const writer = createWriter({ databaseType: 'T', buildEpoch: 1, ipv4Aliases });
    for (const [network, record] of inserts) writer.insert(network, record);
    return writeTemp(writer.toBuffer());
  };
  const whole = oneRecord([['0.0.0.0/0', A]], true);
  const wholeOwn = oneRecord([['0.0.0.0/0', A], ['::ffff:0:0/96', B]], false);
  const added = [{ network: '::ffff:0.0.0.0/96', change: 'added', new: B }, { network: '2002::/17', change: 'added', new: C }];
  const cases = [
    [aliased, own, added],
    [own, aliased, added.map(({ network, new: old }) => ({ network, change: 'removed', old }))],
    [plain, own, added],
    // An alias against a gap, or against an alias: left out.
    [aliased, plain, []],
    [plain, aliased, []],
    [whole, wholeOwn, [added[0]]],
    [wholeOwn, whole, [{ network: '::ffff:0.0.0.0/96', change: 'removed', old: B }]],
  ];
  for (const [oldOne, newOne, expected] of cases) assert.deepEqual(lines(run([oldOne, newOne]).stdout), expected);
});

test('IPv6 networks in every text form are read and merged as the walk writes them', () => {
  const mapped = writeTemp(
    writeDatabase({ ipVersion: 6, networks: [['::ffff:1.2.2.0/120', A], ['::ffff:1.2.3.0/120', A], ['64:ff9b::/96', B], ['::1:0:0:0/80', C]] }).buffer,
  );
  const plain = writeTemp(writeDatabase({ ipVersion: 6, networks: [['1.0.0.0/8', C]] }).buffer);
  assert.deepEqual(lines(run([mapped, plain]).stdout), [
    { network: '1.0.0.0/8', change: 'added', new: C },
    { network: '::ffff:1.2.2.0/119', change: 'removed', old: A },
    { network: '::1:0:0:0/80', change: 'removed', old: C },
    { network: '64:ff9b::/96', change: 'removed', old: B },
  ]);
});

test('diff stops quietly when its reader goes away', async () => {
  const many = [];
  const changed = [];
  for (let i = 0; i < 20000; i++) {
    many.push([`10.${i >> 8}.${i & 255}.0/24`, { n: i }]);
    changed.push([`10.${i >> 8}.${i & 255}.0/24`, { n: -i - 1 }]);
  }
  const one = writeTemp(writeDatabase({ ipVersion: 4, networks: many }).buffer);
  const two = writeTemp(writeDatabase({ ipVersion: 4, networks: changed }).buffer);
  const child = spawn(process.execPath, [BIN, 'diff', one, two], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => (stderr += chunk));
  await new Promise((resolve) => child.stdout.once('data', resolve));
  child.stdout.destroy();
  const [code] = await new Promise((resolve) => child.on('close', (...args) => resolve(args)));
  assert.deepEqual([code, stderr], [0, '']);
});

test('bad input gives one line on standard error and the right exit code', () => {
  const missing = path.join(path.dirname(oldFile), 'missing.mmdb');
  const junk = writeTemp(Buffer.from('this is not a database'));
  const whole = fs.readFileSync(oldFile);
  const truncated = writeTemp(whole.subarray(0, whole.length >> 1));
  const corrupt = writeTemp(writeDatabase({ ipVersion: 6, networks: [['1.0.0.0/24', A], ['1.0.1.0/24', recordAt(1 << 20)]] }).buffer);
  const unreadable = writeTemp(whole);
  fs.chmodSync(unreadable, 0);
  const cases = [
    [[oldFile], 2, 'ipdex diff: expected two database files, OLD and NEW (see ipdex diff --help)'],
    [[oldFile, newFile, oldFile], 2, 'ipdex diff: expected two database files, OLD and NEW (see ipdex diff --help)'],
    [['--bogus', oldFile, newFile], 2, "ipdex diff: Unknown option '--bogus' (see ipdex diff --help)"],
    [['--path', '[1', oldFile, newFile], 2, 'ipdex diff: invalid --path: [1 is not a JSON array'],
    [[oldFile, missing], 1, `ipdex diff: cannot open ${missing}: No such file or directory (os error 2)`],
    [[junk, newFile], 1, `ipdex diff: cannot open ${junk}: ${BAD_DATA}`],
    [[oldFile, truncated], 1, new RegExp(`^ipdex diff: cannot open ${truncated}: `)],
    [[corrupt, newFile], 1, `ipdex diff: ${corrupt}: ${BAD_DATA}`],
    [[oldFile, SHARED_NODES], 1, `ipdex diff: ${SHARED_NODES}: the search tree reaches some of its nodes more than once`],
  ];
  // Root reads any file, so the unreadable one is only a case for other users.
  if (process.getuid?.() !== 0) cases.push([[unreadable, newFile], 1, new RegExp(`^ipdex diff: cannot open ${unreadable}: Permission denied`)]);
  for (const [args, code, message] of cases) assertFailed(run(args), code, message, args.join(' '));
  const help = run(['--help']);
  assert.equal(help.code, 0);
  assert.match(help.stdout, /^Usage: ipdex diff \[--path PATH\] \[--summary\] OLD NEW\n/);
  assert.match(spawnSync(process.execPath, [BIN, '--help'], { encoding: 'utf8' }).stdout, /\n {2}diff {6}print the networks/);
});
