'use strict';

// The network cursor: full and partial walks compared with the writer's reference walk, paging,
// the options, per-page sharing of records, argument checks, corrupt trees and records, and a
// cursor's independence from the reader it was made from.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const ipdex = require('../index.js');
const {
  writeDatabase,
  assemble,
  encode,
  EMPTY,
  recordAt,
  rawRecord,
  pointer,
  label,
} = require('./helpers/mmdb-writer.js');
const { writeTemp } = require('./helpers/tmp.js');

const { BAD_DATA_MESSAGE: BAD_DATA } = require('./helpers/errors.js');

// Every network of a cursor, page by page. A page may only come back short when the walk has
// ended, so a short page must be followed by an empty one.
function drain(cursor, pageSize = 1000) {
  const out = [];
  for (;;) {
    const page = cursor.nextPage(pageSize);
    assert.ok(Array.isArray(page));
    assert.ok(page.length <= pageSize);
    if (page.length === 0) return out;
    out.push(...page);
    if (page.length < pageSize) {
      assert.deepEqual(cursor.nextPage(pageSize), []);
      return out;
    }
  }
}

function throwsWith(fn, message, code) {
  assert.throws(fn, (error) => {
    assert.ok(error instanceof Error);
    if (message instanceof RegExp) assert.match(error.message, message);
    else if (message !== undefined) assert.equal(error.message, message);
    assert.equal(error.code, code);
    return true;
  });
}

const SHARED = { kind: 'shared', names: { en: 'Shared', de: 'Geteilt' }, list: [1, 2, 3] };

const IPV4_NETWORKS = [
  ['1.0.0.0/24', { city: 'One', location: { lat: 1.5, lon: -2.25 } }],
  ['1.0.1.0/24', SHARED],
  ['1.2.3.0/25', 'quarter'],
  ['10.0.0.0/8', SHARED],
  ['11.20.0.0/16', [4, 'five', false]],
  ['128.0.0.0/2', 7],
  ['192.168.1.1/32', true],
];

const IPV6_NETWORKS = [
  ...IPV4_NETWORKS,
  ['2001:db8::/32', { net: 'doc' }],
  ['2001:db9:1::/48', SHARED],
  ['fe80::/10', ['link', 'local']],
  ['ffff:ffff:ffff:ffff:ffff:ffff:ffff:fff0/124', 'top'],
];

function v4Database(recordSize = 28) {
  return writeDatabase({ ipVersion: 4, recordSize, networks: IPV4_NETWORKS });
}

function v6Database(recordSize = 28, aliases = true) {
  return writeDatabase({ ipVersion: 6, recordSize, aliases, networks: IPV6_NETWORKS });
}

function optionCombinations() {
  const out = [];
  for (const reportAliases of [false, true]) {
    for (const reportUnassigned of [false, true]) out.push({ reportAliases, reportUnassigned });
  }
  return out;
}

test('full walks match the reference walk for every record size and option', async (t) => {
  const databases = [];
  for (const recordSize of [24, 28, 32]) {
    databases.push([`IPv4, ${recordSize}-bit records`, v4Database(recordSize)]);
    databases.push([`IPv6 with aliases, ${recordSize}-bit records`, v6Database(recordSize, true)]);
    databases.push([`IPv6 without aliases, ${recordSize}-bit records`,
      v6Database(recordSize, false)]);
  }
  for (const [name, db] of databases) {
    await t.test(name, () => {
      const reader = new ipdex.NativeReader(db.buffer);
      for (const { reportAliases, reportUnassigned } of optionCombinations()) {
        const got = drain(reader.networkCursor(undefined, reportAliases, reportUnassigned));
        assert.deepEqual(got, db.walk({ reportAliases, reportUnassigned }),
          `reportAliases ${reportAliases}, reportUnassigned ${reportUnassigned}`);
      }
      assert.deepEqual(drain(reader.networkCursor()), db.networks);
    });
  }
});

test('a walk of a whole database lists the networks in ascending order, IPv4 part first', () => {
  const v4 = new ipdex.NativeReader(v4Database().buffer);
  assert.deepEqual(drain(v4.networkCursor()).map(([text]) => text), [
    '1.0.0.0/24', '1.0.1.0/24', '1.2.3.0/25', '10.0.0.0/8', '11.20.0.0/16', '128.0.0.0/2',
    '192.168.1.1/32',
  ]);
  assert.deepEqual(drain(v4.networkCursor('0.0.0.0/0')), drain(v4.networkCursor(null)));

  const v6 = new ipdex.NativeReader(v6Database().buffer);
  const texts = drain(v6.networkCursor()).map(([text]) => text);
  assert.deepEqual(texts, [
    '1.0.0.0/24', '1.0.1.0/24', '1.2.3.0/25', '10.0.0.0/8', '11.20.0.0/16', '128.0.0.0/2',
    '192.168.1.1/32', '2001:db8::/32', '2001:db9:1::/48', 'fe80::/10',
    'ffff:ffff:ffff:ffff:ffff:ffff:ffff:fff0/124',
  ]);
  assert.deepEqual(drain(v6.networkCursor('::/0')), drain(v6.networkCursor()));
  // With aliases the IPv4 networks come again at their IPv6 positions, in IPv6 form.
  const aliased = drain(v6.networkCursor(null, true)).map(([text]) => text);
  assert.ok(aliased.includes('::ffff:1.0.0.0/120'));
  assert.ok(aliased.includes('2002:100::/40'));
  assert.ok(aliased.indexOf('::ffff:1.0.0.0/120') > aliased.indexOf('192.168.1.1/32'));
});

test('every page size gives the same networks, and the end of the walk stays empty', () => {
  const db = v6Database();
  const reader = new ipdex.NativeReader(db.buffer);
  const expected = db.walk({ reportAliases: true, reportUnassigned: true });
  for (const pageSize of [1, 2, 3, 7, 64, expected.length, expected.length + 1]) {
    assert.deepEqual(drain(reader.networkCursor(null, true, true), pageSize), expected,
      `page size ${pageSize}`);
  }

  // Exactly the remaining count: the page that delivers the last networks is full, and the end
  // shows as empty pages from then on.
  const cursor = reader.networkCursor(null, true, true);
  assert.equal(cursor.nextPage(expected.length).length, expected.length);
  for (let i = 0; i < 3; i++) assert.deepEqual(cursor.nextPage(10), []);

  // Page sizes are converted as unsigned 32-bit integers: -1 is 4294967295, 2.9 is 2.
  assert.deepEqual(reader.networkCursor(null, true, true).nextPage(-1), expected);
  const fractional = reader.networkCursor();
  assert.deepEqual(fractional.nextPage(2.9), db.networks.slice(0, 2));
  assert.deepEqual(fractional.nextPage(2), db.networks.slice(2, 4));
});

test('a block selects the networks under it, reporting an enclosing network whole', async (t) => {
  const v6 = v6Database();
  const v4 = v4Database();
  const readers = new Map([
    [v6, new ipdex.NativeReader(v6.buffer)],
    [v4, new ipdex.NativeReader(v4.buffer)],
  ]);
  // [database, block, options, the networks expected, checked besides the reference walk]
  const cases = [
    [v4, '1.0.0.0/16', {}, ['1.0.0.0/24', '1.0.1.0/24']],
    [v4, '10.1.2.3/8', {}, ['10.0.0.0/8']],
    [v4, '10.0.0.0/+8', {}, ['10.0.0.0/8']],
    [v4, '8.0.0.0/6', {}, ['10.0.0.0/8', '11.20.0.0/16']],
    [v4, '1.2.3.77/32', {}, ['1.2.3.0/25']],
    [v4, '1.2.3.77', {}, ['1.2.3.0/25']],
    [v4, '11.20.30.40/24', {}, ['11.20.0.0/16']],
    [v4, '160.0.0.0/8', {}, ['128.0.0.0/2']],
    [v4, '64.0.0.0/2', {}, []],
    [v4, '64.0.0.0/2', { reportUnassigned: true }, ['64.0.0.0/2']],
    [v6, '1.2.3.77/32', {}, ['1.2.3.0/25']],
    [v6, '::1.2.3.77/128', {}, ['1.2.3.0/25']],
    [v6, '::1.0.0.0/120', {}, ['1.0.0.0/24']],
    [v6, '2001:db8:ffff::1/128', {}, ['2001:db8::/32']],
    [v6, '2001:db8::/31', {}, ['2001:db8::/32', '2001:db9:1::/48']],
    [v6, '3000::/4', {}, []],
    [v6, '::ffff:0:0/96', {}, []],
    [v6, '::ffff:0:0/96', { reportAliases: true }, [
      '::ffff:1.0.0.0/120', '::ffff:1.0.1.0/120', '::ffff:1.2.3.0/121', '::ffff:10.0.0.0/104',
      '::ffff:11.20.0.0/112', '::ffff:128.0.0.0/98', '::ffff:192.168.1.1/128',
    ]],
    [v6, '::ffff:10.0.0.0/103', { reportAliases: true }, ['::ffff:10.0.0.0/104',
      '::ffff:11.20.0.0/112']],
  ];
  for (const [db, block, options, texts] of cases) {
    await t.test(`${db === v6 ? 'IPv6' : 'IPv4'} database, ${block} ${JSON.stringify(options)}`,
      () => {
        const got = drain(readers.get(db).networkCursor(block, options.reportAliases,
          options.reportUnassigned));
        assert.deepEqual(got.map(([text]) => text), texts);
        assert.deepEqual(got, db.walk({ network: block, ...options }));
      });
  }
});

test('IPv4 blocks in an IPv6 database whose IPv4 part is not a subtree', () => {
  // Only IPv6 networks: the zero path ends at depth 3 without a record.
  const empty = writeDatabase({ ipVersion: 6, networks: [['2001:db8::/32', 'doc']] });
  const reader = new ipdex.NativeReader(empty.buffer);
  assert.deepEqual(drain(reader.networkCursor('1.2.3.0/24')), []);
  assert.deepEqual(drain(reader.networkCursor('1.2.3.0/24', false, true)), [['::/3', null]]);
  assert.deepEqual(drain(reader.networkCursor('1.2.3.0/24', false, true)),
    empty.walk({ network: '1.2.3.0/24', reportUnassigned: true }));

  // One record covers ::/64 and with it the whole IPv4 space.
  const wide = writeDatabase({
    ipVersion: 6,
    networks: [['::/64', 'low'], ['2001:db8::/32', 'doc']],
  });
  const wideReader = new ipdex.NativeReader(wide.buffer);
  assert.deepEqual(drain(wideReader.networkCursor('10.0.0.0/8')), [['::/64', 'low']]);
  assert.deepEqual(drain(wideReader.networkCursor()), [['::/64', 'low'], ['2001:db8::/32', 'doc']]);
});

test('reportUnassigned interleaves the gaps as null records', () => {
  const db = writeDatabase({
    ipVersion: 4,
    networks: [['0.0.0.0/2', 'a'], ['128.0.0.0/2', 'b'], ['192.0.0.0/3', EMPTY]],
  });
  const reader = new ipdex.NativeReader(db.buffer);
  assert.deepEqual(drain(reader.networkCursor(null, false, true)), [
    ['0.0.0.0/2', 'a'], ['64.0.0.0/2', null], ['128.0.0.0/2', 'b'], ['192.0.0.0/3', null],
    ['224.0.0.0/3', null],
  ]);
  assert.deepEqual(drain(reader.networkCursor()), [['0.0.0.0/2', 'a'], ['128.0.0.0/2', 'b']]);
});

test('skipEmptyRecords leaves out empty maps and arrays, also behind pointers', () => {
  const extraData = [label('emptyMap', {}), label('toMap', pointer('emptyMap')),
    label('emptyArray', []), label('toArray', pointer('emptyArray'))];
  const layout = writeDatabase({ ipVersion: 4, extraData });
  const db = writeDatabase({
    ipVersion: 4,
    extraData,
    networks: [
      ['1.0.0.0/8', {}],
      ['2.0.0.0/8', []],
      ['3.0.0.0/8', recordAt(layout.labelOffset('toMap'))],
      ['4.0.0.0/8', recordAt(layout.labelOffset('toArray'))],
      ['5.0.0.0/8', ''],
      ['6.0.0.0/8', { one: 1 }],
      ['7.0.0.0/8', [0]],
    ],
  });
  assert.equal(db.labelOffset('toArray'), layout.labelOffset('toArray'));
  const reader = new ipdex.NativeReader(db.buffer);
  assert.deepEqual(drain(reader.networkCursor(null, false, false, true)), [
    ['5.0.0.0/8', ''], ['6.0.0.0/8', { one: 1 }], ['7.0.0.0/8', [0]],
  ]);
  assert.deepEqual(drain(reader.networkCursor(null, false, true, true)).map(([text]) => text),
    ['0.0.0.0/8', '5.0.0.0/8', '6.0.0.0/8', '7.0.0.0/8', '8.0.0.0/5', '16.0.0.0/4',
      '32.0.0.0/3', '64.0.0.0/2', '128.0.0.0/1']);
  assert.deepEqual(drain(reader.networkCursor()).map(([, value]) => value),
    [{}, [], {}, [], '', { one: 1 }, [0]]);
});

test('with a record cache, networks of one page share their record objects', () => {
  const twin = { twin: true, names: ['a', 'b'] };
  const db = writeDatabase({
    ipVersion: 4,
    networks: [['1.0.0.0/24', twin], ['1.0.1.0/24', { other: 1 }], ['1.0.2.0/24', twin]],
  });
  const cached = new ipdex.NativeReader(db.buffer, 16);
  const page = cached.networkCursor().nextPage(10);
  assert.deepEqual(page, db.networks);
  assert.equal(page[0][1], page[2][1]);
  assert.notEqual(page[0][1], page[1][1]);
  // The reader's own cache is neither read nor filled by the cursor.
  assert.equal(cached.cacheStats().size, 0);
  assert.notEqual(cached.get('1.0.0.1'), page[0][1]);

  const onePerPage = cached.networkCursor();
  const first = onePerPage.nextPage(1)[0][1];
  onePerPage.nextPage(1);
  const third = onePerPage.nextPage(1)[0][1];
  assert.deepEqual(third, first);
  assert.notEqual(third, first);

  const uncached = new ipdex.NativeReader(db.buffer);
  const plain = uncached.networkCursor().nextPage(10);
  assert.deepEqual(plain, db.networks);
  assert.notEqual(plain[0][1], plain[2][1]);

  // Whether to share is fixed when the cursor is made; closing the reader does not change it.
  const made = cached.networkCursor();
  cached.close();
  const afterClose = made.nextPage(10);
  assert.equal(afterClose[0][1], afterClose[2][1]);
});

// Without a record cache, networks of a page with the same record are built from one decode of
// it, and must still be objects of their own all the way down, Buffers included.
test('without a record cache, networks sharing a record get records of their own', () => {
  const twin = { twin: true, names: { en: 'a', de: 'b' }, list: [1, { deep: 'x' }], big: 2n ** 40n };
  const withBytes = { raw: Buffer.from([1, 2, 3]), tag: 'bytes' };
  const networks = [];
  for (let i = 0; i < 6; i++) networks.push([`1.0.${i}.0/24`, i % 2 ? withBytes : twin]);
  networks.push(['1.0.6.0/24', { other: 1 }], ['1.0.7.0/24', twin]);
  const db = writeDatabase({ ipVersion: 4, networks });
  const reader = new ipdex.NativeReader(db.buffer);
  const page = reader.networkCursor().nextPage(100);
  assert.deepEqual(page, db.networks);
  const twins = page.filter(([, r]) => r.twin).map(([, r]) => r);
  const bytes = page.filter(([, r]) => r.raw).map(([, r]) => r);
  assert.equal(twins.length, 4);
  for (const group of [twins, bytes]) {
    for (let i = 1; i < group.length; i++) {
      assert.notEqual(group[i], group[0]);
      for (const key of Object.keys(group[0])) {
        if (typeof group[0][key] === 'object') assert.notEqual(group[i][key], group[0][key], key);
      }
    }
  }
  assert.notEqual(twins[1].list[1], twins[0].list[1]);
  twins[0].names.en = 'changed';
  bytes[0].raw[0] = 9;
  assert.equal(twins[1].names.en, 'a');
  assert.equal(bytes[1].raw[0], 1);
  assert.deepEqual(twins[3], twin);
});

test('sharing keys by record offset across many distinct records on one page', () => {
  // 300 records, each held by two networks far apart, so the page table has to grow.
  const networks = [];
  const records = [];
  for (let i = 0; i < 300; i++) records.push({ id: i });
  for (let i = 0; i < 300; i++) networks.push([`10.${i >> 8}.${i & 255}.0/24`, records[i]]);
  for (let i = 0; i < 300; i++) networks.push([`20.${i >> 8}.${i & 255}.0/24`, records[i]]);
  const db = writeDatabase({ ipVersion: 4, networks });
  const page = new ipdex.NativeReader(db.buffer, 1).networkCursor().nextPage(1000);
  assert.equal(page.length, 600);
  assert.deepEqual(page, db.networks);
  for (let i = 0; i < 300; i++) {
    assert.equal(page[i][1], page[300 + i][1], `record ${i}`);
    if (i > 0) assert.notEqual(page[i][1], page[i - 1][1]);
  }
});

test('a path selects part of every record, null where it leads nowhere', async (t) => {
  const first = { city: { names: { en: 'One', de: 'Eins' } }, list: [1, 2, 3] };
  const second = { city: { names: { en: 'Two' } }, list: [] };
  const db = writeDatabase({
    ipVersion: 4,
    networks: [['1.0.0.0/8', first], ['2.0.0.0/8', second], ['3.0.0.0/8', first]],
  });
  const reader = new ipdex.NativeReader(db.buffer);
  const cases = [
    [[], [first, second, first]],
    [['city', 'names', 'en'], ['One', 'Two', 'One']],
    [['city', 'names', 'de'], ['Eins', null, 'Eins']],
    [['list', -1], [3, null, 3]],
    [['list', 0], [1, null, 1]],
    [['missing', 'anything', 0], [null, null, null]],
  ];
  for (const [selection, values] of cases) {
    await t.test(JSON.stringify(selection), () => {
      const got = drain(reader.networkCursor(null, false, false, false, selection), 2);
      assert.deepEqual(got, [['1.0.0.0/8', values[0]], ['2.0.0.0/8', values[1]],
        ['3.0.0.0/8', values[2]]]);
    });
  }

  await t.test('unassigned networks stay null', () => {
    const got = drain(reader.networkCursor('0.0.0.0/6', false, true, false, ['list', 1]));
    assert.deepEqual(got, [['0.0.0.0/8', null], ['1.0.0.0/8', 2], ['2.0.0.0/8', null],
      ['3.0.0.0/8', 2]]);
  });

  await t.test('selected values are shared per page when the reader has a cache', () => {
    const page = new ipdex.NativeReader(db.buffer, 4).networkCursor(null, false, false, false,
      ['city']).nextPage(3);
    assert.deepEqual(page.map(([, value]) => value), [first.city, second.city, first.city]);
    assert.equal(page[0][1], page[2][1]);
  });

  await t.test('a step of the wrong kind fails its page only', () => {
    const mixed = writeDatabase({
      ipVersion: 4,
      networks: [['1.0.0.0/8', { city: 'flat' }], ['2.0.0.0/8', { city: { names: 'n' } }]],
    });
    const cursor = new ipdex.NativeReader(mixed.buffer).networkCursor(null, false, false, false,
      ['city', 'names']);
    throwsWith(() => cursor.nextPage(1), BAD_DATA, 'GenericFailure');
    assert.deepEqual(drain(cursor), [['2.0.0.0/8', 'n']]);
  });
});

test('networkCursor checks in order: conversions, block, path, reader, family', async (t) => {
  const v4 = new ipdex.NativeReader(v4Database().buffer);
  await t.test('argument conversions', () => {
    const cases = [
      [[5], 'StringExpected'],
      [[['1.0.0.0/8']], 'StringExpected'],
      [[null, 1], 'BooleanExpected'],
      [[undefined, false, 'yes'], 'BooleanExpected'],
      [[null, null, null, 0], 'BooleanExpected'],
      // A conversion error comes before the block is parsed.
      [['not a block', 1], 'BooleanExpected'],
      [['not a block', null, null, null, ['a', true]], 'InvalidArg'],
      [[null, null, null, null, 'a'], 'ArrayExpected'],
      [[null, null, null, null, {}], 'ArrayExpected'],
    ];
    for (const [args, code] of cases) {
      throwsWith(() => v4.networkCursor(...args), undefined, code);
    }
  });

  await t.test('malformed blocks', () => {
    const texts = ['10.0.0.0/33', '10.0.0.0/8/8', 'not an address', '', '1.2.3.4/', '/8',
      '::/129', '1.2.3.4/8a', '1.2.3.4 /8', '1.2.3/24', '1.2.3.4/-1', '2001:db8::/', '10.0.0.0//8'];
    for (const text of texts) {
      throwsWith(() => v4.networkCursor(text),
        `Invalid network CIDR '${text}': invalid address: ${text}`, 'InvalidArg');
    }
  });

  await t.test('path numbers are judged after the block', () => {
    const message = 'path indexes must be finite safe integers';
    for (const bad of [1.5, NaN, Infinity, 2 ** 53]) {
      throwsWith(() => v4.networkCursor(null, null, null, null, ['a', bad]), message, 'InvalidArg');
    }
    throwsWith(() => v4.networkCursor('1.2.3.4/99', null, null, null, [1.5]),
      /^Invalid network CIDR/, 'InvalidArg');
    assert.ok(v4.networkCursor(null, null, null, null, [-(2 ** 53 - 1)]) instanceof
      ipdex.NativeNetworkCursor);
  });

  await t.test('IPv6 block on an IPv4 database', () => {
    for (const block of ['::/0', '2001:db8::/32', '::1.2.3.4']) {
      throwsWith(() => v4.networkCursor(block),
        'invalid input: cannot iterate IPv6 network in IPv4-only database', 'GenericFailure');
    }
  });

  await t.test('closed reader', () => {
    const closed = new ipdex.NativeReader(v4Database().buffer);
    closed.close();
    throwsWith(() => closed.networkCursor(), 'Attempt to read from a closed MaxMind DB.',
      'InvalidArg');
    // The guard comes before the family check, the block before the guard.
    throwsWith(() => closed.networkCursor('::/0'), 'Attempt to read from a closed MaxMind DB.',
      'InvalidArg');
    throwsWith(() => closed.networkCursor('1.2.3.4/40'), /^Invalid network CIDR/, 'InvalidArg');
    throwsWith(() => closed.networkCursor(null, null, null, null, [NaN]),
      'path indexes must be finite safe integers', 'InvalidArg');
    throwsWith(() => closed.networkCursor(null, 1), undefined, 'BooleanExpected');
  });
});

test('nextPage refuses page sizes of the wrong type or 0 without moving the walk', () => {
  const db = v4Database();
  const reader = new ipdex.NativeReader(db.buffer);
  const cursor = reader.networkCursor();
  assert.ok(cursor instanceof ipdex.NativeNetworkCursor);
  for (const size of ['10', undefined, null, 10n, {}, true]) {
    throwsWith(() => cursor.nextPage(size), undefined, 'NumberExpected');
  }
  throwsWith(() => cursor.nextPage(), undefined, 'NumberExpected');
  const zero = () => cursor.nextPage(0);
  throwsWith(zero, 'page size should be a positive 32-bit integer', 'InvalidArg');
  throwsWith(() => cursor.nextPage(2 ** 32), 'page size should be a positive 32-bit integer',
    'InvalidArg');
  assert.deepEqual(drain(cursor, 3), db.networks);
  // Also once the walk has ended, and after close.
  throwsWith(zero, 'page size should be a positive 32-bit integer', 'InvalidArg');
  cursor.close();
  throwsWith(zero, 'page size should be a positive 32-bit integer', 'InvalidArg');

  throwsWith(() => ipdex.NativeNetworkCursor.prototype.nextPage.call(reader, 1),
    'Value is not an instance of class `NativeNetworkCursor`', 'InvalidArg');

});

test('close ends the walk and can be repeated', () => {
  const reader = new ipdex.NativeReader(v4Database().buffer);
  const cursor = reader.networkCursor();
  assert.equal(cursor.nextPage(2).length, 2);
  assert.equal(cursor.close(), undefined);
  assert.equal(cursor.close(), undefined);
  assert.deepEqual(cursor.nextPage(10), []);
  assert.deepEqual(cursor.nextPage(10), []);
});

test('a tree deeper than the address length fails the page and the walk goes on', () => {
  // IPv4 tree: nodes 0..32 chained through their left records, so node 32 is reached at depth
  // 32 as an internal node; the root's right record is a real record.
  const nodeCount = 33;
  const record = nodeCount + 16;
  const nodes = [];
  for (let i = 0; i < nodeCount; i++) nodes.push([i + 1, nodeCount]);
  nodes[0][1] = record;
  nodes[32] = [nodeCount, nodeCount];
  const buffer = assemble({ nodes, ipVersion: 4, recordSize: 24, dataSection: encode({ a: 1 }) });
  const reader = new ipdex.NativeReader(buffer);
  const cursor = reader.networkCursor();
  throwsWith(() => cursor.nextPage(10), BAD_DATA, 'GenericFailure');
  assert.deepEqual(drain(cursor), [['128.0.0.0/1', { a: 1 }]]);

  // A cycle back to the root is caught the same way.
  const cyclic = assemble({ nodes: [[0, 1 + 16]], ipVersion: 4, recordSize: 24,
    dataSection: encode('x') });
  const cycleCursor = new ipdex.NativeReader(cyclic).networkCursor();
  throwsWith(() => cycleCursor.nextPage(1), BAD_DATA, 'GenericFailure');
});

test('record values outside the data section fail their page; the walk goes on', async (t) => {
  const probe = writeDatabase({ ipVersion: 4, networks: [['1.0.0.0/8', 'a'], ['3.0.0.0/8', 'c']] });
  const size = probe.dataSectionSize;
  const bad = [
    ['into the separator', rawRecord((n) => n + 5)],
    ['the last separator byte', rawRecord((n) => n + 15)],
    ['just past the data section', recordAt(size)],
    ['far past the data section', recordAt(0xffffff)],
  ];
  for (const [name, value] of bad) {
    await t.test(name, () => {
      const db = writeDatabase({
        ipVersion: 4,
        networks: [['1.0.0.0/8', 'a'], ['2.0.0.0/8', value], ['3.0.0.0/8', 'c']],
      });
      assert.equal(db.dataSectionSize, size);
      const reader = new ipdex.NativeReader(db.buffer);
      for (const skipEmptyRecords of [false, true]) {
        const cursor = reader.networkCursor(null, false, false, skipEmptyRecords);
        // The page is lost as a whole, including the network before the failure.
        throwsWith(() => cursor.nextPage(10), BAD_DATA, 'GenericFailure');
        assert.deepEqual(drain(cursor), [['3.0.0.0/8', 'c']]);

        const onePerPage = reader.networkCursor(null, false, false, skipEmptyRecords);
        assert.deepEqual(onePerPage.nextPage(1), [['1.0.0.0/8', 'a']]);
        throwsWith(() => onePerPage.nextPage(1), BAD_DATA, 'GenericFailure');
        assert.deepEqual(onePerPage.nextPage(1), [['3.0.0.0/8', 'c']]);
      }
    });
  }
});

test('an unreadable record header fails with skipEmptyRecords, as its decode does without', () => {
  // The record is a pointer whose target lies beyond the data section.
  const db = writeDatabase({
    ipVersion: 4,
    extraData: [label('broken', pointer(100000))],
    networks: [['1.0.0.0/8', recordAt(0)], ['2.0.0.0/8', 'after']],
  });
  assert.equal(db.labelOffset('broken'), 0);
  const reader = new ipdex.NativeReader(db.buffer);
  for (const skipEmptyRecords of [true, false]) {
    const cursor = reader.networkCursor(null, false, false, skipEmptyRecords);
    throwsWith(() => cursor.nextPage(5), BAD_DATA, 'GenericFailure');
    assert.deepEqual(drain(cursor), [['2.0.0.0/8', 'after']]);
  }
});

test('a cursor keeps walking its database after close, load and reloadFromFile', async (t) => {
  const first = v6Database();
  const second = writeDatabase({ ipVersion: 4, networks: [['9.9.9.0/24', { second: true }]] });
  const firstFile = writeTemp(first.buffer);
  const secondFile = writeTemp(second.buffer);
  const actions = [
    ['close', (reader) => reader.close()],
    ['load', (reader) => reader.load(second.buffer)],
    ['reloadFromFile', (reader) => reader.reloadFromFile(secondFile)],
  ];
  for (const [name, act] of actions) {
    await t.test(name, () => {
      const reader = ipdex.openReader(firstFile, undefined, 8);
      const cursor = reader.networkCursor(null, true);
      const head = cursor.nextPage(3);
      act(reader);
      const rest = drain(cursor, 4);
      assert.deepEqual([...head, ...rest], first.walk({ reportAliases: true }));
      if (name !== 'close') {
        assert.deepEqual(reader.get('9.9.9.9'), { second: true });
        assert.deepEqual(drain(reader.networkCursor()), second.networks);
      }
    });
  }
});

const linuxMaps = process.platform === 'linux' && fs.existsSync('/proc/self/maps');

function isMapped(file) {
  return fs.readFileSync('/proc/self/maps', 'utf8').includes(file);
}

test('a cursor holds the mapped file until its walk is released', { skip: !linuxMaps }, () => {
  const db = v4Database();
  const count = db.networks.length;

  const endFile = writeTemp(db.buffer);
  const reader = ipdex.openReader(endFile);
  const ending = reader.networkCursor();
  reader.close();
  assert.ok(isMapped(endFile));
  // A page with room to spare finds the walk exhausted, yet keeps it because it brought
  // networks; only the empty page after it releases the walk and the mapping.
  assert.equal(ending.nextPage(count + 1).length, count);
  assert.ok(isMapped(endFile));
  assert.deepEqual(ending.nextPage(count), []);
  assert.ok(!isMapped(endFile));

  const closeFile = writeTemp(db.buffer);
  const other = ipdex.openReader(closeFile);
  const a = other.networkCursor();
  const b = other.networkCursor();
  other.reloadFromFile(endFile);
  a.close();
  assert.ok(isMapped(closeFile));
  b.close();
  assert.ok(!isMapped(closeFile));
});

test('collecting the reader leaves a cursor walking; collecting the cursor unmaps the file',
  { skip: !linuxMaps }, () => {
    const file = writeTemp(v4Database().buffer);
    const script = `
      const fs = require('node:fs');
      const ipdex = require(process.argv[1]);
      const file = process.argv[2];
      const mapped = () => fs.readFileSync('/proc/self/maps', 'utf8').includes(file);
      const settle = async () => {
        for (let i = 0; i < 5; i++) {
          global.gc();
          await new Promise((resolve) => setImmediate(resolve));
        }
      };
      (async () => {
        let reader = ipdex.openReader(file);
        let cursor = reader.networkCursor();
        let registry;
        const collected = new Promise((resolve) => {
          registry = new FinalizationRegistry(resolve);
        });
        registry.register(reader, 'reader');
        reader = null;
        await settle();
        await collected;
        const report = { afterReader: mapped(), page: cursor.nextPage(2) };
        cursor = null;
        await settle();
        report.afterCursor = mapped();
        process.stdout.write(JSON.stringify(report));
      })();
    `;
    const child = spawnSync(process.execPath,
      ['--expose-gc', '-e', script, path.join(__dirname, '..', 'index.js'), file],
      { encoding: 'utf8', timeout: 30000 });
    assert.equal(child.status, 0, child.stderr);
    assert.deepEqual(JSON.parse(child.stdout), {
      afterReader: true,
      page: [['1.0.0.0/24', IPV4_NETWORKS[0][1]], ['1.0.1.0/24', SHARED]],
      afterCursor: false,
    });
  });

test('a tree whose nodes are shared between branches ends its walk instead of running on', () => {
  // Both records of node i lead to node i + 1 and the last node holds no data: 2^128 paths,
  // none of them a network. The walk gives up once it has passed over more leaves than any tree
  // of that many nodes has.
  const nodes = [];
  for (let i = 0; i < 128; i++) nodes.push(i < 127 ? [i + 1, i + 1] : [128, 128]);
  const reader = ipdex.openReader(writeTemp(assemble({ nodes, recordSize: 24, ipVersion: 6 })));
  const cursor = reader.networkCursor();
  assert.throws(() => cursor.nextPage(10), { message: BAD_DATA, code: 'GenericFailure' });
  assert.deepEqual(cursor.nextPage(10), []);
  const unassigned = reader.networkCursor(null, false, true).nextPage(5);
  assert.equal(unassigned.length, 5, 'with unassigned networks reported every page has entries');
});
