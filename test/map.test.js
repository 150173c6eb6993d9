'use strict';

// The address-space map: map() and `ipdex map` over databases written here with known networks,
// checked pixel by pixel (through the curve's own arithmetic), with the legend's shares and what
// --diff marks.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { PNG } = require('pngjs');

const ipdex = require('../index.js');
const { pixelBlock, colourOf } = require('../lib/map/index.js');
const { parseCidr } = require('../lib/map/cidr.js');
const { CHANGES, BACKGROUND } = require('../lib/map/render.js');
const { writeTemp } = require('./helpers/tmp.js');
const { mapDatabase, PIECES } = require('./helpers/map-db.js');
const { runCommand, assertFailed } = require('./helpers/cli.js');

const database = mapDatabase;

function contains(outer, inner) {
  const a = parseCidr(outer);
  const b = parseCidr(inner);
  return b.prefix >= a.prefix && b.start >> BigInt(a.bits - a.prefix) === a.start >> BigInt(a.bits - a.prefix);
}

// What each /16 pixel of 20.0.0.0/8 must be.
function expectedValue(block) {
  if (contains('20.3.0.0/16', block)) return null;
  return contains('20.1.0.0/16', block) ? 'B' : 'A';
}

test('each pixel of a block holds the value of its addresses, the legend their exact shares', () => {
  for (const ipVersion of [4, 6]) {
    const reader = new ipdex.NativeReader(database({ ipVersion }));
    const result = ipdex.map(reader, { block: '20.0.0.0/8', size: 16, path: ['c'] });
    assert.equal(result.pixelBits, 16);
    assert.deepEqual(
      result.values.map(({ value, share, addresses }) => [value, share, addresses]),
      [
        ['A', 254 / 256, 254 * 65536],
        ['B', 1 / 256, 65536],
      ],
    );
    assert.equal(result.assigned.share, 255 / 256);
    const seen = { A: 0, B: 0, null: 0 };
    for (let y = 0; y < 16; y++) {
      for (let x = 0; x < 16; x++) {
        const i = y * 16 + x;
        const block = pixelBlock(result, x, y);
        const expected = expectedValue(block);
        seen[expected]++;
        if (expected === null) {
          assert.equal(result.pixels[i], ipdex.map.NONE, block);
          assert.equal(result.coverage[i], 0, block);
          assert.equal(result.prefix[i], 255, block);
        } else {
          assert.equal(result.values[result.pixels[i]].value, expected, block);
          assert.equal(result.coverage[i], 255, block);
          // The piece holding the pixel, 20.0.0.0/15 split in two by B.
          const piece = Number(PIECES.find((p) => contains(p, block)).split('/')[1]);
          assert.equal(result.prefix[i], Math.max(piece, 16 * Number(contains('20.0.0.0/15', block))), block);
        }
      }
    }
    assert.deepEqual(seen, { A: 254, B: 1, null: 1 });
    reader.close();
  }
});

test('a pixel larger than the networks takes the value of most of its addresses; coverage and reserved blocks', () => {
  const reader = new ipdex.NativeReader(database());
  // The whole IPv4 space, a /8 a pixel: 20/8 is mostly A and 255/256 covered.
  const whole = ipdex.map(reader, { size: 16, path: ['c'] });
  const [x, y] = [0, 0];
  let found = 0;
  for (let i = 0; i < 256; i++) {
    const block = pixelBlock(whole, i % 16, Math.floor(i / 16));
    if (block === '20.0.0.0/8') {
      found++;
      assert.equal(whole.values[whole.pixels[i]].value, 'A');
      assert.equal(whole.coverage[i], 254);
      assert.equal(whole.prefix[i], 9);
    } else {
      assert.equal(whole.pixels[i], ipdex.map.NONE, block);
    }
    // 10/8, 127/8 and everything from 224/3 on are reserved, 11/8 is not.
    const reserved = ['10.0.0.0/8', '127.0.0.0/8', '0.0.0.0/8'].includes(block) || parseCidr(block).start >= 224n << 24n;
    assert.equal(whole.reserved[i], reserved ? 1 : 0, block);
  }
  assert.equal(found, 1);
  assert.equal(pixelBlock(whole, x, y), '0.0.0.0/8');
  // Without a path: coverage only.
  const plain = ipdex.map(reader, { block: '20.0.0.0/8', size: 2 });
  assert.equal(plain.pixels, null);
  assert.deepEqual(plain.values, []);
  assert.equal(plain.assigned.share, 255 / 256);
  reader.close();
});

test('an IPv6 map leaves the aliases of the IPv4 part out; bad options are refused by name', () => {
  const reader = new ipdex.NativeReader(database({ ipVersion: 6 }));
  const result = ipdex.map(reader, { block: '::/64', size: 1, path: [] });
  assert.deepEqual(result.values.map((entry) => [entry.json, entry.addresses]), [
    ['{"c":"A"}', 254 * 65536],
    ['{"c":"B"}', 65536],
  ]);
  assert.equal(ipdex.map(reader, { block: '2002::/16', size: 4 }).assigned.addresses, 0);
  const refused = [
    [{ size: 3 }, /size must be a power of two/],
    [{ size: 8192 }, /size must be a power of two/],
    [{ block: '20.0.0.0/30', size: 4 }, /fewer addresses than pixels/],
    [{ block: 'nonsense' }, /block must be a CIDR block/],
    [{ path: 'c' }, /path must be an array/],
    [{ colour: true }, /Unknown option: colour/],
  ];
  for (const [options, message] of refused) assert.throws(() => ipdex.map(reader, options), message, JSON.stringify(options));
  reader.close();
  const v4 = new ipdex.NativeReader(database());
  assert.throws(() => ipdex.map(v4, { block: '::/0' }), /IPv4 only/);
  assert.throws(() => ipdex.map(null), /reader must be a NativeReader/);
  v4.close();
  assert.throws(() => ipdex.map(v4), /closed/i);
});

function readPng(file) {
  const png = PNG.sync.read(fs.readFileSync(file));
  return { side: png.width, at: (x, y) => Array.from(png.data.subarray(4 * (y * png.width + x), 4 * (y * png.width + x) + 3)) };
}

function rgb(hex) {
  return [1, 3, 5].map((at) => parseInt(hex.slice(at, at + 2), 16));
}

test('ipdex map draws each value in its colour and prints the shares', () => {
  const db = writeTemp(database(), 'map.mmdb');
  const out = db.replace(/\.mmdb$/, '.png');
  const result = runCommand('map', ['--db', db, '--out', out, '--block', '20.0.0.0/8', '--size', '16', '--path', 'c']);
  assert.equal(result.code, 0, result.stderr);
  assert.equal(
    result.stdout,
    [
      `20.0.0.0/8 at 16 x 16, a /16 a pixel, in ${out}`,
      ` 99.22%  ${colourOf('"A"')}  "A"`,
      `  0.39%  ${colourOf('"B"')}  "B"`,
      '  0.39%  #1b1e23  no record (reserved blocks hatched)',
      '',
    ].join('\n'),
  );
  const png = readPng(out);
  const reader = ipdex.openReader(db);
  const layout = ipdex.map(reader, { block: '20.0.0.0/8', size: 16 });
  for (let y = 0; y < 16; y++) {
    for (let x = 0; x < 16; x++) {
      const value = expectedValue(pixelBlock(layout, x, y));
      assert.deepEqual(png.at(x, y), value === null ? BACKGROUND : rgb(colourOf(JSON.stringify(value))), `${x},${y}`);
    }
  }
  reader.close();
});

test('ipdex map --diff marks the changed blocks and only them, with their counts', () => {
  const older = writeTemp(database(), 'old.mmdb');
  // 20.5.0.0/16 changes whole; in 20.7.0.0/16 one /24 changes; 20.3.0.0/16 (the hole) gains a record.
  const newer = writeTemp(
    database({ changes: [['20.5.0.0/16', { c: 'C' }], ['20.7.1.0/24', { c: 'B' }], ['20.3.0.0/16', { c: 'A' }]] }),
    'new.mmdb',
  );
  const out = newer.replace(/\.mmdb$/, '.png');
  for (const path of [[], ['--path', 'c']]) {
    const result = runCommand('map', ['--db', newer, '--out', out, '--block', '20.0.0.0/8', '--size', '16', '--diff', older, ...path]);
    assert.equal(result.code, 0, result.stderr);
    assert.deepEqual(result.stdout.split('\n').slice(1), [
      `changed  ${'#ffb020'}  2 networks, 65792 addresses`,
      `added    ${'#3ddc84'}  1 network, 65536 addresses`,
      `removed  ${'#ff4d4d'}  0 networks, 0 addresses`,
      '',
    ]);
    const png = readPng(out);
    const layout = ipdex.map(ipdex.openReader(newer), { block: '20.0.0.0/8', size: 16 });
    const marked = [];
    for (let y = 0; y < 16; y++) {
      for (let x = 0; x < 16; x++) {
        const colour = png.at(x, y);
        const kind = Object.keys(CHANGES).find((name) => CHANGES[name].every((c, i) => c === colour[i]));
        if (kind !== undefined) marked.push(`${pixelBlock(layout, x, y)} ${kind}`);
      }
    }
    assert.deepEqual(marked.sort(), ['20.3.0.0/16 added', '20.5.0.0/16 changed', '20.7.0.0/16 changed']);
  }
});

test('ipdex map --diff of two IPv6 databases counts the changes of their IPv4 part, and counts addresses exactly', () => {
  const changes = [['20.5.0.0/16', { c: 'C' }], ['20.7.1.0/24', { c: 'B' }], ['20.3.0.0/16', { c: 'A' }]];
  const older = writeTemp(database({ ipVersion: 6 }), 'old-6.mmdb');
  const newer = writeTemp(database({ ipVersion: 6, changes: [...changes, ['8000::/1', { c: 'D' }]] }), 'new-6.mmdb');
  const out = newer.replace(/\.mmdb$/, '.png');
  const ipv4Part = [
    `changed  ${'#ffb020'}  2 networks, 65792 addresses`,
    `added    ${'#3ddc84'}  1 network, 65536 addresses`,
    `removed  ${'#ff4d4d'}  0 networks, 0 addresses`,
  ];
  const cases = [
    ['::/96', ipv4Part],
    ['::20.0.0.0/104', ipv4Part],
    ['::/0', [ipv4Part[0], `added    ${'#3ddc84'}  2 networks, ${2n ** 127n + 65536n} addresses`, ipv4Part[2]]],
  ];
  for (const [block, lines] of cases) {
    const result = runCommand('map', ['--db', newer, '--out', out, '--block', block, '--size', '16', '--diff', older]);
    assert.equal(result.code, 0, result.stderr);
    assert.deepEqual(result.stdout.split('\n').slice(1, 4), lines, block);
  }
});

test('ipdex map --diff of an IPv4 OLD over an IPv6 block: OLD holds nothing beyond ::/96', () => {
  const older = writeTemp(database(), 'old-v4.mmdb');
  const newer = writeTemp(database({ ipVersion: 6, changes: [['2001:db8::/33', { c: 'C' }]] }), 'new-v6.mmdb');
  const out = newer.replace(/\.mmdb$/, '.png');
  const result = runCommand('map', ['--db', newer, '--out', out, '--block', '2001:db8::/32', '--size', '16', '--diff', older]);
  assert.equal(result.code, 0, result.stderr);
  assert.match(result.stdout, /^added {4}#3ddc84 {2}1 network, /m);
  assert.match(result.stdout, /^changed  #ffb020  0 networks, 0 addresses$/m);
});

test('ipdex map refuses bad arguments with a usage error', () => {
  const db = writeTemp(database(), 'refused.mmdb');
  const out = db.replace(/\.mmdb$/, '.png');
  const cases = [
    [['--db', db], 'ipdex map: --out FILE is required (see ipdex map --help)'],
    [['--db', db, '--out', out, '--size', 'x'], 'ipdex map: --size must be a power of two, not x'],
    [['--db', db, '--out', out, '--size', '3'], 'ipdex map: size must be a power of two from 1 to 4096'],
    [['--db', db, '--out', out, '--block', '::/0'], 'ipdex map: block ::/0 is IPv6, but the database holds IPv4 only'],
    // A path that does not fit names the network and the step, as lookup --path does, rather
    // than calling the database corrupt.
    [['--db', db, '--out', out, '--path', 'c.d'], 'ipdex map: --path c.d does not fit the record of 20.0.0.0/16: c is a string, not a map'],
  ];
  for (const [args, message] of cases) assertFailed(runCommand('map', args), 2, message, args.join(' '));
  assert.equal(fs.existsSync(out), false);
});
