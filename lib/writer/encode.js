'use strict';

// Turns JavaScript values into the data-section encoding, without pointers (the native writer
// finds shared values itself). Every value is checked on the way; a value that cannot be stored
// throws a TypeError naming its key path, before anything reaches the database.

const { TypedValue, TypedValueError, typedValue, WRAPPER_TYPES, NON_FINITE } = require('./typed-values.js');

const TYPE = {
  utf8_string: 2,
  double: 3,
  bytes: 4,
  uint16: 5,
  uint32: 6,
  map: 7,
  int32: 8,
  uint64: 9,
  uint128: 10,
  array: 11,
  boolean: 14,
  float: 15,
};
// Readers take 512 levels, counting each pointer followed as one: the writer shares repeated
// values through pointers, so a record of n levels can take 2n to read.
const MAX_DEPTH = 256;
const TWO_64 = 1n << 64n;
const TWO_128 = 1n << 128n;

function describe(value) {
  if (value === null) return 'null';
  if (typeof value === 'object') {
    const proto = Object.getPrototypeOf(value);
    const name = proto && proto.constructor && proto.constructor.name;
    return name ? `a ${name} object` : 'an object';
  }
  if (typeof value === 'number' || typeof value === 'bigint') return `${typeof value} ${value}`;
  return typeof value === 'undefined' ? 'undefined' : `a ${typeof value}`;
}

function isPlainObject(value) {
  const proto = Object.getPrototypeOf(value);
  return proto === Object.prototype || proto === null;
}

const TYPE_NAMES = Object.keys(TYPE);

function hintOf(key, name) {
  if (!Object.hasOwn(TYPE, name)) {
    throw new TypeError(`types.${key}: unknown type ${JSON.stringify(name)} (one of ${TYPE_NAMES.join(', ')})`);
  }
  return TYPE[name];
}

// A node of the tree of key paths that `types` names: its hint, its keys and its elements.
function pathNode() {
  return { hint: 0, keys: null, element: null };
}

// "loc.r" -> ['loc', 'r']; "subdivisions[].geoname_id" -> ['subdivisions', [], 'geoname_id'],
// where [] steps into array elements; "" is the record itself. Paths are written as
// `ipdex inspect` writes them, keys joined by dots.
function addPath(root, path, hint) {
  let node = root;
  const steps = path === '' ? [] : path.split('.');
  for (let i = 0; i < steps.length; i++) {
    let step = steps[i];
    let elements = 0;
    while (step.endsWith('[]')) {
      step = step.slice(0, -2);
      elements++;
    }
    if (step !== '' || i > 0) {
      node.keys ??= new Map();
      if (!node.keys.has(step)) node.keys.set(step, pathNode());
      node = node.keys.get(step);
    }
    for (; elements > 0; elements--) node = node.element ??= pathNode();
  }
  node.hint = hint;
}

// The type a schema entry of `ipdex inspect` ({"types": [...], "records": n}) gives its path:
// its one type; none when its values were of several.
function schemaType(key, entry) {
  if (entry === null || typeof entry !== 'object' || !Array.isArray(entry.types)) {
    throw new TypeError(`types.${key}: expected a type name or a schema entry with "types"`);
  }
  return entry.types.length === 1 ? entry.types[0] : null;
}

// Checks a `types` option: key names or key paths (with "." or "[]") -> type names, or the
// summary `ipdex inspect` prints (or its "schema"); returns the hints (null when empty).
function typeHints(types) {
  if (types === undefined) return null;
  if (types === null || typeof types !== 'object' || Array.isArray(types)) {
    throw new TypeError('types must be an object of key names or paths and type names');
  }
  const schema = Object.hasOwn(types, 'schema') && typeof types.schema === 'object' ? types.schema : null;
  const names = new Map();
  const root = pathNode();
  let paths = 0;
  for (const [key, entry] of Object.entries(schema ?? types)) {
    const name = typeof entry === 'string' && schema === null ? entry : schemaType(key, entry);
    if (name === null) continue;
    const hint = hintOf(key, name);
    if (schema !== null || key === '' || key.includes('.') || key.endsWith('[]')) {
      addPath(root, key, hint);
      paths++;
    } else {
      names.set(key, hint);
    }
  }
  if (names.size === 0 && paths === 0) return null;
  return { names, root: paths === 0 ? null : root };
}

class RecordEncoder {
  // `wrappers`: read one-member objects such as {"$uint32": 5} as the typed values they stand for.
  // `textRecords`: the records were parsed from text, so they hold no symbol keys, and looking
  // for them (a sixth of an insert's time on records of nested maps) is left out.
  constructor(hints = null, { wrappers = false, textRecords = false } = {}) {
    this.names = hints === null ? null : hints.names;
    this.root = hints === null ? null : hints.root;
    this.wrappers = wrappers;
    this.textRecords = textRecords;
    this.buffer = Buffer.allocUnsafe(1 << 16);
    this.pos = 0;
    this.path = [];
    this.stack = [];
  }

  // The record's bytes: a view of the encoder's buffer, valid until the next call.
  encode(record) {
    this.pos = 0;
    this.path.length = 0;
    this.stack.length = 0;
    const root = this.root;
    this.value(record, 0, root === null ? 0 : root.hint, root);
    return this.buffer.subarray(0, this.pos);
  }

  fail(reason) {
    const where = this.path.length === 0 ? 'record' : this.path.join('.');
    throw new TypeError(`${where}: ${reason}`);
  }

  room(bytes) {
    if (this.pos + bytes <= this.buffer.length) return;
    let size = this.buffer.length * 2;
    while (size < this.pos + bytes) size *= 2;
    const grown = Buffer.allocUnsafe(size);
    this.buffer.copy(grown, 0, 0, this.pos);
    this.buffer = grown;
  }

  header(type, size) {
    this.room(5);
    const b = this.buffer;
    let p = this.pos;
    const first = type <= 7 ? type << 5 : 0;
    if (size < 29) {
      b[p++] = first | size;
      if (type > 7) b[p++] = type - 7;
    } else if (size < 285) {
      b[p++] = first | 29;
      if (type > 7) b[p++] = type - 7;
      b[p++] = size - 29;
    } else if (size < 65821) {
      b[p++] = first | 30;
      if (type > 7) b[p++] = type - 7;
      const rest = size - 285;
      b[p++] = rest >>> 8;
      b[p++] = rest & 0xff;
    } else {
      if (size > 65821 + 0xffffff) this.fail(`too large to store (${size} bytes or entries)`);
      b[p++] = first | 31;
      if (type > 7) b[p++] = type - 7;
      const rest = size - 65821;
      b[p++] = rest >>> 16;
      b[p++] = (rest >>> 8) & 0xff;
      b[p++] = rest & 0xff;
    }
    this.pos = p;
  }

  string(text) {
    const length = text.length;
    if (length < 29 && this.ascii(text, length)) return;
    // UTF-8 cannot hold a lone surrogate: Buffer.write would make it U+FFFD.
    if (!text.isWellFormed()) this.fail(`${JSON.stringify(text)} holds a lone UTF-16 surrogate, which UTF-8 cannot store`);
    if (length * 3 < 29) {
      // Short enough that the byte length fits the control byte whatever the characters.
      this.room(1 + length * 3);
      const written = this.buffer.write(text, this.pos + 1);
      this.buffer[this.pos] = 0x40 | written;
      this.pos += 1 + written;
      return;
    }
    const bytes = Buffer.byteLength(text);
    this.header(TYPE.utf8_string, bytes);
    this.room(bytes);
    this.pos += this.buffer.write(text, this.pos);
  }

  // A short string written here when it is ASCII, which most keys and many values are: cheaper
  // than a call of Buffer.write. False (and nothing written) at the first other character.
  ascii(text, length) {
    this.room(1 + length);
    const b = this.buffer;
    const start = this.pos + 1;
    for (let i = 0; i < length; i++) {
      const c = text.charCodeAt(i);
      if (c >= 0x80) return false;
      b[start + i] = c;
    }
    b[this.pos] = 0x40 | length;
    this.pos = start + length;
    return true;
  }

  // An unsigned integer (number or BigInt, known to fit) in its shortest form.
  unsigned(type, value) {
    if (typeof value === 'number' && value <= 0xffffffff) {
      const size = value === 0 ? 0 : value <= 0xff ? 1 : value <= 0xffff ? 2 : value <= 0xffffff ? 3 : 4;
      this.header(type, size);
      this.room(4);
      for (let shift = (size - 1) * 8; shift >= 0; shift -= 8) this.buffer[this.pos++] = (value / 2 ** shift) & 0xff;
      return;
    }
    let big = BigInt(value);
    const digits = [];
    while (big > 0n) {
      digits.push(Number(big & 0xffn));
      big >>= 8n;
    }
    this.header(type, digits.length);
    this.room(digits.length);
    for (let i = digits.length - 1; i >= 0; i--) this.buffer[this.pos++] = digits[i];
  }

  // `node` is where the value lies in the tree of `types` paths (null when outside it).
  value(value, depth, hint, node) {
    switch (typeof value) {
      case 'string':
        if (hint !== 0 && hint !== TYPE.utf8_string) {
          // The texts the export writes for the doubles and floats JSON has no number for.
          if ((hint === TYPE.double || hint === TYPE.float) && Object.hasOwn(NON_FINITE, value)) {
            this.number(NON_FINITE[value], hint);
            return;
          }
          this.mismatch(value, hint);
        }
        this.string(value);
        return;
      case 'number':
        this.number(value, hint);
        return;
      case 'boolean':
        if (hint !== 0 && hint !== TYPE.boolean) this.mismatch(value, hint);
        this.header(TYPE.boolean, value ? 1 : 0);
        return;
      case 'bigint':
        this.bigint(value, hint);
        return;
      case 'object':
        if (value !== null) {
          this.container(value, depth, hint, node);
          return;
        }
        break;
      default:
        break;
    }
    this.fail(`${describe(value)} cannot be stored`);
  }

  mismatch(value, hint) {
    const name = Object.keys(TYPE).find((key) => TYPE[key] === hint);
    this.fail(`${describe(value)} cannot be stored as ${name}`);
  }

  number(value, hint) {
    if (hint === 0) {
      if (Number.isInteger(value) && !Object.is(value, -0)) {
        if (value >= 0 && value <= 0xffff) return this.unsigned(TYPE.uint16, value);
        if (value >= 0 && value <= 0xffffffff) return this.unsigned(TYPE.uint32, value);
        if (value < 0 && value >= -0x80000000) return this.int32(value);
      }
      return this.double(value);
    }
    switch (hint) {
      case TYPE.double:
        return this.double(value);
      case TYPE.float:
        if (Number.isFinite(value) && !Number.isFinite(Math.fround(value))) this.fail(`${value} is out of range for float`);
        return this.float(value);
      case TYPE.int32:
        if (!Number.isInteger(value) || value < -0x80000000 || value > 0x7fffffff) this.mismatch(value, hint);
        return this.int32(value);
      case TYPE.uint16:
      case TYPE.uint32:
      case TYPE.uint64:
      case TYPE.uint128: {
        const limit = hint === TYPE.uint16 ? 0xffff : hint === TYPE.uint32 ? 0xffffffff : Number.MAX_SAFE_INTEGER;
        if (!Number.isInteger(value) || value < 0 || value > limit) this.mismatch(value, hint);
        return this.unsigned(hint, value === 0 ? 0 : value);
      }
      default:
        return this.mismatch(value, hint);
    }
  }

  int32(value) {
    if (value >= 0) return this.unsigned(TYPE.int32, value);
    this.header(TYPE.int32, 4);
    this.room(4);
    this.buffer.writeInt32BE(value, this.pos);
    this.pos += 4;
  }

  float(value) {
    this.header(TYPE.float, 4);
    this.room(4);
    this.buffer.writeFloatBE(value, this.pos);
    this.pos += 4;
  }

  double(value) {
    this.header(TYPE.double, 8);
    this.room(8);
    this.buffer.writeDoubleBE(value, this.pos);
    this.pos += 8;
  }

  bigint(value, hint) {
    if (value < 0n) this.fail(`${value} is negative (BigInts are stored unsigned)`);
    let type = value < TWO_64 ? TYPE.uint64 : TYPE.uint128;
    if (hint !== 0) {
      const limit = { [TYPE.uint16]: 0x10000n, [TYPE.uint32]: 0x100000000n, [TYPE.uint64]: TWO_64, [TYPE.uint128]: TWO_128 }[hint];
      if (limit === undefined || value >= limit) this.mismatch(value, hint);
      type = hint;
    }
    if (value >= TWO_128) this.fail(`${value} is too large (at most 2^128 - 1)`);
    this.unsigned(type, value);
  }

  container(value, depth, hint, node) {
    if (value instanceof Uint8Array) {
      if (hint !== 0 && hint !== TYPE.bytes) this.mismatch(value, hint);
      this.bytes(value);
      return;
    }
    if (value instanceof TypedValue) {
      if (!value.stated && hint !== 0) this.number(value.value, hint);
      else this.typed(value.type, value.value, depth, node);
      return;
    }
    if (this.stack.includes(value)) this.fail('the value contains itself');
    if (depth >= MAX_DEPTH) this.fail(`nested more than ${MAX_DEPTH} levels deep`);
    this.stack.push(value);
    if (Array.isArray(value)) {
      // A scalar hint on an array applies to its elements.
      if (hint !== 0 && hint !== TYPE.array && (hint === TYPE.map || hint === TYPE.bytes)) this.mismatch(value, hint);
      const element = node === null ? null : node.element;
      const inner = element !== null && element.hint !== 0 ? element.hint : hint === TYPE.array ? 0 : hint;
      this.header(TYPE.array, value.length);
      for (let i = 0; i < value.length; i++) {
        this.path.push(i);
        this.value(value[i], depth + 1, inner, element);
        this.path.pop();
      }
    } else {
      if (!isPlainObject(value)) this.fail(`${describe(value)} cannot be stored (only plain objects)`);
      const keys = Object.keys(value);
      if (!this.textRecords) {
        const symbols = Object.getOwnPropertySymbols(value);
        if (symbols.length !== 0) this.fail(`the key ${String(symbols[0])} is a symbol: only string keys can be stored`);
      }
      if (this.wrappers && keys.length === 1 && keys[0].charCodeAt(0) === 36) {
        this.stack.pop();
        this.wrapper(keys[0], value[keys[0]], depth, node);
        return;
      }
      if (hint !== 0 && hint !== TYPE.map) this.mismatch(value, hint);
      this.header(TYPE.map, keys.length);
      for (let i = 0; i < keys.length; i++) this.entry(keys[i], value[keys[i]], depth, node);
    }
    this.stack.pop();
  }

  // A map entry: the key, then its value with the hint its path or its name gives.
  entry(key, value, depth, node) {
    if (!key.isWellFormed()) {
      this.fail(`the key ${JSON.stringify(key)} holds a lone UTF-16 surrogate, which UTF-8 cannot store`);
    }
    this.path.push(key);
    this.string(key);
    const child = node === null || node.keys === null ? null : (node.keys.get(key) ?? null);
    let hint = child === null ? 0 : child.hint;
    if (hint === 0 && this.names !== null) hint = this.names.get(key) ?? 0;
    this.value(value, depth + 1, hint, child);
    this.path.pop();
  }

  bytes(value) {
    this.header(TYPE.bytes, value.length);
    this.room(value.length);
    this.buffer.set(value, this.pos);
    this.pos += value.length;
  }

  // A one-member `$` object of the typed export.
  wrapper(key, inner, depth, node) {
    const type = WRAPPER_TYPES.get(key);
    if (type === undefined) {
      this.fail(`unknown type ${JSON.stringify(key)} (a one-member object whose key starts with "$" states a type: ${[...WRAPPER_TYPES.keys()].join(', ')})`);
    }
    let checked;
    try {
      checked = typedValue(type, inner);
    } catch (error) {
      if (error instanceof TypedValueError) this.fail(error.message);
      throw error;
    }
    this.typed(type, checked.value, depth, node);
  }

  // A value known to fit its type (see typed-values.js).
  typed(type, value, depth, node) {
    switch (type) {
      case 'double':
        return this.double(value);
      case 'float':
        return this.float(value);
      case 'int32':
        return this.int32(value);
      case 'bytes':
        return this.bytes(value);
      case 'map': {
        // The pairs stand for the map, for telling a map that holds itself.
        if (this.stack.includes(value)) this.fail('the value contains itself');
        if (depth >= MAX_DEPTH) this.fail(`nested more than ${MAX_DEPTH} levels deep`);
        this.stack.push(value);
        this.header(TYPE.map, value.length);
        for (const [key, inner] of value) this.entry(key, inner, depth, node);
        this.stack.pop();
        return undefined;
      }
      default:
        return this.unsigned(TYPE[type], value);
    }
  }
}

// The writer's way for `ipdex build` to insert the record it was last given into another network.
const INSERT_AGAIN = Symbol('insert the last record again');

// And to make a network hold no record, at its prefix length: the empty networks of a typed export.
const INSERT_EMPTY = Symbol('insert a network without a record');

// The option of createWriter by which `ipdex build` says its records come from text.
const TEXT_RECORDS = Symbol('records parsed from text');

module.exports = { RecordEncoder, typeHints, TYPE, INSERT_AGAIN, INSERT_EMPTY, TEXT_RECORDS };
