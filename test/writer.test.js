'use strict';

// Self-tests of the fixture writer: exact bytes for encodings worked out by hand, node
// layouts, file structure, and round trips through a small independent decoder.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const w = require('./helpers/mmdb-writer');
const { writeTemp } = require('./helpers/tmp');

const hex = (b) => Buffer.from(b).toString('hex');
const h = (s) => Buffer.from(s.replace(/\s+/g, ''), 'hex');

// Minimal reader for checking the writer's output: pointers are relative to `base`.
function readItem(buf, off, base) {
  const ctrl = buf[off++];
  let type = ctrl >> 5;
  if (type === 1) {
    const ss = (ctrl >> 3) & 3;
    const vvv = ctrl & 7;
    let p;
    if (ss === 0) p = vvv * 256 + buf[off];
    else if (ss === 1) p = vvv * 65536 + buf.readUInt16BE(off) + 2048;
    else if (ss === 2) p = vvv * 16777216 + buf.readUIntBE(off, 3) + 526336;
    else p = buf.readUInt32BE(off);
    const target = readItem(buf, base + p, base);
    return { type: target.type, value: target.value, end: off + ss + 1 };
  }
  if (type === 0) type = 7 + buf[off++];
  let size = ctrl & 31;
  if (size === 29) size = 29 + buf[off++];
  else if (size === 30) (size = 285 + buf.readUInt16BE(off)), (off += 2);
  else if (size === 31) (size = 65821 + buf.readUIntBE(off, 3)), (off += 3);
  const body = buf.subarray(off, off + size);
  const uint = () => body.reduce((a, b) => (a << 8n) | BigInt(b), 0n);
  switch (type) {
    case 2:
      return { type, value: body.toString('utf8'), end: off + size };
    case 3:
      return { type, value: body.readDoubleBE(0), end: off + 8 };
    case 4:
      return { type, value: Buffer.from(body), end: off + size };
    case 5:
    case 6:
      return { type, value: Number(uint()), end: off + size };
    case 8:
      return { type, value: size === 4 ? body.readInt32BE(0) : Number(uint()), end: off + size };
    case 9:
    case 10:
      return { type, value: uint(), end: off + size };
    case 14:
      return { type, value: size === 1, end: off };
    case 15:
      return { type, value: body.readFloatBE(0), end: off + 4 };
    case 7: {
      const value = {};
      for (let i = 0; i < size; i++) {
        const k = readItem(buf, off, base);
        const v = readItem(buf, k.end, base);
        value[k.value] = v.value;
        off = v.end;
      }
      return { type, value, end: off };
    }
    case 11: {
      const value = [];
      for (let i = 0; i < size; i++) {
        const v = readItem(buf, off, base);
        value.push(v.value);
        off = v.end;
      }
      return { type, value, end: off };
    }
    default:
      throw new Error(`type ${type}`);
  }
}

function metadataOf(buf) {
  const start = buf.lastIndexOf(w.METADATA_MARKER) + w.METADATA_MARKER.length;
  const entries = {};
  let off = start;
  const ctrl = buf[off++];
  assert.equal(ctrl >> 5, 7, 'metadata is a map');
  for (let i = 0; i < (ctrl & 31); i++) {
    const k = readItem(buf, off, start);
    const v = readItem(buf, k.end, start);
    entries[k.value] = { type: v.type, value: v.value };
    off = v.end;
  }
  return entries;
}

// Looks an address up by reading the node bytes of the file (not the writer's own tables).
function fileLookup(buf, bits) {
  const md = metadataOf(buf);
  const nodeCount = md.node_count.value;
  const rs = md.record_size.value;
  const nb = rs / 4;
  const rec = (n, right) => {
    const o = n * nb;
    if (rs === 24) return buf.readUIntBE(o + (right ? 3 : 0), 3);
    if (rs === 32) return buf.readUInt32BE(o + (right ? 4 : 0));
    const mid = buf[o + 3];
    return right ? ((mid & 0x0f) << 24) | buf.readUIntBE(o + 4, 3) : ((mid >> 4) << 24) | buf.readUIntBE(o, 3);
  };
  let n = 0;
  let depth = 0;
  for (const bit of bits) {
    if (n >= nodeCount) break;
    n = rec(n, bit === '1');
    depth++;
  }
  return { value: n, depth, nodeCount, dataStart: nodeCount * nb + 16 };
}

const bitsOf = (words, count) =>
  words
    .map((x) => x.toString(2).padStart(32, '0'))
    .join('')
    .slice(0, count);

test('value encodings match hand-computed bytes', () => {
  const s = (n) => 'x'.repeat(n);
  const cases = [
    // strings: 5-bit size, then the 29 / 30 / 31 size extensions
    ['abc', '43 616263'],
    [s(28), '5c' + '78'.repeat(28)],
    [s(29), '5d 00' + '78'.repeat(29)],
    [s(284), '5d ff' + '78'.repeat(284)],
    [s(285), '5e 0000' + '78'.repeat(285)],
    [s(65820), '5e ffff' + '78'.repeat(65820)],
    [s(65821), '5f 000000' + '78'.repeat(65821)],
    [w.string(Buffer.from([0xff, 0x00])), '42 ff00'],
    // pointers at each size boundary, minimal by default
    [w.pointer(0), '20 00'],
    [w.pointer(2047), '27 ff'],
    [w.pointer(2048), '28 0000'],
    [w.pointer(526335), '2f ffff'],
    [w.pointer(526336), '30 000000'],
    [w.pointer(134744063), '37 ffffff'],
    [w.pointer(134744064), '38 08080800'],
    [w.pointer(5, { size: 4, vvv: 7 }), '3f 00000005'],
    [w.pointer(3000, { size: 3 }), '30 ...'],
    // integers: big-endian, minimal length, extended types for type > 7
    [0, 'c0'],
    [w.uint32(0), 'c0'],
    [0xffffffff, 'c4 ffffffff'],
    [w.uint16(0x1234), 'a2 1234'],
    [-1, '04 01 ffffffff'],
    [w.int32(300), '02 01 012c'],
    [2 ** 40, '68 4270000000000000'],
    [1n << 40n, '06 02 010000000000'],
    [w.uint64(0), '00 02'],
    [1n << 64n, '09 03 01' + '00'.repeat(8)],
    [true, '01 07'],
    [w.float(1.5), '04 08 3fc00000'],
    [w.double(-0), '68 8000000000000000'],
    [1.5, '68 3ff8000000000000'],
    [[1, 'a'], '02 04 c101 4161'],
    [Buffer.from([1, 2]), '82 0102'],
    // forced sizes for out-of-rule encodings
    [w.uint32(5, { size: 4 }), 'c4 00000005'],
    [w.uint16(5, { size: 3 }), 'a3 000005'],
    [w.int32(-2, { size: 2 }), '02 01 fffe'],
    [w.bool(true, { size: 2 }), '02 07'],
    [w.float(1, { size: 8 }), '08 08 3ff0000000000000'],
    [w.string('abc', { size: 10 }), '4a 616263'],
    [w.map([], { size: 29 }), 'fd 00'],
    // maps in stored order with duplicate and bytes-typed keys; raw bytes and headers
    [w.map([['a', 1], ['a', 2], [w.bytes(Buffer.from('b')), true]]), 'e3 4161 c101 4161 c102 8162 0107'],
    [{ b: 1, a: false }, 'e2 4162 c101 4161 0007'],
    [w.raw(w.header(12, 0)), '00 05'],
    [w.raw(w.header(262, 300)), '1e ff 000f'],
  ];
  for (const [value, bytes] of cases) {
    if (bytes.endsWith('...')) {
      assert.throws(() => w.encode(value), /cannot use 3 pointer bytes/);
      continue;
    }
    assert.equal(hex(w.encode(value)), hex(h(bytes)), `encoding of ${typeof value === 'string' ? value.length + '-char string' : String(value?.kind ?? value)}`);
  }
  for (const bad of [null, undefined, -1n, 1n << 128n, () => 1]) assert.throws(() => w.encode(bad));
  assert.throws(() => w.uint16(0x10000));
  assert.throws(() => w.encode(w.uint32(300, { size: 1 })), /does not fit/);
});

test('labels resolve forward, backward and to themselves, growing pointers as needed', () => {
  // a loop: the pointer's target is its own offset
  assert.equal(hex(w.encode(w.label('p', w.pointer('p')))), '2000');
  // a chain p1 -> p2 -> 'hi', and a forward pointer
  assert.equal(
    hex(w.encode(w.array([w.label('p1', w.pointer('p2')), w.label('p2', w.pointer('s')), w.label('s', 'hi'), w.pointer('p1')]))),
    hex(h('04 04  2004  2006  42 6869  2002')),
  );
  // a forward target beyond 2047 needs a 2-byte pointer: array header 2 bytes, pointer 3, filler 3000 -> 3005
  const enc = w.encode(w.array([w.pointer('far'), w.raw(Buffer.alloc(3000)), w.label('far', 'x')]));
  assert.equal(hex(enc.subarray(0, 5)), hex(h('03 04 28' + (3005 - 2048).toString(16).padStart(4, '0'))));
  assert.equal(readItem(enc, 2, 0).value, 'x');
  assert.throws(() => w.encode(w.pointer('nowhere')), /undefined label/);
  assert.throws(() => w.encode([w.label('a', 1), w.label('a', 2)]), /defined twice/);
});

test('data sections deduplicate records and share repeated sub-values as pointers', () => {
  const a = { k: 'hello world' };
  const plain = w.buildDataSection([a, { k: 'hello world' }, 'other', a]);
  assert.deepEqual(plain.offsets, [0, 0, 15, 0]);
  assert.equal(plain.offsetOf({ k: 'hello world' }), 0);

  const shared = w.buildDataSection([a, { j: 'hello world', k: 'hello world' }], { sharePointers: true });
  // first record: e1 416b 4b<11 bytes>, the string at offset 3; the second points at it twice
  assert.deepEqual(shared.offsets, [0, 15]);
  assert.equal(hex(shared.buffer.subarray(15)), hex(h('e2 416a 2003 416b 2003')));

  // a larger mix decodes to the same values with and without sharing
  const names = (n) => ({ de: `${n} de`, en: `${n} en`, 'zh-CN': `${n} zh` });
  const records = Array.from({ length: 40 }, (_, i) => ({
    city: { names: names(`City${i % 7}`) },
    country: { iso_code: `C${i % 3}`, names: names(`Country${i % 3}`) },
    list: [i % 4, 'repeated text', { nested: names('deep') }],
    big: BigInt(i) << 70n,
  }));
  const s = w.buildDataSection(records, { sharePointers: true });
  const p = w.buildDataSection(records);
  assert.ok(s.buffer.length < p.buffer.length / 2, `shared ${s.buffer.length} vs plain ${p.buffer.length}`);
  records.forEach((r, i) => {
    assert.deepEqual(readItem(s.buffer, s.offsets[i], 0).value, w.hostValue(r));
    assert.deepEqual(readItem(p.buffer, p.offsets[i], 0).value, w.hostValue(r));
  });
});

test('node layouts for 24, 28 and 32-bit records', () => {
  assert.equal(hex(w.encodeNodes([[0x123456, 0x789abc]], 24)), '123456789abc');
  assert.equal(hex(w.encodeNodes([[0x1234567, 0x89abcde]], 28)), '234567189abcde');
  assert.equal(hex(w.encodeNodes([[0x12345678, 0x9abcdef0]], 32)), '123456789abcdef0');
  assert.throws(() => w.encodeNodes([[1 << 24, 0]], 24), /does not fit/);

  // one node: left = data at offset 0 (1 + 16 + 0), right = empty (node count 1)
  for (const [recordSize, tree] of [
    [24, '000011 000001'],
    [28, '000011 00 000001'],
    [32, '00000011 00000001'],
  ]) {
    const db = w.writeDatabase({ ipVersion: 4, recordSize, networks: [['0.0.0.0/1', 'v']] });
    assert.equal(db.nodeCount, 1);
    assert.equal(hex(db.buffer.subarray(0, db.dataSectionOffset + 2)), hex(h(tree + '00'.repeat(16) + '4176')));
  }
});

test('a written file ends with the marker and metadata, after tree, separator and data', () => {
  const db = w.writeDatabase({
    recordSize: 24,
    networks: [['1.2.3.0/24', { a: 1 }], ['2001:db8::/32', { b: 2 }]],
    metadata: { languages: ['en', 'de'], extra_key: 'x' },
  });
  const buf = db.buffer;
  const marker = buf.lastIndexOf(w.METADATA_MARKER);
  assert.equal(hex(w.METADATA_MARKER), 'abcdef4d61784d696e642e636f6d');
  assert.equal(db.dataSectionOffset, (db.nodeCount * 24) / 4 + 16);
  assert.equal(hex(buf.subarray(db.dataSectionOffset - 16, db.dataSectionOffset)), '00'.repeat(16));
  assert.equal(marker, db.dataSectionOffset + db.dataSectionSize);
  assert.equal(db.metadataOffset, marker + 14);
  const md = metadataOf(buf);
  assert.equal(readItem(buf, marker + 14, marker + 14).end, buf.length, 'metadata runs to the end');
  const T = w.TYPE;
  assert.deepEqual(
    Object.entries(md).map(([k, v]) => [k, v.type, v.value]),
    [
      ['binary_format_major_version', T.uint16, 2],
      ['binary_format_minor_version', T.uint16, 0],
      ['build_epoch', T.uint64, 1700000000n],
      ['database_type', T.string, 'ipdex-Test'],
      ['description', T.map, { en: 'ipdex test database' }],
      ['ip_version', T.uint16, 6],
      ['languages', T.array, ['en', 'de']],
      ['node_count', T.uint32, db.nodeCount],
      ['record_size', T.uint16, 24],
      ['extra_key', T.string, 'x'],
    ],
  );
});

test('metadata overrides, omissions, wrong types and raw bytes', () => {
  const md = metadataOf(
    w.writeDatabase({
      metadata: { node_count: (n) => n * 1000, ip_version: w.string('6'), languages: w.OMIT, build_epoch: 2n ** 63n },
    }).buffer,
  );
  assert.equal(md.languages, undefined);
  assert.deepEqual(md.ip_version, { type: w.TYPE.string, value: '6' });
  assert.deepEqual(md.build_epoch, { type: w.TYPE.uint64, value: 2n ** 63n });
  assert.equal(md.node_count.value % 1000, 0);

  const rawMeta = w.assemble({ nodes: [[1, 1]], metadata: Buffer.from('e0', 'hex') });
  assert.equal(hex(rawMeta.subarray(-15)), hex(w.METADATA_MARKER) + 'e0');
});

test('file options build broken files', () => {
  const base = { nodes: [[2, 1]], recordSize: 24, ipVersion: 4 };
  const plain = w.assemble(base);
  const decoy = w.assemble({ ...base, decoyMetadata: { node_count: 7 } });
  assert.ok(decoy.indexOf(w.METADATA_MARKER) < decoy.lastIndexOf(w.METADATA_MARKER));
  assert.equal(metadataOf(decoy).node_count.value, 1);
  assert.equal(w.assemble({ ...base, marker: false }).indexOf(w.METADATA_MARKER), -1);
  assert.equal(w.assemble({ ...base, truncate: -3 }).length, plain.length - 3);
  assert.equal(hex(w.assemble({ ...base, prefix: w.GZIP_MAGIC }).subarray(0, 8)), '1f8b000002000001');
  assert.throws(() => w.assemble({ ...base, markr: false }), /unknown option/);

  // tree records may point anywhere: separator, past the data section, a cycle
  const db = w.writeDatabase({
    ipVersion: 4,
    networks: [['0.0.0.0/1', w.rawRecord((n) => n + 5)], ['128.0.0.0/1', w.recordAt(99)]],
  });
  assert.deepEqual(db.node(0), [db.nodeCount + 5, db.nodeCount + 16 + 99]);
  const cycle = w.assemble({ nodes: [[0, 0]] });
  assert.equal(hex(cycle.subarray(0, 7)), '00000000000000');
});

test('tree: later networks split earlier ones; walks and lookups agree with the file', () => {
  const A = { name: 'A' };
  const B = { name: 'B' };
  const db = w.writeDatabase({
    networks: [['1.0.0.0/8', A], ['1.2.0.0/16', B], ['2001:db8::/32', A], ['2001:db8:1::/48', w.EMPTY], ['::1.2.0.0/112', 'hole-free']],
  });
  assert.deepEqual(db.networks, [
    ['1.0.0.0/15', A],
    ['1.2.0.0/16', 'hole-free'],
    ['1.3.0.0/16', A],
    ['1.4.0.0/14', A],
    ['1.8.0.0/13', A],
    ['1.16.0.0/12', A],
    ['1.32.0.0/11', A],
    ['1.64.0.0/10', A],
    ['1.128.0.0/9', A],
    ['2001:db8::/48', A],
    ['2001:db8:2::/47', A],
    ['2001:db8:4::/46', A],
    ['2001:db8:8::/45', A],
    ['2001:db8:10::/44', A],
    ['2001:db8:20::/43', A],
    ['2001:db8:40::/42', A],
    ['2001:db8:80::/41', A],
    ['2001:db8:100::/40', A],
    ['2001:db8:200::/39', A],
    ['2001:db8:400::/38', A],
    ['2001:db8:800::/37', A],
    ['2001:db8:1000::/36', A],
    ['2001:db8:2000::/35', A],
    ['2001:db8:4000::/34', A],
    ['2001:db8:8000::/33', A],
  ]);
  assert.equal(db.offsetOf(A), db.lookup('1.0.0.1').offset);
  assert.deepEqual(db.lookup('1.3.255.255'), { value: A, offset: db.offsetOf(A), prefixLength: 16 });
  assert.deepEqual(db.lookup('2001:db8:1::5'), { value: null, offset: undefined, prefixLength: 48 });

  // the same answers from the file bytes
  const v4 = (ip) => '0'.repeat(96) + bitsOf([w.parseCidr(ip).words[3]], 32);
  const r = fileLookup(db.buffer, v4('1.3.255.255'));
  assert.equal(r.depth, 96 + 16);
  assert.equal(r.value, db.treeValueOf(A));
  assert.deepEqual(readItem(db.buffer, r.dataStart + r.value - r.nodeCount - 16, r.dataStart).value, A);

  // IPv4 text in an IPv4 tree, IPv6 refused there
  const db4 = w.writeDatabase({ ipVersion: 4, networks: [['10.0.0.0/8', 1]] });
  assert.deepEqual(db4.networks, [['10.0.0.0/8', 1]]);
  assert.throws(() => w.writeDatabase({ ipVersion: 4, networks: [['::/8', 1]] }), /IPv6 network/);
  assert.throws(() => w.writeDatabase({ networks: [['10.1.0.0/8', 1]] }), /beyond its prefix/);
});

test('aliases point at the IPv4 subtree node and are left out of the default walk', () => {
  const rec = { v: 4 };
  const db = w.writeDatabase({ aliases: true, networks: [['1.2.3.0/24', rec], ['2003::/16', 'six']] });
  const zeros96 = '0'.repeat(96);
  const ipv4 = fileLookup(db.buffer, zeros96);
  assert.equal(ipv4.depth, 96);
  assert.equal(ipv4.value, db.ipv4StartNode);
  assert.ok(ipv4.value < db.nodeCount, 'IPv4 subtree is a node');
  assert.equal(fileLookup(db.buffer, '0'.repeat(80) + '1'.repeat(16)).value, ipv4.value);
  assert.equal(fileLookup(db.buffer, bitsOf([0x20020000], 16)).value, ipv4.value);

  assert.deepEqual(db.networks, [['1.2.3.0/24', rec], ['2003::/16', 'six']]);
  assert.deepEqual(
    db.walk({ reportAliases: true }).map(([n]) => n),
    ['1.2.3.0/24', '::ffff:1.2.3.0/120', '2002:102:300::/40', '2003::/16'],
  );
  assert.equal(db.lookup('::ffff:1.2.3.9').offset, db.offsetOf(rec));
});

test('host values follow the reader rules', () => {
  assert.deepEqual(
    w.hostValue(w.map([['a', w.uint64(1)], ['f', w.float(1.1)], ['i', w.int32(-2, { size: 2 })], ['b', w.bytes(Buffer.from('k'))], ['a', 2]])),
    { a: 2, f: Math.fround(1.1), i: 65534, b: Buffer.from('k') },
  );
  assert.throws(() => w.hostValue(w.uint16(1, { size: 3 })), /does not decode/);
});

test('writeTemp writes into a per-process folder removed at exit', () => {
  const file = writeTemp(Buffer.from('abc'), 'named.mmdb');
  assert.equal(fs.readFileSync(file, 'utf8'), 'abc');
  assert.ok(file.startsWith(os.tmpdir() + path.sep));
  assert.notEqual(writeTemp(Buffer.alloc(1)), writeTemp(Buffer.alloc(1)));
  assert.throws(() => writeTemp(Buffer.alloc(1), '../x'), /bad file name/);

  const child = spawnSync(process.execPath, ['-e', `process.stdout.write(require(${JSON.stringify(require.resolve('./helpers/tmp'))}).writeTemp(Buffer.alloc(1)))`]);
  assert.equal(child.status, 0, String(child.stderr));
  const written = String(child.stdout);
  assert.ok(written.length > 0);
  assert.equal(fs.existsSync(path.dirname(written)), false);
});
