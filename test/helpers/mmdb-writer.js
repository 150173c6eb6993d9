'use strict';

/*
 * MMDB writer for test fixtures (binary format 2). Plain CommonJS, no dependencies.
 *
 * ---------------------------------------------------------------------------
 * High level
 * ---------------------------------------------------------------------------
 *   const db = writeDatabase({
 *     ipVersion: 6,            // 4 or 6 (default 6)
 *     recordSize: 28,          // 24, 28 or 32 (default 28)
 *     networks: [['1.2.3.0/24', {city: 'X'}], ['2001:db8::/32', 'text'], ...],
 *     metadata: {...},         // overrides, see "Metadata" below (or a Buffer / a Value)
 *     aliases: false,          // IPv6 only: ::ffff:0:0/96 and 2002::/16 -> IPv4 subtree node
 *     sharePointers: false,    // replace repeated maps/arrays/strings by pointers to the first copy
 *     extraData: [],           // values placed at the start of the data section, in order
 *                              // (e.g. label('s', 'shared') as a pointer target)
 *     ...fileOptions           // see assemble()
 *   });
 *
 *   Networks are CIDR text ("1.2.3.0/24", "2001:db8::/32", "1.2.3.4" = /32). Host bits
 *   beyond the prefix must be zero. In an IPv6 tree an IPv4 network is stored at ::a.b.c.d
 *   with prefix + 96. Later inserts win: a more specific network splits an earlier larger
 *   one (the other halves keep the larger record); a larger network inserted after smaller
 *   ones replaces everything below it. Network values:
 *     - any encodable value (see "Values"): stored in the data section, identical encodings
 *       share one offset (the same object is encoded only once);
 *     - EMPTY: the branch holds "no data" (node_count), e.g. to punch a hole;
 *     - recordAt(offset): a data record pointing at data-section offset `offset`
 *       (nothing is written; offset may be past the data section);
 *     - rawRecord(v | (nodeCount) => v): the record holds exactly v (e.g. nodeCount + 5 to
 *       point into the 16-byte separator).
 *
 *   Returns an object:
 *     buffer              Buffer, the whole file
 *     ipVersion, recordSize, nodeCount
 *     treeSize            nodeCount * recordSize / 4
 *     dataSectionOffset   file offset of the data section (treeSize + 16)
 *     dataSectionSize     bytes of the data section (without decoy metadata)
 *     metadataOffset      file offset of the first byte after the (last) marker
 *     ipv4StartNode, ipv4StartDepth   as a reader computes them (0, 0 for IPv4 trees)
 *     networks            [[networkText, value], ...]: what a full walk reports (no aliases,
 *                         no unassigned), ascending; IPv4 parts of IPv6 trees in IPv4 form,
 *                         IPv6 in RFC 5952 form; value = the value given to the writer
 *                         (undefined for recordAt/rawRecord). Computed on first access.
 *     hostNetworks        same, with values as the reader returns them (hostValue)
 *     walk({network, reportAliases, reportUnassigned})  -> [[text, value|null], ...]
 *                         reference walk under a CIDR block (the block may have host bits)
 *     lookup(ip)          -> {value, offset, prefixLength} (value null and offset undefined
 *                         when there is no record); reference lookup through the written tree
 *     offsetOf(value)     data-section offset of a record or extraData value (by identity,
 *                         else by equal encoding); undefined if absent
 *     labelOffset(name)   data-section offset of a label
 *     treeValueOf(value)  raw tree record value of a record (nodeCount + 16 + offset)
 *     node(i)             -> [left, right] raw record values of node i
 *     hostValue(value)    what the reader should return for `value` (labels resolved)
 *     extraOffsets        data-section offsets of the extraData values, in order
 *
 *   File offsets assume no `prefix` option (a prefix shifts everything).
 *
 * ---------------------------------------------------------------------------
 * Values
 * ---------------------------------------------------------------------------
 *   Defaults: string -> UTF-8 string; plain object or Map -> map (insertion order);
 *   array -> array; boolean -> boolean; Buffer/Uint8Array -> bytes; integer 0..2^32-1 ->
 *   uint32; negative integer >= -2^31 -> int32; other number (and -0) -> double;
 *   bigint < 2^64 -> uint64, < 2^128 -> uint128. null/undefined throw.
 *
 *   Typed wrappers (each takes an optional last argument `opts`):
 *     uint16(n) uint32(n) int32(n) uint64(n|bigint) uint128(n|bigint) double(x) float(x)
 *     bool(b) bytes(buf) string(str|buf)   (a Buffer gives raw bytes: invalid UTF-8, NULs)
 *     map([[key, value], ...])  keys in stored order, duplicates allowed; a key is a JS
 *                               string or any value (bytes(buf), string(buf), pointer(...),
 *                               uint32(1) for an invalid key, ...)
 *     array([...items])
 *     pointer(target, {size, vvv})  target: absolute offset (number) in the section being
 *                               built (data section, or metadata section in metadata), or a
 *                               label name (string). size = number of pointer bytes after the
 *                               control byte, 1..4 (default: minimal); vvv = the 3 low bits
 *                               for the 4-byte form (default 0; readers must ignore them).
 *     label(name, value)        places `value` and names its offset; pointer(name) refers to
 *                               it from anywhere in the same section (forward, backward, or
 *                               label('p', pointer('p')) for a pointer to itself).
 *     raw(buf)                  bytes emitted verbatim in place of a value.
 *   opts.size:
 *     integers, float, double:  number of value bytes emitted and declared (uint32(5,{size:4})
 *                               -> C4 00 00 00 05; int32(-2,{size:2}) -> 02 01 FF FE, the low
 *                               bytes of the two's complement; float(1,{size:8}) emits the
 *                               value as 8 double bytes).
 *     bool:                     the declared size (bool(true,{size:2}) -> header only).
 *     string, bytes, map, array: the declared size/count only; content is emitted as given
 *                               (so the size can overrun or undershoot the real content).
 *   header(type, size) -> Buffer: a control byte (+ extended type byte + size bytes) for
 *   building raw values, types 2..262 (e.g. raw(header(12, 0)) for type 12).
 *   encode(value, {sharePointers}) -> Buffer: one value as a standalone section (offset 0).
 *   Integers are big-endian, minimal length by default (0 -> size 0).
 *   Values are read when the database is written; do not mutate them in between.
 *
 * ---------------------------------------------------------------------------
 * Data sections
 * ---------------------------------------------------------------------------
 *   buildDataSection(values, {sharePointers}) -> {buffer, offsets, labelOffset(name),
 *     offsetOf(value)}: offsets[i] is the offset of values[i]; equal values share an offset.
 *
 * ---------------------------------------------------------------------------
 * Metadata
 * ---------------------------------------------------------------------------
 *   metadata option: an object of overrides, a Value (e.g. map([...]) for a fully custom
 *   map, duplicates allowed), or a Buffer (raw bytes after the marker).
 *   Keys, in stored order, with defaults: binary_format_major_version 2, binary_format_minor_version 0,
 *   build_epoch 1700000000 (uint64), database_type 'ipdex-Test', description
 *   {en: 'ipdex test database'}, ip_version (from the tree), languages ['en'],
 *   node_count (from the tree), record_size (from the tree); then extra keys of the object.
 *   Override value: a plain number for a numeric key is encoded with that key's type
 *   (uint16/uint32/uint64; bigint for build_epoch too); a function gets the default and
 *   returns the value (node_count: n => n * 1000); OMIT drops the key; any other value
 *   (e.g. string('6') or uint32(6) for a uint16 key) is encoded as given -> wrong types.
 *   metadataEntries(overrides, base) -> [[key, value], ...] for building custom maps
 *   (base: {ip_version, node_count, record_size}).
 *   metadataBytes(metadata, base) -> Buffer: the encoded map that follows the marker.
 *
 * ---------------------------------------------------------------------------
 * Low level
 * ---------------------------------------------------------------------------
 *   assemble({nodes, recordSize = 28, ipVersion = 6, dataSection = Buffer(0), metadata = {},
 *             ...fileOptions}) -> Buffer
 *     nodes: [[left, right], ...] raw record values (node i at i * recordSize/4); metadata
 *     defaults node_count = nodes.length.
 *   encodeNodes(nodes, recordSize) -> Buffer: the search tree bytes alone.
 *   fileOptions (also accepted by writeDatabase):
 *     separator: Buffer        replaces the 16 zero bytes after the tree
 *     decoyMetadata: obj|Buf   an extra marker + metadata just before the real marker
 *                              (inside what readers see as the data section)
 *     marker: false | Buffer   omit the metadata marker, or use other bytes
 *     afterMetadata: Buffer    appended after the metadata
 *     prefix: Buffer           prepended to the file (e.g. GZIP_MAGIC)
 *     truncate: n              keep the first n bytes (n < 0: drop -n bytes from the end)
 *
 * Address helpers: parseCidr(text) -> {family, bits, prefix, words: 4 x uint32 (IPv4 in
 *   words[3])}; formatIPv6(text) -> RFC 5952 text ("::ffff:a.b.c.d" for ::ffff:0:0/96).
 *
 * hostValue(value) -> the JS value a reader returns for a written value: maps -> objects
 *   (a repeated key keeps its first position and its last value), uint64/uint128 -> BigInt,
 *   float -> Math.fround, int32 of 1..3 bytes unsigned, bytes -> Buffer. Throws for values a
 *   reader rejects (bad forced sizes), raw() and unresolvable pointers.
 *
 * Constants: TYPE (type numbers), METADATA_MARKER, GZIP_MAGIC, EMPTY, OMIT.
 */

const TYPE = Object.freeze({
  pointer: 1,
  string: 2,
  double: 3,
  bytes: 4,
  uint16: 5,
  uint32: 6,
  map: 7,
  int32: 8,
  uint64: 9,
  uint128: 10,
  array: 11,
  container: 12,
  endMarker: 13,
  boolean: 14,
  float: 15,
});

const METADATA_MARKER = Buffer.concat([Buffer.from([0xab, 0xcd, 0xef]), Buffer.from('MaxMind.com', 'ascii')]);
const GZIP_MAGIC = Buffer.from([0x1f, 0x8b]);
const MAX_SIZE = 65821 + 0xffffff;
const EMPTY = Object.freeze({ toString: () => 'EMPTY' });
const OMIT = Object.freeze({ toString: () => 'OMIT' });

// ---------------------------------------------------------------------------
// Typed values
// ---------------------------------------------------------------------------

class Value {
  constructor(kind, value, opts) {
    this.kind = kind;
    this.value = value;
    this.opts = opts || {};
    Object.freeze(this);
  }
}

function checkSize(opts) {
  if (opts === undefined) return undefined;
  if (opts === null || typeof opts !== 'object') throw new Error('options must be an object');
  for (const k of Object.keys(opts)) {
    if (k !== 'size' && k !== 'vvv') throw new Error(`unknown option ${k}`);
  }
  if (opts.size !== undefined && !(Number.isInteger(opts.size) && opts.size >= 0 && opts.size <= MAX_SIZE)) {
    throw new Error(`bad size ${opts.size}`);
  }
  return opts;
}

function intIn(n, lo, hi, name) {
  if (typeof n !== 'number' || !Number.isInteger(n) || n < lo || n > hi) {
    throw new Error(`${name}: ${n} is not an integer in ${lo}..${hi}`);
  }
  return n;
}

function bigIn(n, bits, name) {
  if (typeof n === 'number') {
    if (!Number.isSafeInteger(n)) throw new Error(`${name}: ${n} is not a safe integer`);
    n = BigInt(n);
  }
  if (typeof n !== 'bigint' || n < 0n || n >= 1n << BigInt(bits)) {
    throw new Error(`${name}: ${n} out of range`);
  }
  return n;
}

const uint16 = (n, opts) => new Value('uint16', intIn(n, 0, 0xffff, 'uint16'), checkSize(opts));
const uint32 = (n, opts) => new Value('uint32', intIn(n, 0, 0xffffffff, 'uint32'), checkSize(opts));
const int32 = (n, opts) => new Value('int32', intIn(n, -0x80000000, 0x7fffffff, 'int32'), checkSize(opts));
const uint64 = (n, opts) => new Value('uint64', bigIn(n, 64, 'uint64'), checkSize(opts));
const uint128 = (n, opts) => new Value('uint128', bigIn(n, 128, 'uint128'), checkSize(opts));
function double(x, opts) {
  if (typeof x !== 'number') throw new Error('double needs a number');
  return new Value('double', x, checkSize(opts));
}
function float(x, opts) {
  if (typeof x !== 'number') throw new Error('float needs a number');
  return new Value('float', x, checkSize(opts));
}
function bool(b, opts) {
  if (typeof b !== 'boolean') throw new Error('bool needs a boolean');
  return new Value('bool', b, checkSize(opts));
}
function bytes(buf, opts) {
  if (!(buf instanceof Uint8Array)) throw new Error('bytes needs a Buffer');
  return new Value('bytes', Buffer.from(buf), checkSize(opts));
}
function string(s, opts) {
  let b;
  if (typeof s === 'string') b = Buffer.from(s, 'utf8');
  else if (s instanceof Uint8Array) b = Buffer.from(s);
  else throw new Error('string needs a string or a Buffer');
  return new Value('string', b, checkSize(opts));
}
function map(entries, opts) {
  if (!Array.isArray(entries)) throw new Error('map needs an array of [key, value] pairs');
  for (const e of entries) {
    if (!Array.isArray(e) || e.length !== 2) throw new Error('map entries must be [key, value] pairs');
  }
  return new Value('map', entries, checkSize(opts));
}
function array(items, opts) {
  if (!Array.isArray(items)) throw new Error('array needs an array');
  return new Value('array', items, checkSize(opts));
}
function pointer(target, opts) {
  checkSize(opts);
  const o = opts || {};
  if (typeof target === 'number') intIn(target, 0, 0xffffffff, 'pointer target');
  else if (typeof target !== 'string') throw new Error('pointer target must be an offset or a label name');
  if (o.size !== undefined) intIn(o.size, 1, 4, 'pointer size');
  if (o.vvv !== undefined) intIn(o.vvv, 0, 7, 'pointer vvv');
  return new Value('pointer', target, o);
}
function label(name, value) {
  if (typeof name !== 'string') throw new Error('label name must be a string');
  return new Value('label', value, { name });
}
function raw(buf) {
  if (!(buf instanceof Uint8Array)) throw new Error('raw needs a Buffer');
  return new Value('raw', Buffer.from(buf));
}
function recordAt(offset) {
  return new Value('recordAt', intIn(offset, 0, 0xffffffff, 'recordAt'));
}
function rawRecord(v) {
  if (typeof v !== 'function') intIn(v, 0, 0xffffffff, 'rawRecord');
  return new Value('rawRecord', v);
}

function isPlainObject(v) {
  if (v === null || typeof v !== 'object') return false;
  const p = Object.getPrototypeOf(v);
  return p === Object.prototype || p === null;
}

// ---------------------------------------------------------------------------
// Byte output
// ---------------------------------------------------------------------------

class ByteWriter {
  constructor(n = 256) {
    this.buf = Buffer.allocUnsafe(n);
    this.len = 0;
  }
  ensure(k) {
    if (this.len + k <= this.buf.length) return;
    let n = this.buf.length * 2;
    while (n < this.len + k) n *= 2;
    const nb = Buffer.allocUnsafe(n);
    this.buf.copy(nb, 0, 0, this.len);
    this.buf = nb;
  }
  byte(b) {
    this.ensure(1);
    this.buf[this.len++] = b;
  }
  bytes(b) {
    this.ensure(b.length);
    if (b.length < 16) {
      for (let i = 0; i < b.length; i++) this.buf[this.len + i] = b[i];
    } else {
      this.buf.set(b, this.len);
    }
    this.len += b.length;
  }
  // A UTF-8 string value: header and content.
  string(str) {
    const n = str.length;
    if (n < 29) {
      this.ensure(n + 1);
      const buf = this.buf;
      const at = this.len;
      let i = 0;
      for (; i < n; i++) {
        const c = str.charCodeAt(i);
        if (c >= 0x80) break;
        buf[at + 1 + i] = c;
      }
      if (i === n) {
        buf[at] = (TYPE.string << 5) | n;
        this.len = at + 1 + n;
        return;
      }
    }
    const len = Buffer.byteLength(str, 'utf8');
    writeHeader(this, TYPE.string, len);
    this.ensure(len);
    this.buf.write(str, this.len, len, 'utf8');
    this.len += len;
  }
  view() {
    return this.buf.subarray(0, this.len);
  }
  take() {
    return Buffer.from(this.buf.subarray(0, this.len));
  }
}

// Buffers by content: a 32-bit hash with buckets compared byte for byte.
function hashBytes(b) {
  let h = 0x811c9dc5 ^ b.length;
  for (let i = 0; i < b.length; i++) h = Math.imul(h ^ b[i], 0x01000193);
  return h;
}

class ByteTable {
  constructor() {
    this.m = new Map();
  }
  get(view, h = hashBytes(view)) {
    const bucket = this.m.get(h);
    if (bucket === undefined) return undefined;
    for (const [b, v] of bucket) if (b.equals(view)) return v;
    return undefined;
  }
  // `bytes` must be a buffer the caller no longer changes
  set(bytes, value, h = hashBytes(bytes)) {
    const bucket = this.m.get(h);
    if (bucket === undefined) this.m.set(h, [[bytes, value]]);
    else bucket.push([bytes, value]);
  }
}

const SYMBOLIC = new Error('symbolic value');

// A writer for plain encoding: labels and named pointers cannot be encoded to fixed bytes.
class PlainWriter extends ByteWriter {
  ref() {
    throw SYMBOLIC;
  }
  mark() {
    throw SYMBOLIC;
  }
}

// A writer that appends to a section item list: Buffers, {anchor} marks and {ref} pointers.
class ChunkWriter extends ByteWriter {
  constructor(items) {
    super(1 << 16);
    this.items = items;
  }
  flush() {
    if (this.len > 0) {
      this.items.push(this.take());
      this.len = 0;
    }
  }
  mark(anchor) {
    this.flush();
    this.items.push({ anchor });
  }
  ref(name, opts) {
    this.flush();
    this.items.push({ ref: name, size: opts.size, vvv: opts.vvv || 0 });
  }
}

function writeHeader(w, type, size) {
  if (!Number.isInteger(size) || size < 0 || size > MAX_SIZE) throw new Error(`size ${size} cannot be encoded`);
  let bits;
  if (size < 29) bits = size;
  else if (size < 285) bits = 29;
  else if (size < 65821) bits = 30;
  else bits = 31;
  if (type <= 7) {
    w.byte((type << 5) | bits);
  } else {
    w.byte(bits);
    w.byte(type - 7);
  }
  if (bits === 29) w.byte(size - 29);
  else if (bits === 30) {
    const s = size - 285;
    w.byte(s >>> 8);
    w.byte(s & 0xff);
  } else if (bits === 31) {
    const s = size - 65821;
    w.byte(s >>> 16);
    w.byte((s >>> 8) & 0xff);
    w.byte(s & 0xff);
  }
}

function header(type, size) {
  if (!Number.isInteger(type) || type < 2 || type > 262) throw new Error(`header: type ${type} not in 2..262`);
  const w = new ByteWriter(8);
  writeHeader(w, type, size);
  return w.take();
}

function pointerLength(target) {
  if (target < 2048) return 1;
  if (target < 526336) return 2;
  if (target < 134744064) return 3;
  return 4;
}

function pointerFits(target, n) {
  if (n === 1) return target < 2048;
  if (n === 2) return target >= 2048 && target < 526336;
  if (n === 3) return target >= 526336 && target < 134744064;
  return target >= 0 && target <= 0xffffffff;
}

function writePointer(out, at, target, n, vvv) {
  if (!pointerFits(target, n)) throw new Error(`pointer to ${target} cannot use ${n} pointer bytes`);
  const ss = (n - 1) << 3;
  if (n === 1) {
    out[at] = 0x20 | ss | (target >>> 8);
    out[at + 1] = target & 0xff;
  } else if (n === 2) {
    const t = target - 2048;
    out[at] = 0x20 | ss | (t >>> 16);
    out[at + 1] = (t >>> 8) & 0xff;
    out[at + 2] = t & 0xff;
  } else if (n === 3) {
    const t = target - 526336;
    out[at] = 0x20 | ss | (t >>> 24);
    out[at + 1] = (t >>> 16) & 0xff;
    out[at + 2] = (t >>> 8) & 0xff;
    out[at + 3] = t & 0xff;
  } else {
    out[at] = 0x20 | ss | (vvv & 7);
    out.writeUInt32BE(target, at + 1);
  }
}

function numLength(n) {
  return n === 0 ? 0 : n < 0x100 ? 1 : n < 0x10000 ? 2 : n < 0x1000000 ? 3 : 4;
}

function bigLength(n) {
  let len = 0;
  while (n > 0n) {
    n >>= 8n;
    len++;
  }
  return len;
}

// Low `size` bytes of n (a uint32 or a negative int32 as two's complement), big-endian.
function writeNumberBytes(w, n, size) {
  const u = n >>> 0;
  for (let i = size - 1; i >= 0; i--) w.byte(i >= 4 ? 0 : (u >>> (8 * i)) & 0xff);
}

function writeBigBytes(w, n, size) {
  for (let i = size - 1; i >= 0; i--) w.byte(Number((n >> BigInt(8 * i)) & 0xffn));
}

function scalarSize(v, natural, allowTruncate) {
  const s = v.opts.size;
  if (s === undefined) return natural;
  if (s < natural && !allowTruncate) throw new Error(`${v.kind} ${v.value} does not fit in ${s} bytes`);
  return s;
}

function writeFloatish(w, type, x, natural, size) {
  writeHeader(w, type, size);
  let b;
  if (size === 4) {
    b = Buffer.allocUnsafe(4);
    b.writeFloatBE(x);
  } else if (size === 8) {
    b = Buffer.allocUnsafe(8);
    b.writeDoubleBE(x);
  } else {
    b = Buffer.alloc(size);
    const n = Buffer.allocUnsafe(natural);
    if (natural === 4) n.writeFloatBE(x);
    else n.writeDoubleBE(x);
    n.copy(b, 0, 0, Math.min(size, natural));
  }
  w.bytes(b);
}

// ---------------------------------------------------------------------------
// Encoder
// ---------------------------------------------------------------------------

// ctx: {plainCache: WeakMap, share: Map|null, anchorFor(labelName), newAnchor(), labelValues}
// The plain encoding of v (null when v holds labels or named pointers). The result may be
// a view of a scratch buffer, valid until the next call. With `remember`, an object's
// encoding is kept for later encodings of the same object.
const scratch = new PlainWriter(1 << 16);
function plainOf(v, ctx, remember) {
  const obj = v !== null && typeof v === 'object';
  if (obj) {
    const c = ctx.plainCache.get(v);
    if (c !== undefined) return c === SYMBOLIC ? null : c;
  }
  scratch.len = 0;
  let result;
  try {
    encodeValue(v, scratch, ctx, true);
    result = scratch.view();
  } catch (e) {
    if (e !== SYMBOLIC) throw e;
    result = null;
  }
  if (obj && (remember || result === null)) {
    if (result !== null) result = Buffer.from(result);
    ctx.plainCache.set(v, result === null ? SYMBOLIC : result);
  }
  return result;
}

function shareable(v) {
  if (typeof v === 'string') return v.length >= 3;
  if (Array.isArray(v)) return v.length > 0;
  if (v instanceof Map) return v.size > 0;
  if (isPlainObject(v)) {
    return Object.keys(v).length > 0;
  }
  if (v instanceof Uint8Array) return v.length >= 3;
  if (v instanceof Value) {
    switch (v.kind) {
      case 'string':
      case 'bytes':
        return v.value.length >= 3;
      case 'map':
      case 'array':
        return v.value.length > 0;
      default:
        return false;
    }
  }
  return false;
}

// Encodes v into w. `top` marks a value that must be emitted in full (a record root or the
// value of a label) even when pointers are shared.
function encodeValue(v, w, ctx, top) {
  if (ctx.share && !(w instanceof PlainWriter) && shareable(v)) {
    const p = plainOf(v, ctx, true);
    if (p !== null) {
      const h = hashBytes(p);
      const anchor = ctx.share.get(p, h);
      if (anchor !== undefined && !top) {
        w.ref(anchor, {});
        return;
      }
      if (anchor === undefined) {
        const a = ctx.newAnchor();
        w.mark(a);
        ctx.share.set(Buffer.from(p), a, h);
      }
    }
  } else if (v !== null && typeof v === 'object' && w instanceof PlainWriter && !top) {
    const c = ctx.plainCache.get(v);
    if (c === SYMBOLIC) throw SYMBOLIC;
    if (c !== undefined) {
      w.bytes(c);
      return;
    }
  }

  switch (typeof v) {
    case 'string':
      w.string(v);
      return;
    case 'number':
      if (Number.isInteger(v) && !Object.is(v, -0)) {
        if (v >= 0 && v <= 0xffffffff) {
          const n = numLength(v);
          writeHeader(w, TYPE.uint32, n);
          writeNumberBytes(w, v, n);
          return;
        }
        if (v < 0 && v >= -0x80000000) {
          writeHeader(w, TYPE.int32, 4);
          writeNumberBytes(w, v, 4);
          return;
        }
      }
      writeFloatish(w, TYPE.double, v, 8, 8);
      return;
    case 'bigint': {
      if (v < 0n || v >= 1n << 128n) throw new Error(`bigint ${v} cannot be encoded`);
      const n = bigLength(v);
      writeHeader(w, v < 1n << 64n ? TYPE.uint64 : TYPE.uint128, n);
      writeBigBytes(w, v, n);
      return;
    }
    case 'boolean':
      writeHeader(w, TYPE.boolean, v ? 1 : 0);
      return;
    case 'object':
      break;
    default:
      throw new Error(`cannot encode a value of type ${typeof v}`);
  }
  if (v === null) throw new Error('cannot encode null');
  if (v instanceof Value) return encodeTyped(v, w, ctx);
  if (Array.isArray(v)) {
    writeHeader(w, TYPE.array, v.length);
    for (const item of v) encodeValue(item, w, ctx, false);
    return;
  }
  if (v instanceof Uint8Array) {
    writeHeader(w, TYPE.bytes, v.length);
    w.bytes(v);
    return;
  }
  if (v instanceof Map) {
    writeHeader(w, TYPE.map, v.size);
    for (const [k, x] of v) {
      encodeValue(k, w, ctx, false);
      encodeValue(x, w, ctx, false);
    }
    return;
  }
  if (isPlainObject(v)) {
    const keys = Object.keys(v);
    writeHeader(w, TYPE.map, keys.length);
    for (const k of keys) {
      encodeValue(k, w, ctx, false);
      encodeValue(v[k], w, ctx, false);
    }
    return;
  }
  throw new Error(`cannot encode object ${Object.prototype.toString.call(v)}`);
}

function encodeTyped(v, w, ctx) {
  const x = v.value;
  switch (v.kind) {
    case 'uint16':
    case 'uint32': {
      const n = scalarSize(v, numLength(x), false);
      writeHeader(w, v.kind === 'uint16' ? TYPE.uint16 : TYPE.uint32, n);
      writeNumberBytes(w, x, n);
      return;
    }
    case 'int32': {
      const n = scalarSize(v, x < 0 ? 4 : numLength(x), x < 0);
      writeHeader(w, TYPE.int32, n);
      writeNumberBytes(w, x, n);
      return;
    }
    case 'uint64':
    case 'uint128': {
      const n = scalarSize(v, bigLength(x), false);
      writeHeader(w, v.kind === 'uint64' ? TYPE.uint64 : TYPE.uint128, n);
      writeBigBytes(w, x, n);
      return;
    }
    case 'double':
      writeFloatish(w, TYPE.double, x, 8, v.opts.size ?? 8);
      return;
    case 'float':
      writeFloatish(w, TYPE.float, x, 4, v.opts.size ?? 4);
      return;
    case 'bool':
      writeHeader(w, TYPE.boolean, v.opts.size ?? (x ? 1 : 0));
      return;
    case 'string':
    case 'bytes':
      writeHeader(w, v.kind === 'string' ? TYPE.string : TYPE.bytes, v.opts.size ?? x.length);
      w.bytes(x);
      return;
    case 'map':
      writeHeader(w, TYPE.map, v.opts.size ?? x.length);
      for (const [k, val] of x) {
        encodeValue(k, w, ctx, false);
        encodeValue(val, w, ctx, false);
      }
      return;
    case 'array':
      writeHeader(w, TYPE.array, v.opts.size ?? x.length);
      for (const item of x) encodeValue(item, w, ctx, false);
      return;
    case 'pointer':
      if (typeof x === 'number') {
        const n = v.opts.size ?? pointerLength(x);
        const b = Buffer.alloc(n + 1);
        writePointer(b, 0, x, n, v.opts.vvv || 0);
        w.bytes(b);
      } else {
        w.ref(x, v.opts);
      }
      return;
    case 'label':
      if (w instanceof PlainWriter) throw SYMBOLIC;
      w.mark(ctx.defineLabel(v.opts.name, x));
      encodeValue(x, w, ctx, true);
      return;
    case 'raw':
      w.bytes(x);
      return;
    case 'recordAt':
    case 'rawRecord':
      throw new Error(`${v.kind} is only valid as a network value`);
    default:
      throw new Error(`unknown value kind ${v.kind}`);
  }
}

// ---------------------------------------------------------------------------
// Section builder: records, deduplication, labels, shared pointers, layout
// ---------------------------------------------------------------------------

class SectionBuilder {
  constructor({ sharePointers = false } = {}) {
    this.items = [];
    this.w = new ChunkWriter(this.items);
    this.anchorCount = 0;
    this.labelAnchors = new Map(); // name -> anchor
    this.labelValues = new Map(); // name -> value
    this.records = new ByteTable(); // plain encoding -> anchor
    this.byIdentity = new Map(); // object -> anchor
    this.ctx = {
      plainCache: new WeakMap(),
      share: sharePointers ? new ByteTable() : null,
      newAnchor: () => this.anchorCount++,
      defineLabel: (name, value) => {
        if (this.labelValues.has(name)) throw new Error(`label ${name} defined twice`);
        this.labelValues.set(name, value);
        return this.labelAnchor(name);
      },
    };
    this.positions = null;
  }

  labelAnchor(name) {
    let a = this.labelAnchors.get(name);
    if (a === undefined) {
      a = this.anchorCount++;
      this.labelAnchors.set(name, a);
    }
    return a;
  }

  // Adds a top-level value; returns its anchor (offset known after build()).
  add(value) {
    if (this.positions) throw new Error('section already built');
    const obj = value !== null && typeof value === 'object';
    if (obj) {
      const a = this.byIdentity.get(value);
      if (a !== undefined) return a;
    }
    let plain = plainOf(value, this.ctx, false);
    let h;
    if (plain !== null) {
      h = hashBytes(plain);
      const a = this.records.get(plain, h);
      if (a !== undefined) {
        if (obj) this.byIdentity.set(value, a);
        return a;
      }
      plain = Buffer.from(plain);
    }
    const a = this.ctx.newAnchor();
    this.w.mark(a);
    if (plain !== null && !this.ctx.share) this.w.bytes(plain);
    else {
      if (plain !== null) this.ctx.share.set(plain, a, h);
      encodeValue(value, this.w, this.ctx, true);
    }
    if (plain !== null) this.records.set(plain, a, h);
    if (obj) this.byIdentity.set(value, a);
    return a;
  }

  anchorOfValue(value) {
    if (value !== null && typeof value === 'object') {
      const a = this.byIdentity.get(value);
      if (a !== undefined) return a;
    }
    let plain;
    try {
      plain = plainOf(value, this.ctx, false);
    } catch {
      return undefined;
    }
    return plain === null ? undefined : this.records.get(plain);
  }

  offset(anchor) {
    return this.positions[anchor];
  }

  labelOffset(name) {
    const a = this.labelAnchors.get(name);
    return a === undefined || !this.labelValues.has(name) ? undefined : this.positions[a];
  }

  build() {
    if (this.positions) return this.buffer;
    this.w.flush();
    const items = this.items;
    for (const it of items) {
      if (!(it instanceof Uint8Array) && it.ref !== undefined) {
        if (typeof it.ref === 'string' && !this.labelValues.has(it.ref)) throw new Error(`pointer to undefined label ${it.ref}`);
        it.anchorId = typeof it.ref === 'number' ? it.ref : this.labelAnchors.get(it.ref);
        it.len = it.size ?? 1;
      }
    }
    // Pointer lengths depend on target offsets and offsets on pointer lengths. Lengths only
    // grow, so repeating the pass until nothing changes terminates.
    let pos = new Float64Array(this.anchorCount).fill(0);
    let total = 0;
    for (let pass = 0; ; pass++) {
      const next = new Float64Array(this.anchorCount);
      let p = 0;
      let grew = false;
      for (const it of items) {
        if (it instanceof Uint8Array) p += it.length;
        else if (it.anchor !== undefined) next[it.anchor] = p;
        else {
          if (it.size === undefined) {
            const need = pointerLength(pos[it.anchorId]);
            if (need > it.len) {
              it.len = need;
              grew = true;
            }
          }
          p += 1 + it.len;
        }
      }
      let same = !grew;
      for (let i = 0; same && i < next.length; i++) if (next[i] !== pos[i]) same = false;
      pos = next;
      total = p;
      if (same && pass > 0) break;
      if (pass > 64) throw new Error('pointer layout does not settle');
    }
    const out = Buffer.alloc(total);
    let p = 0;
    for (const it of items) {
      if (it instanceof Uint8Array) {
        out.set(it, p);
        p += it.length;
      } else if (it.ref !== undefined) {
        writePointer(out, p, pos[it.anchorId], it.len, it.vvv);
        p += 1 + it.len;
      }
    }
    this.positions = pos;
    this.buffer = out;
    this.items = null;
    return out;
  }
}

function encode(value, opts) {
  const s = new SectionBuilder(opts);
  s.add(value);
  return s.build();
}

function buildDataSection(values, opts) {
  const s = new SectionBuilder(opts);
  const anchors = values.map((v) => s.add(v));
  const buffer = s.build();
  return {
    buffer,
    offsets: anchors.map((a) => s.offset(a)),
    labelOffset: (name) => s.labelOffset(name),
    offsetOf: (value) => {
      const a = s.anchorOfValue(value);
      return a === undefined ? undefined : s.offset(a);
    },
  };
}

// ---------------------------------------------------------------------------
// Metadata
// ---------------------------------------------------------------------------

const METADATA_KEYS = [
  ['binary_format_major_version', uint16],
  ['binary_format_minor_version', uint16],
  ['build_epoch', uint64],
  ['database_type', null],
  ['description', null],
  ['ip_version', uint16],
  ['languages', null],
  ['node_count', uint32],
  ['record_size', uint16],
];

function metadataEntries(overrides = {}, base = {}) {
  const defaults = {
    binary_format_major_version: 2,
    binary_format_minor_version: 0,
    build_epoch: 1700000000,
    database_type: 'ipdex-Test',
    description: { en: 'ipdex test database' },
    ip_version: base.ip_version ?? 6,
    languages: ['en'],
    node_count: base.node_count ?? 1,
    record_size: base.record_size ?? 28,
  };
  const entries = [];
  const known = new Set();
  for (const [key, typed] of METADATA_KEYS) {
    known.add(key);
    let v = Object.prototype.hasOwnProperty.call(overrides, key) ? overrides[key] : defaults[key];
    if (typeof v === 'function') v = v(defaults[key]);
    if (v === OMIT) continue;
    if (typed && (typeof v === 'number' || (typed === uint64 && typeof v === 'bigint'))) v = typed(v);
    entries.push([key, v]);
  }
  for (const key of Object.keys(overrides)) {
    if (known.has(key) || overrides[key] === OMIT) continue;
    entries.push([key, overrides[key]]);
  }
  return entries;
}

function metadataBytes(metadata, base) {
  if (metadata instanceof Uint8Array) return Buffer.from(metadata);
  if (metadata instanceof Value) return encode(metadata);
  if (metadata !== undefined && !isPlainObject(metadata)) throw new Error('metadata must be an object, a Value or a Buffer');
  return encode(map(metadataEntries(metadata || {}, base)));
}

// ---------------------------------------------------------------------------
// Search tree bytes and file assembly
// ---------------------------------------------------------------------------

function checkRecordSize(recordSize) {
  if (recordSize !== 24 && recordSize !== 28 && recordSize !== 32) throw new Error(`record size ${recordSize} not 24, 28 or 32`);
}

function writeNode(out, at, left, right, recordSize) {
  const max = recordSize === 32 ? 0xffffffff : 2 ** recordSize - 1;
  if (!(left >= 0 && left <= max && right >= 0 && right <= max && Number.isInteger(left) && Number.isInteger(right))) {
    throw new Error(`record value ${left}/${right} does not fit in ${recordSize} bits`);
  }
  if (recordSize === 24) {
    out[at] = left >>> 16;
    out[at + 1] = (left >>> 8) & 0xff;
    out[at + 2] = left & 0xff;
    out[at + 3] = right >>> 16;
    out[at + 4] = (right >>> 8) & 0xff;
    out[at + 5] = right & 0xff;
  } else if (recordSize === 28) {
    out[at] = (left >>> 16) & 0xff;
    out[at + 1] = (left >>> 8) & 0xff;
    out[at + 2] = left & 0xff;
    out[at + 3] = ((left >>> 24) << 4) | (right >>> 24);
    out[at + 4] = (right >>> 16) & 0xff;
    out[at + 5] = (right >>> 8) & 0xff;
    out[at + 6] = right & 0xff;
  } else {
    out.writeUInt32BE(left, at);
    out.writeUInt32BE(right, at + 4);
  }
}

function encodeNodes(nodes, recordSize = 28) {
  checkRecordSize(recordSize);
  const nb = recordSize / 4;
  const out = Buffer.alloc(nodes.length * nb);
  nodes.forEach(([l, r], i) => writeNode(out, i * nb, l, r, recordSize));
  return out;
}

const FILE_OPTIONS = ['separator', 'decoyMetadata', 'marker', 'afterMetadata', 'prefix', 'truncate'];

function assembleFile(tree, data, metaBase, metadata, opts) {
  for (const k of Object.keys(opts)) {
    if (!FILE_OPTIONS.includes(k)) throw new Error(`unknown option ${k}`);
  }
  const separator = opts.separator ?? Buffer.alloc(16);
  const parts = [];
  if (opts.prefix) parts.push(opts.prefix);
  parts.push(tree, separator, data);
  if (opts.decoyMetadata !== undefined) parts.push(METADATA_MARKER, metadataBytes(opts.decoyMetadata, metaBase));
  const meta = metadataBytes(metadata, metaBase);
  if (opts.marker === undefined || opts.marker === true) parts.push(METADATA_MARKER);
  else if (opts.marker instanceof Uint8Array) parts.push(opts.marker);
  else if (opts.marker !== false) throw new Error('marker must be true, false or a Buffer');
  parts.push(meta);
  if (opts.afterMetadata) parts.push(opts.afterMetadata);
  let buffer = Buffer.concat(parts);
  const metadataOffset = buffer.length - meta.length - (opts.afterMetadata ? opts.afterMetadata.length : 0);
  if (opts.truncate !== undefined) {
    const n = opts.truncate < 0 ? Math.max(0, buffer.length + opts.truncate) : opts.truncate;
    buffer = buffer.subarray(0, n);
  }
  return { buffer, metadataOffset };
}

function assemble(opts) {
  const { nodes, recordSize = 28, ipVersion = 6, dataSection = Buffer.alloc(0), metadata = {}, ...fileOpts } = opts;
  if (!Array.isArray(nodes)) throw new Error('assemble needs nodes');
  const tree = encodeNodes(nodes, recordSize);
  const base = { ip_version: ipVersion, node_count: nodes.length, record_size: recordSize };
  return assembleFile(tree, dataSection, base, metadata, fileOpts).buffer;
}

// ---------------------------------------------------------------------------
// Addresses and networks
// ---------------------------------------------------------------------------

function parseIPv4(s) {
  const parts = s.split('.');
  if (parts.length !== 4) return null;
  let n = 0;
  for (const p of parts) {
    if (!/^(0|[1-9][0-9]{0,2})$/.test(p)) return null;
    const v = Number(p);
    if (v > 255) return null;
    n = n * 256 + v;
  }
  return n;
}

// -> array of 8 16-bit groups, or null
function parseIPv6(s) {
  if (!/^[0-9a-fA-F:.]+$/.test(s)) return null;
  const halves = s.split('::');
  if (halves.length > 2) return null;
  const side = (txt, last) => {
    if (txt === '') return [];
    const parts = txt.split(':');
    const out = [];
    for (let i = 0; i < parts.length; i++) {
      const p = parts[i];
      if (last && i === parts.length - 1 && p.includes('.')) {
        const v4 = parseIPv4(p);
        if (v4 === null) return null;
        out.push(Math.floor(v4 / 65536), v4 & 0xffff);
      } else if (/^[0-9a-fA-F]{1,4}$/.test(p)) {
        out.push(parseInt(p, 16));
      } else return null;
    }
    return out;
  };
  if (halves.length === 1) {
    const g = side(halves[0], true);
    return g && g.length === 8 ? g : null;
  }
  const a = side(halves[0], false);
  const b = side(halves[1], true);
  if (!a || !b || a.length + b.length > 7) return null;
  return [...a, ...new Array(8 - a.length - b.length).fill(0), ...b];
}

function groupsToWords(g) {
  return [((g[0] << 16) | g[1]) >>> 0, ((g[2] << 16) | g[3]) >>> 0, ((g[4] << 16) | g[5]) >>> 0, ((g[6] << 16) | g[7]) >>> 0];
}

// -> {family: 4|6, words: [4 x uint32] (IPv4: [0, 0, 0, a]), bits: 32|128}
function parseAddress(text) {
  const v4 = parseIPv4(text);
  if (v4 !== null) return { family: 4, bits: 32, words: [0, 0, 0, v4] };
  const g = parseIPv6(text);
  if (g !== null) return { family: 6, bits: 128, words: groupsToWords(g) };
  return null;
}

function maskWords(words, bits, prefix) {
  // words hold `bits` significant bits at the low end of 128 (IPv4 = last word)
  const out = words.slice();
  const skip = 128 - bits;
  for (let w = 0; w < 4; w++) {
    const lo = w * 32 - skip; // bit index (within the family) of this word's top bit
    const keep = Math.max(0, Math.min(32, prefix - lo));
    if (lo + 32 <= 0) continue;
    out[w] = keep >= 32 ? out[w] : keep <= 0 ? 0 : (out[w] & ~(0xffffffff >>> keep)) >>> 0;
  }
  return out;
}

function parseCidr(text, { allowHostBits = false } = {}) {
  if (typeof text !== 'string') throw new Error(`network must be a string: ${text}`);
  const slash = text.split('/');
  if (slash.length > 2) throw new Error(`bad network ${text}`);
  const a = parseAddress(slash[0]);
  if (!a) throw new Error(`bad network address ${text}`);
  let prefix = a.bits;
  if (slash.length === 2) {
    if (!/^\+?[0-9]{1,3}$/.test(slash[1])) throw new Error(`bad prefix in ${text}`);
    prefix = Number(slash[1]);
    if (prefix > a.bits) throw new Error(`prefix too long in ${text}`);
  }
  const masked = maskWords(a.words, a.bits, prefix);
  if (!allowHostBits && masked.some((w, i) => w !== a.words[i])) {
    throw new Error(`network ${text} has bits set beyond its prefix`);
  }
  return { family: a.family, bits: a.bits, words: masked, prefix };
}

function v4Text(n) {
  return `${n >>> 24}.${(n >>> 16) & 255}.${(n >>> 8) & 255}.${n & 255}`;
}

function v6Text(words) {
  const g = [];
  for (const w of words) g.push(w >>> 16, w & 0xffff);
  if (g[0] === 0 && g[1] === 0 && g[2] === 0 && g[3] === 0 && g[4] === 0 && g[5] === 0xffff) {
    return '::ffff:' + v4Text(words[3]);
  }
  let best = -1;
  let bestLen = 1;
  for (let i = 0; i < 8; ) {
    if (g[i] !== 0) {
      i++;
      continue;
    }
    let j = i;
    while (j < 8 && g[j] === 0) j++;
    if (j - i > bestLen) {
      best = i;
      bestLen = j - i;
    }
    i = j;
  }
  const hex = (a) => a.map((x) => x.toString(16)).join(':');
  if (best < 0) return hex(g);
  return hex(g.slice(0, best)) + '::' + hex(g.slice(best + bestLen));
}

function bigToWords(b) {
  return [Number((b >> 96n) & 0xffffffffn), Number((b >> 64n) & 0xffffffffn), Number((b >> 32n) & 0xffffffffn), Number(b & 0xffffffffn)];
}

function wordsToBig(w) {
  return (BigInt(w[0]) << 96n) | (BigInt(w[1]) << 64n) | (BigInt(w[2]) << 32n) | BigInt(w[3]);
}

// ---------------------------------------------------------------------------
// Trie (typed arrays; a child >= 0 is a node, -1 is empty, -(k + 2) is leaf entry k)
// ---------------------------------------------------------------------------

class Trie {
  constructor() {
    this.cap = 1 << 12;
    this.L = new Int32Array(this.cap);
    this.R = new Int32Array(this.cap);
    this.count = 1;
    this.L[0] = -1;
    this.R[0] = -1;
  }
  newNode(fill) {
    if (this.count === this.cap) {
      this.cap *= 2;
      const L = new Int32Array(this.cap);
      const R = new Int32Array(this.cap);
      L.set(this.L);
      R.set(this.R);
      this.L = L;
      this.R = R;
    }
    const n = this.count++;
    this.L[n] = fill;
    this.R[n] = fill;
    return n;
  }
  // words: 4 x uint32 holding the key's bits from the most significant end
  insert(words, prefix, code) {
    if (prefix === 0) {
      this.L[0] = code;
      this.R[0] = code;
      return;
    }
    let n = 0;
    for (let d = 0; d < prefix - 1; d++) {
      const bit = (words[d >>> 5] >>> (31 - (d & 31))) & 1;
      const arr = bit ? this.R : this.L;
      let c = arr[n];
      if (c < 0) {
        c = this.newNode(c);
        (bit ? this.R : this.L)[n] = c;
      }
      n = c;
    }
    const d = prefix - 1;
    const bit = (words[d >>> 5] >>> (31 - (d & 31))) & 1;
    (bit ? this.R : this.L)[n] = code;
  }
  // Node at the end of `depth` left steps from the root, splitting leaves on the way.
  zeroPathNode(depth) {
    let n = 0;
    for (let d = 0; d < depth; d++) {
      let c = this.L[n];
      if (c < 0) {
        c = this.newNode(c);
        this.L[n] = c;
      }
      n = c;
    }
    return n;
  }
}

// ---------------------------------------------------------------------------
// Reference walk and lookup over written record values
// ---------------------------------------------------------------------------

const BIT = [];
for (let i = 0; i < 128; i++) BIT.push(1n << BigInt(i));
const TWO32 = 1n << 32n;

function ipv4Start(tree) {
  if (tree.ipVersion !== 6) return { node: 0, depth: 0 };
  let v = 0;
  let depth = 0;
  while (depth < 96) {
    v = tree.vals[2 * v];
    depth++;
    if (v >= tree.nodeCount) break;
  }
  return { node: v, depth };
}

function walkTree(t, { network, reportAliases = false, reportUnassigned = false } = {}) {
  const { vals, nodeCount, ipVersion, ipv4StartNode, ipv4StartDepth } = t;
  const ipv4Usable = ipVersion === 6 && ipv4StartNode < nodeCount;
  const block = parseCidr(network ?? (ipVersion === 6 ? '::/0' : '0.0.0.0/0'), { allowHostBits: true });
  if (block.family === 6 && ipVersion === 4) throw new Error('IPv6 block in an IPv4 tree');
  const stack = [];
  if (block.family === 4 && ipVersion === 6 && ipv4StartNode >= nodeCount) {
    stack.push([128, 0n, ipv4StartNode, ipv4StartDepth]);
  } else {
    const B = block.bits;
    const addr = block.family === 4 ? BigInt(block.words[3]) : wordsToBig(block.words);
    let v = block.family === 4 ? ipv4StartNode : 0;
    let d = 0;
    while (d < block.prefix && v < nodeCount) {
      v = vals[2 * v + ((addr & BIT[B - 1 - d]) !== 0n ? 1 : 0)];
      d++;
    }
    const keep = d === 0 ? 0n : ((1n << BigInt(d)) - 1n) << BigInt(B - d);
    stack.push([B, addr & keep, v, d]);
  }
  const out = [];
  while (stack.length) {
    const [B, addr, v, d] = stack.pop();
    if (B === 128 && !reportAliases && ipv4Usable && ipv4StartNode !== 0 && v === ipv4StartNode && addr >= TWO32) continue;
    if (v < nodeCount) {
      if (d >= B) throw new Error('tree deeper than the address length');
      stack.push([B, addr | BIT[B - 1 - d], vals[2 * v + 1], d + 1]);
      stack.push([B, addr, vals[2 * v], d + 1]);
      continue;
    }
    if (v === nodeCount && !reportUnassigned) continue;
    let text;
    if (B === 128 && addr < TWO32 && ipv4Usable && d >= ipv4StartDepth) text = `${v4Text(Number(addr))}/${d - ipv4StartDepth}`;
    else if (B === 128) text = `${v6Text(bigToWords(addr))}/${d}`;
    else text = `${v4Text(Number(addr))}/${d}`;
    out.push([text, v === nodeCount ? null : t.valueOfTreeValue(v)]);
  }
  return out;
}

function lookupTree(t, ip) {
  const a = parseAddress(ip);
  if (!a) throw new Error(`bad address ${ip}`);
  if (a.family === 6 && t.ipVersion === 4) throw new Error('IPv6 address in an IPv4 tree');
  const { vals, nodeCount } = t;
  let n = a.family === 6 ? 0 : t.ipv4StartNode;
  const startDepth = a.family === 4 && t.ipVersion === 6 ? t.ipv4StartDepth : 0;
  const skip = 128 - a.bits;
  let k = 0;
  while (k < a.bits && n < nodeCount) {
    const i = k + skip;
    n = vals[2 * n + ((a.words[i >>> 5] >>> (31 - (i & 31))) & 1)];
    k++;
  }
  const depth = startDepth + k;
  const prefixLength = a.family === 4 && t.ipVersion === 6 ? Math.max(0, depth - 96) : depth;
  if (n <= nodeCount) return { value: null, offset: undefined, prefixLength };
  const offset = n - nodeCount - 16;
  if (offset < 0 || offset >= t.dataSectionSize) throw new Error(`record ${n} points outside the data section`);
  return { value: t.valueOfTreeValue(n), offset, prefixLength };
}

// ---------------------------------------------------------------------------
// Host values: what a reader returns for a written value
// ---------------------------------------------------------------------------

function hostValue(v, labels = new Map(), cache = new Map()) {
  switch (typeof v) {
    case 'string':
    case 'number':
    case 'bigint':
    case 'boolean':
      return v;
    case 'object':
      break;
    default:
      throw new Error(`no host value for ${typeof v}`);
  }
  if (v === null) throw new Error('no host value for null');
  if (cache.has(v)) return cache.get(v);
  const fail = () => {
    throw new Error(`${v.kind} with size ${v.opts.size} does not decode`);
  };
  const obj = (entries) => {
    const o = {};
    for (const [k, x] of entries) {
      let key = hostValue(k, labels, cache);
      if (Buffer.isBuffer(key)) key = key.toString('utf8');
      if (typeof key !== 'string') throw new Error('map key does not decode to a string');
      Object.defineProperty(o, key, { value: hostValue(x, labels, cache), writable: true, enumerable: true, configurable: true });
    }
    return o;
  };
  let r;
  if (v instanceof Value) {
    const x = v.value;
    const size = v.opts.size;
    switch (v.kind) {
      case 'uint16':
      case 'uint32':
        if (size !== undefined && size > (v.kind === 'uint16' ? 2 : 4)) fail();
        r = x;
        break;
      case 'int32': {
        const n = size ?? (x < 0 ? 4 : numLength(x));
        if (n > 4) fail();
        r = n === 4 ? x | 0 : n === 0 ? 0 : (x >>> 0) % 2 ** (8 * n);
        break;
      }
      case 'uint64':
      case 'uint128':
        if (size !== undefined && size > (v.kind === 'uint64' ? 8 : 16)) fail();
        r = x;
        break;
      case 'double':
        if (size !== undefined && size !== 8) fail();
        r = x;
        break;
      case 'float':
        if (size !== undefined && size !== 4) fail();
        r = Math.fround(x);
        break;
      case 'bool':
        if (size !== undefined && size > 1) fail();
        r = size === undefined ? x : size === 1;
        break;
      case 'string':
      case 'bytes':
      case 'map':
      case 'array':
        if (size !== undefined && size !== x.length) fail();
        r = v.kind === 'string' ? x.toString('utf8') : v.kind === 'bytes' ? Buffer.from(x) : v.kind === 'map' ? obj(x) : x.map((i) => hostValue(i, labels, cache));
        break;
      case 'label':
        r = hostValue(x, labels, cache);
        break;
      case 'pointer':
        if (typeof x !== 'string' || !labels.has(x)) throw new Error(`cannot resolve pointer ${x}`);
        r = hostValue(labels.get(x), labels, cache);
        break;
      default:
        throw new Error(`no host value for ${v.kind}`);
    }
  } else if (Array.isArray(v)) r = v.map((i) => hostValue(i, labels, cache));
  else if (v instanceof Uint8Array) r = Buffer.from(v);
  else if (v instanceof Map) r = obj(v);
  else if (isPlainObject(v)) r = obj(Object.entries(v));
  else throw new Error('no host value for this object');
  cache.set(v, r);
  return r;
}

// ---------------------------------------------------------------------------
// writeDatabase
// ---------------------------------------------------------------------------

const ALIAS_NETWORKS = ['::ffff:0:0/96', '2002::/16'];

function writeDatabase(opts = {}) {
  const {
    ipVersion = 6,
    recordSize = 28,
    networks = [],
    metadata = {},
    aliases = false,
    sharePointers = false,
    extraData = [],
    ...fileOpts
  } = opts;
  if (ipVersion !== 4 && ipVersion !== 6) throw new Error(`ipVersion ${ipVersion} not 4 or 6`);
  checkRecordSize(recordSize);
  if (aliases && ipVersion !== 6) throw new Error('aliases need an IPv6 tree');

  const section = new SectionBuilder({ sharePointers });
  const extraAnchors = extraData.map((v) => section.add(v));
  const trie = new Trie();
  const entries = []; // {kind: 'data'|'node'|'at'|'raw', anchor|node|offset|fn, value}
  const codes = new Map();
  const codeOf = (value) => {
    const cacheable = (value !== null && typeof value === 'object') || typeof value === 'string';
    if (cacheable) {
      const c = codes.get(value);
      if (c !== undefined) return c;
    }
    let c;
    if (value === EMPTY) c = -1;
    else {
      let e;
      if (value instanceof Value && value.kind === 'recordAt') e = { kind: 'at', offset: value.value };
      else if (value instanceof Value && value.kind === 'rawRecord') e = { kind: 'raw', fn: value.value };
      else e = { kind: 'data', anchor: section.add(value), value };
      entries.push(e);
      c = -(entries.length + 1);
    }
    if (cacheable) codes.set(value, c);
    return c;
  };

  for (const item of networks) {
    if (!Array.isArray(item) || item.length !== 2) throw new Error('networks must be [cidr, value] pairs');
    const [cidr, value] = item;
    const net = parseCidr(cidr);
    if (net.family === 6 && ipVersion === 4) throw new Error(`IPv6 network ${cidr} in an IPv4 tree`);
    const prefix = ipVersion === 6 && net.family === 4 ? net.prefix + 96 : net.prefix;
    const words = ipVersion === 4 ? [net.words[3], 0, 0, 0] : net.words;
    trie.insert(words, prefix, codeOf(value));
  }

  if (aliases) {
    const n95 = trie.zeroPathNode(95);
    const slot = trie.L[n95];
    let code = slot;
    if (slot >= 0) {
      entries.push({ kind: 'node', node: slot });
      code = -(entries.length + 1);
    }
    for (const a of ALIAS_NETWORKS) trie.insert(parseCidr(a).words, parseCidr(a).prefix, code);
  }

  // Number the reachable nodes breadth-first from the root.
  const num = new Int32Array(trie.count).fill(-1);
  const order = new Int32Array(trie.count);
  let head = 0;
  let nodeCount = 1;
  order[0] = 0;
  num[0] = 0;
  while (head < nodeCount) {
    const n = order[head++];
    const l = trie.L[n];
    const r = trie.R[n];
    if (l >= 0 && num[l] < 0) {
      num[l] = nodeCount;
      order[nodeCount++] = l;
    }
    if (r >= 0 && num[r] < 0) {
      num[r] = nodeCount;
      order[nodeCount++] = r;
    }
  }

  const data = section.build();
  const entryValues = entries.map((e) => {
    switch (e.kind) {
      case 'data':
        return nodeCount + 16 + section.offset(e.anchor);
      case 'node':
        return num[e.node];
      case 'at':
        return nodeCount + 16 + e.offset;
      default:
        return typeof e.fn === 'function' ? e.fn(nodeCount) : e.fn;
    }
  });
  const valueOf = (c) => (c >= 0 ? num[c] : c === -1 ? nodeCount : entryValues[-c - 2]);
  const vals = new Float64Array(2 * nodeCount);
  for (let i = 0; i < nodeCount; i++) {
    const n = order[i];
    vals[2 * i] = valueOf(trie.L[n]);
    vals[2 * i + 1] = valueOf(trie.R[n]);
  }

  const nb = recordSize / 4;
  const tree = Buffer.alloc(nodeCount * nb);
  for (let i = 0; i < nodeCount; i++) writeNode(tree, i * nb, vals[2 * i], vals[2 * i + 1], recordSize);

  const base = { ip_version: ipVersion, node_count: nodeCount, record_size: recordSize };
  const { buffer, metadataOffset } = assembleFile(tree, data, base, metadata, fileOpts);

  const userValues = new Map(); // tree value -> first value written with it
  entries.forEach((e, i) => {
    if (e.kind === 'data' && !userValues.has(entryValues[i])) userValues.set(entryValues[i], e.value);
  });
  const hostCache = new Map();
  const labels = section.labelValues;
  let networksCache;
  let hostNetworksCache;

  const t = {
    buffer,
    ipVersion,
    recordSize,
    nodeCount,
    treeSize: nodeCount * nb,
    dataSectionOffset: nodeCount * nb + 16,
    dataSectionSize: data.length,
    metadataOffset,
    vals,
    ipv4StartNode: 0,
    ipv4StartDepth: 0,
    valueOfTreeValue: (v) => userValues.get(v),
    get networks() {
      networksCache ??= walkTree(t);
      return networksCache;
    },
    get hostNetworks() {
      hostNetworksCache ??= t.networks.map(([n, v]) => [n, v === undefined ? undefined : hostValue(v, labels, hostCache)]);
      return hostNetworksCache;
    },
    walk: (o) => walkTree(t, o),
    lookup: (ip) => lookupTree(t, ip),
    offsetOf(value) {
      const a = section.anchorOfValue(value);
      return a === undefined ? undefined : section.offset(a);
    },
    labelOffset: (name) => section.labelOffset(name),
    treeValueOf(value) {
      const o = t.offsetOf(value);
      return o === undefined ? undefined : nodeCount + 16 + o;
    },
    node: (i) => [vals[2 * i], vals[2 * i + 1]],
    hostValue: (v) => hostValue(v, labels, hostCache),
    extraOffsets: extraAnchors.map((a) => section.offset(a)),
  };
  const s = ipv4Start(t);
  t.ipv4StartNode = s.node;
  t.ipv4StartDepth = s.depth;
  return t;
}

module.exports = {
  // high level
  writeDatabase,
  EMPTY,
  recordAt,
  rawRecord,
  // values
  uint16,
  uint32,
  int32,
  uint64,
  uint128,
  double,
  float,
  bool,
  bytes,
  string,
  map,
  array,
  pointer,
  label,
  raw,
  header,
  encode,
  hostValue,
  // sections, metadata, files
  buildDataSection,
  metadataEntries,
  metadataBytes: (metadata, base) => metadataBytes(metadata, base),
  encodeNodes,
  assemble,
  OMIT,
  TYPE,
  METADATA_MARKER,
  GZIP_MAGIC,
  // address text helpers
  parseCidr,
  formatIPv6: (text) => {
    const g = parseIPv6(text);
    if (!g) throw new Error(`bad IPv6 address ${text}`);
    return v6Text(groupsToWords(g));
  },
};
