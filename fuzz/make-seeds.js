'use strict';

// Writes the fuzzer's seed corpus with the test writer: small databases of every IP version and
// record size, records of every value type, shared pointers, aliases, empty and deeply nested
// records, extra metadata, and a few deliberately broken files near the edges of what opens.
//
//   node fuzz/make-seeds.js [folder]     (default: fuzz/corpus/seeds)

const fs = require('node:fs');
const path = require('node:path');

const w = require('../test/helpers/mmdb-writer.js');

function richRecord(i) {
  return {
    names: { en: `City ${i}`, de: `Stadt ${i}`, 'zh-CN': '城市' },
    country: { iso_code: i % 2 ? 'DE' : 'FR', geoname_id: 2921044 + i },
    location: [w.double(52.5 + i / 10), w.float(13.25), { x: i, accuracy: w.uint16(100) }],
    flags: [true, false, w.bool(true)],
    counts: [w.uint16(65535), w.uint32(4294967295), w.int32(-2), w.int32(65534, { size: 2 })],
    big: [w.uint64(2n ** 63n + BigInt(i)), w.uint128(2n ** 100n + 7n), w.uint64(0)],
    raw: w.bytes(Buffer.from([0, 1, 2, 0xff, i & 0xff])),
    empty: [{}, []],
  };
}

function nested(depth) {
  let v = 'bottom';
  for (let d = 0; d < depth; d++) v = d % 2 ? [v] : { n: v };
  return v;
}

function seeds() {
  const out = [];
  const add = (name, db) => out.push([name, Buffer.isBuffer(db) ? db : db.buffer]);

  for (const recordSize of [24, 28, 32]) {
    add(
      `v4-${recordSize}`,
      w.writeDatabase({
        ipVersion: 4,
        recordSize,
        networks: [
          ['1.0.0.0/24', richRecord(1)],
          ['1.0.1.0/24', richRecord(2)],
          ['1.2.3.0/28', 'a string record'],
          ['10.0.0.0/8', { names: { en: 'Ten' } }],
          ['81.2.69.160/27', richRecord(3)],
          ['203.0.113.0/24', [1, 2, 3]],
        ],
      }),
    );
    add(
      `v6-${recordSize}`,
      w.writeDatabase({
        ipVersion: 6,
        recordSize,
        aliases: true,
        sharePointers: true,
        networks: [
          ['1.0.0.0/24', richRecord(4)],
          ['1.2.3.0/24', richRecord(4)],
          ['81.2.69.0/24', { names: { en: 'Shared' } }],
          ['2001:db8::/32', richRecord(5)],
          ['2001:db8:1::/48', w.EMPTY],
          ['fe80::/10', 'link local'],
          ['ffff::/16', { country: { iso_code: 'ZZ' } }],
        ],
      }),
    );
  }

  // Pointers of every width, pointers to pointers, keys through pointers, a pointer loop.
  add(
    'pointers',
    w.writeDatabase({
      ipVersion: 6,
      extraData: [
        w.label('s', 'shared text'),
        w.label('k', 'names'),
        w.label('m', { en: 'Pointed' }),
        w.label('loop', w.pointer('loop')),
      ],
      networks: [
        [
          '1.2.3.0/24',
          w.map([
            [w.pointer('k'), w.pointer('m')],
            ['s', w.pointer('s', { size: 4, vvv: 7 })],
          ]),
        ],
        ['1.2.4.0/24', w.pointer('s')],
        ['1.2.5.0/24', w.array([w.pointer('s', { size: 4 }), w.pointer('m')])],
        ['1.2.6.0/24', w.pointer('loop')],
        ['2001:db8::/32', w.map([['a', w.pointer('m')]])],
      ],
    }),
  );

  add(
    'empty-records',
    w.writeDatabase({
      ipVersion: 4,
      recordSize: 24,
      extraData: [w.label('e', {})],
      networks: [
        ['1.0.0.0/16', {}],
        ['1.1.0.0/16', []],
        ['1.2.0.0/16', w.pointer('e')],
        ['1.3.0.0/16', { names: { en: 'Kept' } }],
      ],
    }),
  );

  add(
    'nested',
    w.writeDatabase({
      ipVersion: 4,
      networks: [
        ['1.0.0.0/8', nested(40)],
        ['2.0.0.0/8', nested(511)],
      ],
    }),
  );

  // A hundred networks of mixed sizes over both families.
  const many = [];
  for (let i = 0; i < 100; i++) {
    many.push([`${1 + (i % 200)}.${i}.0.0/16`, i % 3 ? richRecord(i) : { names: { en: `N${i}` } }]);
    many.push([`2001:db8:${i.toString(16)}::/48`, { n: i }]);
  }
  add(
    'many',
    w.writeDatabase({ ipVersion: 6, recordSize: 28, sharePointers: true, networks: many }),
  );

  // The whole IPv4 space under one record above the IPv4 depth.
  add(
    'v4-part-is-record',
    w.writeDatabase({
      ipVersion: 6,
      networks: [
        ['::/64', { whole: true }],
        ['2001::/16', 'x'],
      ],
    }),
  );

  add(
    'metadata-extras',
    w.writeDatabase({
      ipVersion: 4,
      networks: [['1.0.0.0/8', 'x']],
      metadata: {
        description: { en: 'English', de: 'Deutsch', fr: 'Français' },
        languages: ['en', 'de', 'fr'],
        extra_map: w.map([['nested', [1, 2, { a: 'b' }]]]),
        extra_number: w.uint128(12345),
      },
    }),
  );
  // Metadata values reached through pointers, and values at the edges of the checks.
  const one = [['1.0.0.0/8', 'x']];
  const entries = w.metadataEntries({}, { ip_version: 4, node_count: 0, record_size: 28 });
  const pointed = entries.map(([key, value]) =>
    key === 'description' || key === 'languages' || key === 'database_type'
      ? [key, w.pointer(key)]
      : [key, value],
  );
  for (const [key, value] of entries) {
    if (key === 'description' || key === 'languages' || key === 'database_type')
      pointed.push([`_${key}`, w.label(key, value)]);
  }
  const pointedDb = w.writeDatabase({ ipVersion: 4, networks: one });
  const withNodeCount = pointed.map(([key, value]) => [
    key,
    key === 'node_count' ? w.uint32(pointedDb.nodeCount) : value,
  ]);
  add(
    'metadata-pointers',
    w.writeDatabase({ ipVersion: 4, networks: one, metadata: w.map(withNodeCount) }),
  );
  add(
    'node-count-zero',
    w.writeDatabase({ ipVersion: 4, networks: one, metadata: { node_count: 0 } }),
  );
  add(
    'epoch-too-large',
    w.writeDatabase({ ipVersion: 4, networks: one, metadata: { build_epoch: 2n ** 63n } }),
  );
  add(
    'type-surrogate',
    w.writeDatabase({
      ipVersion: 4,
      networks: one,
      metadata: { database_type: w.string(Buffer.from([0x61, 0xed, 0xa0, 0x80])) },
    }),
  );
  add(
    'decoy-metadata',
    w.writeDatabase({
      ipVersion: 4,
      networks: [['1.0.0.0/8', 'x']],
      decoyMetadata: { record_size: 30 },
    }),
  );

  // Records that fail in the middle of the tree: offsets past the data section, into the
  // separator, bad scalar sizes, unknown types.
  add(
    'bad-records',
    w.writeDatabase({
      ipVersion: 6,
      networks: [
        ['1.0.0.0/24', w.recordAt(1 << 20)],
        ['1.0.1.0/24', w.rawRecord((n) => n + 5)],
        ['1.0.2.0/24', w.map([['u16', w.uint16(1, { size: 3 })]])],
        ['1.0.3.0/24', w.raw(w.header(12, 0))],
        ['1.0.4.0/24', w.map([[w.uint32(1), 'bad key']])],
        ['1.0.5.0/24', w.string(Buffer.from([0x62, 0xff, 0xfe]))],
        ['2001:db8::/32', { fine: true }],
      ],
    }),
  );

  // Metadata edge cases that are one byte away from opening.
  add(
    'bad-record-size',
    w.writeDatabase({
      ipVersion: 4,
      networks: [['1.0.0.0/8', 'x']],
      metadata: { record_size: 30 },
    }),
  );
  add(
    'tree-past-marker',
    w.writeDatabase({
      ipVersion: 4,
      networks: [['1.0.0.0/8', 'x']],
      metadata: { node_count: (n) => n * 1000 },
    }),
  );
  add(
    'no-marker',
    w.writeDatabase({ ipVersion: 4, networks: [['1.0.0.0/8', 'x']], marker: false }),
  );

  // Bare data-section values, for the decoder run over the raw input.
  add('value-map', w.encode(richRecord(7)));
  add('value-deep', w.encode(nested(600)));
  add('value-shared', w.encode([richRecord(8), richRecord(8)], { sharePointers: true }));
  return out;
}

function main() {
  const folder = path.resolve(process.argv[2] ?? path.join(__dirname, 'corpus', 'seeds'));
  fs.mkdirSync(folder, { recursive: true });
  const list = seeds();
  for (const [name, buffer] of list) fs.writeFileSync(path.join(folder, `${name}.mmdb`), buffer);
  process.stdout.write(`wrote ${list.length} seeds to ${folder}\n`);
}

if (require.main === module) main();

module.exports = { seeds };
