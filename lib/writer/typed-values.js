'use strict';

// Values that state their type: what the writer's helpers (`uint32(5)`, `double(13)`, ...) make,
// and what the typed export's one-member `$` objects ({"$uint32": 5}) stand for. Both are
// checked by one function here, so a helper refuses exactly what a wrapper line refuses.

const TWO_64 = 1n << 64n;
const TWO_128 = 1n << 128n;
const DECIMAL = /^(0|[1-9]\d*)$/;
const NON_FINITE = { NaN: NaN, Infinity: Infinity, '-Infinity': -Infinity };

// A value and the type it is to be stored as; made only by typedValue() (and by build's reader
// for numbers written with a fraction, which are doubles unless `types` says otherwise: `stated`
// false), so always valid.
class TypedValue {
  constructor(type, value, stated = true) {
    this.type = type;
    this.value = value;
    this.stated = stated;
    Object.freeze(this);
  }
}

class TypedValueError extends Error {}

function shown(value) {
  if (value instanceof TypedValue) return `the ${value.type} ${shown(value.value)}`;
  if (typeof value === 'string') return JSON.stringify(value);
  if (typeof value === 'bigint') return `${value}n`;
  if (value === null || typeof value !== 'object') return String(value);
  return Array.isArray(value) ? 'an array' : 'an object';
}

function integer(type, value, low, high) {
  if (typeof value === 'bigint' && value >= BigInt(low) && value <= BigInt(high)) return Number(value);
  if (typeof value !== 'number' || !Number.isInteger(value)) {
    throw new TypedValueError(`${type} takes an integer, not ${shown(value)}`);
  }
  if (value < low || value > high) {
    throw new TypedValueError(`${type} ${value} is out of range (${low} to ${high})`);
  }
  // -0 is 0: integers have no sign of zero.
  return value === 0 ? 0 : value;
}

function big(type, value, limit) {
  let exact;
  if (typeof value === 'bigint') exact = value;
  else if (typeof value === 'string' && DECIMAL.test(value)) exact = BigInt(value);
  else if (typeof value === 'number' && Number.isSafeInteger(value)) exact = BigInt(value);
  else throw new TypedValueError(`${type} takes a string of decimal digits, not ${shown(value)}`);
  if (exact < 0n || exact >= limit) throw new TypedValueError(`${type} ${exact} is out of range (0 to ${limit - 1n})`);
  return exact;
}

function real(type, value) {
  // A number written 1e300 in JSON text is read as a double already.
  if (value instanceof TypedValue && value.type === 'double') return real(type, value.value);
  if (typeof value === 'string' && Object.hasOwn(NON_FINITE, value)) return NON_FINITE[value];
  if (typeof value !== 'number') {
    throw new TypedValueError(`${type} takes a number (or "NaN", "Infinity", "-Infinity"), not ${shown(value)}`);
  }
  // What rounds to the largest float is in range: the float's shortest digits can lie above it.
  if (type === 'float' && Number.isFinite(value) && !Number.isFinite(Math.fround(value))) {
    throw new TypedValueError(`float ${value} is out of range`);
  }
  return value;
}

function base64(value) {
  if (typeof value === 'string') {
    const decoded = Buffer.from(value, 'base64');
    // Buffer.from skips what is not base64; only text that reads back the same is taken.
    if (decoded.toString('base64') === value) return decoded;
  }
  throw new TypedValueError(`bytes takes a base64 string, not ${shown(value)}`);
}

function entries(value) {
  if (value instanceof Map) return [...value];
  if (!Array.isArray(value)) throw new TypedValueError(`map takes an array of [key, value] pairs, not ${shown(value)}`);
  for (let i = 0; i < value.length; i++) {
    const pair = value[i];
    if (!Array.isArray(pair) || pair.length !== 2 || typeof pair[0] !== 'string') {
      throw new TypedValueError(`map entry ${i} must be a [key, value] pair with a string key, not ${shown(pair)}`);
    }
  }
  return value.map((pair) => [pair[0], pair[1]]);
}

const CHECKS = {
  uint16: (value) => integer('uint16', value, 0, 0xffff),
  uint32: (value) => integer('uint32', value, 0, 0xffffffff),
  int32: (value) => integer('int32', value, -0x80000000, 0x7fffffff),
  uint64: (value) => big('uint64', value, TWO_64),
  uint128: (value) => big('uint128', value, TWO_128),
  double: (value) => real('double', value),
  float: (value) => real('float', value),
  bytes: base64,
  map: entries,
};

// The wrapper names, each the type's name after a "$".
const WRAPPER_TYPES = new Map(Object.keys(CHECKS).map((type) => [`$${type}`, type]));

// A checked TypedValue; throws a TypedValueError saying what is wrong.
function typedValue(type, value) {
  return new TypedValue(type, CHECKS[type](value));
}

// The helpers the writer exports: each throws a TypeError for a value its type cannot hold.
function helper(type) {
  const make = (value) => {
    try {
      return typedValue(type, value);
    } catch (error) {
      if (error instanceof TypedValueError) throw new TypeError(error.message);
      throw error;
    }
  };
  Object.defineProperty(make, 'name', { value: type });
  return make;
}

const helpers = {
  uint16: helper('uint16'),
  uint32: helper('uint32'),
  int32: helper('int32'),
  uint64: helper('uint64'),
  uint128: helper('uint128'),
  double: helper('double'),
  float: helper('float'),
  map: helper('map'),
};

module.exports = { TypedValue, TypedValueError, typedValue, WRAPPER_TYPES, NON_FINITE, helpers };
