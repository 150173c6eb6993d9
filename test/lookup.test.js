'use strict';

// Single and batch lookups: the tree walk for every record size, where IPv4 lookups start in an
// IPv6 tree and the prefix length they report, data pointers that leave the data section, the
// bound get function and getMany.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');

const ipdex = require('../index.js');
const {
  writeDatabase, hostValue, EMPTY, recordAt, rawRecord, raw,
} = require('./helpers/mmdb-writer.js');
const { writeTemp } = require('./helpers/tmp.js');

const { BAD_DATA, CLOSED } = require('./helpers/errors.js');

const { mulberry32 } = require('./helpers/random.js');
function v4Text(n) {
  return [n >>> 24, (n >>> 16) & 255, (n >>> 8) & 255, n & 255].join('.');
}

function v6Text(groups) {
  return groups.map((g) => g.toString(16)).join(':');
}

function maskV4(n, prefix) {
  return prefix === 0 ? 0 : (n & (~0 << (32 - prefix))) >>> 0;
}

function maskV6(groups, prefix) {
  return groups.map((g, i) => {
    const keep = Math.max(0, Math.min(16, prefix - 16 * i));
    return keep === 0 ? 0 : g & ((0xffff << (16 - keep)) & 0xffff);
  });
}

// Networks of random sizes (later, smaller ones split earlier ones), some of them holes, and
// addresses at random plus the first and last address of every network.
function randomTree(ipVersion, seed) {
  const random = mulberry32(seed);
  const int = (n) => Math.floor(random() * n);
  const v4 = () => (int(0x10000) * 0x10000 + int(0x10000)) >>> 0;
  const v6 = () => Array.from({ length: 8 }, () => int(0x10000));
  const networks = [];
  const addresses = [];
  for (let i = 0; i < 300; i++) {
    const value = i % 17 === 16 ? EMPTY : { id: i, tag: `n${i % 5}` };
    if (ipVersion === 4 || i % 2 === 0) {
      // Clustered under 10/8 and 172.16/12 so that networks overlap and split each other.
      const prefix = 8 + int(25);
      const cluster = i % 3 === 1 ? 0x0a000000 : 0xac100000;
      const base = i % 3 === 0 ? v4() : (cluster | (v4() & 0x000fffff)) >>> 0;
      const net = maskV4(base, prefix);
      networks.push([`${v4Text(net)}/${prefix}`, value]);
      const last = prefix === 0 ? 0xffffffff : (net + 2 ** (32 - prefix) - 1) >>> 0;
      addresses.push(v4Text(net), v4Text(last), v4Text(base));
    } else {
      const prefix = 16 + int(113);
      const base = v6();
      if (i % 4 === 1) base.splice(0, 2, 0x2001, 0x0db8);
      const net = maskV6(base, prefix);
      networks.push([`${v6Text(net)}/${prefix}`, value]);
      addresses.push(v6Text(net), v6Text(base));
    }
  }
  for (let i = 0; i < 300; i++) addresses.push(v4Text(v4()));
  if (ipVersion === 6) {
    for (let i = 0; i < 300; i++) addresses.push(v6Text(v6()));
    const group = () => int(0x10000).toString(16);
    for (let i = 0; i < 50; i++) addresses.push(`2001:db8:${group()}::${group()}`);
    addresses.push('::', '::1', 'ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff', '::ffff:10.1.2.3');
  }
  addresses.push('0.0.0.0', '255.255.255.255');
  return { networks, addresses };
}

function expected(db, address) {
  const { value, prefixLength } = db.lookup(address);
  return [value === null ? null : hostValue(value), prefixLength];
}

test('lookups agree with the reference walk for every record size and IP version', async (t) => {
  // Padding the start of the data section pushes record values past 2^24, so the high bits of
  // 28- and 32-bit records (the shared middle nibble, the top byte) carry part of the pointer.
  const cases = [
    { ipVersion: 4, recordSize: 24, pad: 0 },
    { ipVersion: 4, recordSize: 28, pad: 0 },
    { ipVersion: 4, recordSize: 32, pad: 0 },
    { ipVersion: 6, recordSize: 24, pad: 0 },
    { ipVersion: 6, recordSize: 28, pad: 0 },
    { ipVersion: 6, recordSize: 32, pad: 0 },
    { ipVersion: 4, recordSize: 28, pad: 1 << 24 },
    { ipVersion: 6, recordSize: 28, pad: 1 << 24 },
    { ipVersion: 6, recordSize: 32, pad: 1 << 24 },
  ];
  for (const { ipVersion, recordSize, pad } of cases) {
    await t.test(`IPv${ipVersion}, ${recordSize}-bit records${pad ? ', far data' : ''}`, () => {
      const { networks, addresses } = randomTree(ipVersion, ipVersion * 100 + recordSize + pad);
      const db = writeDatabase({
        ipVersion, recordSize, networks, extraData: pad ? [raw(Buffer.alloc(pad))] : [],
      });
      if (pad) assert.ok(db.nodeCount + 16 + pad > 2 ** 24);
      const reader = new ipdex.NativeReader(db.buffer);
      const get = reader.bindGet();
      const wanted = addresses.map((a) => expected(db, a));
      assert.ok(wanted.some(([v]) => v === null) && wanted.some(([v]) => v !== null));
      addresses.forEach((address, i) => {
        assert.deepEqual(reader.getWithPrefixLength(address), wanted[i], address);
        assert.deepEqual(reader.get(address), wanted[i][0], address);
        assert.deepEqual(get(address), wanted[i][0], address);
      });
      assert.deepEqual(reader.getMany(addresses), wanted.map(([v]) => v));
    });
  }
});

test('IPv4 addresses report IPv4 prefix lengths; IPv6 texts of them walk from the root', () => {
  const v6 = new ipdex.NativeReader(writeDatabase({
    ipVersion: 6,
    networks: [['1.2.3.0/24', 'net24'], ['5.6.0.0/16', 'net16'], ['9.9.9.9/32', 'host'],
      ['2001:db8::/32', 'doc']],
  }).buffer);
  assert.deepEqual(v6.getWithPrefixLength('1.2.3.4'), ['net24', 24]);
  assert.deepEqual(v6.getWithPrefixLength('5.6.200.1'), ['net16', 16]);
  assert.deepEqual(v6.getWithPrefixLength('9.9.9.9'), ['host', 32]);
  assert.deepEqual(v6.getWithPrefixLength('::1.2.3.4'), ['net24', 120]);
  assert.deepEqual(v6.getWithPrefixLength('2001:db8::1'), ['doc', 32]);
  // Without aliases the mapped range is its own, empty, part of the tree.
  assert.deepEqual(v6.getWithPrefixLength('::ffff:1.2.3.4'), [null, 81]);

  const v4 = new ipdex.NativeReader(writeDatabase({
    ipVersion: 4, networks: [['5.6.0.0/16', 'net16'], ['1.2.3.0/24', 'net24']],
  }).buffer);
  assert.deepEqual(v4.getWithPrefixLength('5.6.7.8'), ['net16', 16]);
  assert.deepEqual(v4.getWithPrefixLength('1.2.3.255'), ['net24', 24]);

  const all = new ipdex.NativeReader(writeDatabase({
    ipVersion: 6, networks: [['0.0.0.0/0', 'all of IPv4']],
  }).buffer);
  assert.deepEqual(all.getWithPrefixLength('200.1.1.1'), ['all of IPv4', 0]);
  assert.deepEqual(all.getWithPrefixLength('::200.1.1.1'), ['all of IPv4', 96]);
});

test('aliased ranges reach the IPv4 records with their IPv6 prefix lengths', () => {
  const db = writeDatabase({
    ipVersion: 6, aliases: true, networks: [['1.2.3.0/24', 'net24'], ['2001:db8::/32', 'doc']],
  });
  const reader = new ipdex.NativeReader(db.buffer);
  const cases = [
    ['1.2.3.4', ['net24', 24]],
    ['::ffff:1.2.3.4', ['net24', 120]],
    ['::ffff:102:3ff', ['net24', 120]],
    ['2002:102:304::', ['net24', 40]],
    ['2002:102:3ff:ffff:ffff:ffff:ffff:ffff', ['net24', 40]],
    ['2002:102:404::', [null, 38]],
    ['::ffff:1.2.4.4', [null, 118]],
    ['2001:db8::1', ['doc', 32]],
  ];
  for (const [address, want] of cases) {
    assert.deepEqual(reader.getWithPrefixLength(address), want, address);
    assert.deepEqual(want, expected(db, address), `reference for ${address}`);
  }
  assert.deepEqual(reader.getMany(cases.map(([a]) => a)), cases.map(([, [v]]) => v));
});

test('addresses without a record give null and the depth where the walk ended', () => {
  const v4 = new ipdex.NativeReader(
    writeDatabase({ ipVersion: 4, networks: [['1.2.3.0/24', 'x']] }).buffer);
  assert.equal(v4.get('128.0.0.1'), null);
  assert.deepEqual(v4.getWithPrefixLength('128.0.0.1'), [null, 1]);
  assert.deepEqual(v4.getWithPrefixLength('1.2.4.1'), [null, 22]);
  assert.deepEqual(v4.getMany(['128.0.0.1', '1.2.3.1', '1.2.4.1']), [null, 'x', null]);

  const v6 = new ipdex.NativeReader(writeDatabase({ networks: [['1.2.3.0/24', 'x']] }).buffer);
  assert.deepEqual(v6.getWithPrefixLength('128.0.0.1'), [null, 1]);
  assert.deepEqual(v6.getWithPrefixLength('8000::'), [null, 1]);
  assert.deepEqual(v6.getWithPrefixLength('::1:0:0'), [null, 96]);
  assert.deepEqual(v6.getWithPrefixLength('::8000:0'), [null, 97]);

  // The left-most path leaves the tree at depth 3 (2001:: begins 001): no IPv4 subtree at all.
  const noV4 = new ipdex.NativeReader(
    writeDatabase({ networks: [['2001:db8::/32', 'doc']] }).buffer);
  for (const address of ['0.0.0.0', '1.2.3.4', '255.255.255.255']) {
    assert.deepEqual(noV4.getWithPrefixLength(address), [null, 0], address);
  }
  assert.deepEqual(noV4.getWithPrefixLength('::1'), [null, 3]);
});

test('a record at depth 40 on the left-most path serves every IPv4 address with prefix 0', () => {
  const db = writeDatabase({ networks: [['::/40', { wide: true }], ['2001:db8::/32', 'doc']] });
  assert.equal(db.ipv4StartDepth, 40);
  const reader = new ipdex.NativeReader(db.buffer);
  const v4 = ['0.0.0.0', '1.2.3.4', '127.0.0.1', '200.100.50.25', '255.255.255.255'];
  for (const address of v4) {
    assert.deepEqual(reader.getWithPrefixLength(address), [{ wide: true }, 0], address);
  }
  assert.deepEqual(reader.getMany(v4), v4.map(() => ({ wide: true })));
  assert.deepEqual(reader.getWithPrefixLength('::1'), [{ wide: true }, 40]);
  assert.deepEqual(reader.getWithPrefixLength('0:0:ff::'), [{ wide: true }, 40]);
  assert.deepEqual(reader.getWithPrefixLength('0:0:100::'), [null, 40]);
});

test('data pointers into the separator or past the data section are bad data', async (t) => {
  // The data section is the one byte of the uint32 0, so offset 0 is valid and 1 is past the end.
  const networks = [['1.0.0.0/24', 0], ['2.0.0.0/24', rawRecord((n) => n + 16)],
    ['3.0.0.0/24', rawRecord((n) => n)], ['4.0.0.0/24', recordAt(1)],
    ['5.0.0.0/24', recordAt(1000)]];
  for (let k = 1; k <= 15; k++) networks.push([`6.0.${k}.0/24`, rawRecord((n) => n + k)]);
  const db = writeDatabase({ ipVersion: 4, networks });
  assert.equal(db.dataSectionSize, 1);
  const bad = ['4.0.0.1', '5.0.0.1'];
  for (let k = 1; k <= 15; k++) bad.push(`6.0.${k}.1`);
  for (const [name, open] of [
    ['without a cache', () => new ipdex.NativeReader(db.buffer)],
    ['with a cache', () => new ipdex.NativeReader(db.buffer, 10)],
  ]) {
    await t.test(name, () => {
      const reader = open();
      const get = reader.bindGet();
      for (const address of bad) {
        assert.throws(() => reader.get(address), BAD_DATA, address);
        assert.throws(() => reader.getWithPrefixLength(address), BAD_DATA, address);
        assert.throws(() => get(address), BAD_DATA, address);
        assert.throws(() => reader.getMany(['1.0.0.1', address, '2.0.0.1']), BAD_DATA, address);
        // The failed call released the guard: the reader goes on working.
        assert.deepEqual(reader.getWithPrefixLength('1.0.0.1'), [0, 24]);
      }
      assert.deepEqual(reader.getMany(['1.0.0.1', '2.0.0.1', '3.0.0.1']), [0, 0, null]);
    });
  }
});

test('bindGet returns a standalone get of its reader', () => {
  const db = writeDatabase({ ipVersion: 4, networks: [['1.2.3.0/24', { n: 1 }]] });
  const reader = new ipdex.NativeReader(db.buffer);
  const other = new ipdex.NativeReader(
    writeDatabase({ ipVersion: 4, networks: [['1.2.3.0/24', 'other']] }).buffer);
  const get = reader.bindGet();
  assert.equal(typeof get, 'function');
  assert.equal(get.name, 'get');
  assert.notEqual(reader.bindGet(), get);
  assert.deepEqual(get('1.2.3.4'), { n: 1 });
  assert.equal(get('9.9.9.9'), null);
  // The receiver is ignored, whatever it is.
  assert.deepEqual(get.call(other, '1.2.3.4'), { n: 1 });
  assert.deepEqual(get.call(undefined, '1.2.3.4'), { n: 1 });
  assert.deepEqual(Reflect.apply(get, 42, ['1.2.3.4']), { n: 1 });
  // Only the first argument counts, however many follow it.
  assert.deepEqual(get('1.2.3.4', '9.9.9.9'), { n: 1 });
  assert.deepEqual(get('1.2.3.4', 5, null, {}, 'x', 'y'), { n: 1 });
  const invalid = (message) => ({ name: 'Error', message, code: 'InvalidArg' });
  assert.throws(() => get('nope', '1.2.3.4'), invalid('Invalid IP address: nope'));
  assert.throws(() => get(), invalid('There is no arguments'));
  assert.throws(() => get(undefined), invalid('IP address must be a string'));
});

test('a bound get follows reloads and closing of its reader', () => {
  const first = writeDatabase({ ipVersion: 4, networks: [['1.2.3.0/24', 'first']] });
  const second = writeDatabase({
    ipVersion: 6, networks: [['1.2.3.0/24', 'second'], ['2001:db8::/32', 'v6']],
  });
  const reader = new ipdex.NativeReader(first.buffer);
  const get = reader.bindGet();
  assert.equal(get('1.2.3.4'), 'first');
  assert.throws(() => get('2001:db8::1'), { message: /^Error looking up 2001:db8::1\. / });
  reader.load(second.buffer);
  assert.equal(get('1.2.3.4'), 'second');
  assert.equal(get('2001:db8::1'), 'v6');
  reader.reloadFromFile(writeTemp(first.buffer));
  assert.equal(get('1.2.3.4'), 'first');
  reader.close();
  assert.throws(() => get('1.2.3.4'), CLOSED);
  assert.throws(() => get(), { message: 'There is no arguments' });
  assert.throws(() => get('x'), { message: 'Invalid IP address: x' });

  const late = reader.bindGet();
  assert.equal(typeof late, 'function');
  assert.throws(() => late('1.2.3.4'), CLOSED);
});

test('a bound get keeps its reader alive, and lets it go once the function is collected', () => {
  const db = writeDatabase({ ipVersion: 4, networks: [['1.2.3.0/24', { kept: 'yes' }]] });
  const file = writeTemp(db.buffer);
  const child = `
    const ipdex = require(process.argv[1]);
    const collect = async () => {
      for (let i = 0; i < 10; i++) {
        globalThis.gc();
        await new Promise((resolve) => setImmediate(resolve));
      }
    };
    (async () => {
      const out = {};
      let readerGone = false;
      const registry = new FinalizationRegistry(() => { readerGone = true; });
      let get = (() => {
        const reader = ipdex.openReader(process.argv[2]);
        registry.register(reader, 'reader');
        return reader.bindGet();
      })();
      await collect();
      out.goneWhileBound = readerGone;
      out.record = get('1.2.3.4');
      // Many short-lived bound functions must each give their hold back.
      (() => { for (let i = 0; i < 1000; i++) get.call(null, '1.2.3.4'); })();
      get = null;
      for (let round = 0; round < 50 && !readerGone; round++) await collect();
      out.goneAfterwards = readerGone;
      process.stdout.write(JSON.stringify(out));
    })();
  `;
  const args = ['--expose-gc', '-e', child, require.resolve('../index.js'), file];
  const run = spawnSync(process.execPath, args, { encoding: 'utf8', timeout: 60000 });
  assert.equal(run.status, 0, run.stderr);
  assert.deepEqual(JSON.parse(run.stdout),
    { goneWhileBound: false, record: { kept: 'yes' }, goneAfterwards: true });
});

test('getMany returns one result per address, in order', () => {
  const db = writeDatabase({
    ipVersion: 4, networks: [['1.2.3.0/24', { a: 1 }], ['5.6.0.0/16', { b: [2] }]],
  });
  const reader = new ipdex.NativeReader(db.buffer);
  const empty = reader.getMany([]);
  assert.deepEqual(empty, []);
  assert.ok(Array.isArray(empty));
  assert.notEqual(reader.getMany([]), empty);
  const addresses = ['1.2.3.4', '9.9.9.9', '5.6.7.8', '1.2.3.4', '1.2.3.200', '9.9.9.9', '5.6.7.8'];
  const result = reader.getMany(addresses);
  assert.deepEqual(result, [{ a: 1 }, null, { b: [2] }, { a: 1 }, { a: 1 }, null, { b: [2] }]);
  // Without a record cache each element is a record of its own, down to its inner objects.
  assert.notEqual(result[0], result[3]);
  assert.notEqual(result[2], result[6]);
  assert.notEqual(result[2].b, result[6].b);
  assert.deepEqual(result, addresses.map((a) => reader.get(a)));
  result[2].b.push(3);
  assert.deepEqual(result[6], { b: [2] });

  reader.close();
  assert.throws(() => reader.getMany([]), CLOSED);
  assert.throws(() => reader.getMany(['1.2.3.4']), CLOSED);
});

test('getMany fails as a whole before any lookup when an argument is wrong', () => {
  const db = writeDatabase({ ipVersion: 4, networks: [['1.2.3.0/24', { a: 1 }]] });
  const reader = new ipdex.NativeReader(db.buffer, 16);
  const lookupsMade = () => reader.cacheStats().misses + reader.cacheStats().hits;
  const invalid = (message) => ({ name: 'Error', message, code: 'InvalidArg' });
  const ipv6Refused = (address) => invalid(`Error looking up ${address}. ` +
    'You attempted to look up an IPv6 address in an IPv4-only database');
  const cases = [
    [['1.2.3.4', 'nope'], invalid('Invalid IP address: nope')],
    [['1.2.3.4', 5], invalid('IP address must be a string')],
    [['1.2.3.4', null], invalid('IP address must be a string')],
    // eslint-disable-next-line no-sparse-arrays
    [['1.2.3.4', , '1.2.3.4'], invalid('IP address must be a string')],
    [['1.2.3.4', '::1'], ipv6Refused('::1')],
    [['1.2.3.4', '::ffff:1.2.3.4', '2001:db8::1'], ipv6Refused('::ffff:1.2.3.4')],
    // Parsing comes first: a bad text after an IPv6 address is what is reported.
    [['::1', 'nope'], invalid('Invalid IP address: nope')],
  ];
  for (const [addresses, error] of cases) {
    assert.throws(() => reader.getMany(addresses), error, JSON.stringify(addresses));
  }
  const notArray = { name: 'Error', message: 'Failed to get Array length', code: 'ArrayExpected' };
  const notArrays = ['1.2.3.4', { length: 1, 0: '1.2.3.4' }, undefined, null, new Set(['x']), 5];
  for (const value of notArrays) {
    assert.throws(() => reader.getMany(value), notArray, String(value));
  }
  assert.throws(() => reader.getMany(), notArray);
  assert.equal(lookupsMade(), 0);
  assert.deepEqual(reader.getMany(['1.2.3.4', '1.2.3.4']), [{ a: 1 }, { a: 1 }]);
  assert.equal(lookupsMade(), 2);
});

test('getMany surfaces what an element getter throws and rechecks the reader afterwards', () => {
  const db = writeDatabase({ ipVersion: 4, networks: [['1.2.3.0/24', { a: 1 }]] });
  const reader = new ipdex.NativeReader(db.buffer);
  const withGetter = (get) => {
    const addresses = ['1.2.3.4', 'placeholder', '1.2.3.4'];
    Object.defineProperty(addresses, 1, { get });
    return addresses;
  };
  const boom = new RangeError('boom');
  assert.throws(() => reader.getMany(withGetter(() => { throw boom; })), (e) => e === boom);
  assert.throws(() => reader.getMany(withGetter(() => { throw 'plain text'; })),
    (e) => e === 'plain text');
  assert.deepEqual(reader.getMany(withGetter(() => '1.2.3.9')), [{ a: 1 }, { a: 1 }, { a: 1 }]);
  // Elements are read before the guard is taken, so a getter may use the reader, even close it;
  // the closed reader is then refused rather than read.
  assert.deepEqual(reader.getMany(withGetter(() => reader.get('1.2.3.1') && '9.9.9.9')),
    [{ a: 1 }, null, { a: 1 }]);
  const closing = () => {
    reader.close();
    return '1.2.3.4';
  };
  assert.throws(() => reader.getMany(withGetter(closing)), CLOSED);
});
