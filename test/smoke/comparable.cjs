'use strict';

// Turns answers into JSON that shows what JSON itself would blur, so that the output of two
// runtimes is equal exactly when their answers are: BigInts, Buffers (and Uint8Arrays that are
// not Buffers), -0, NaN, the infinities, undefined, and objects that are not plain.

function comparable(value) {
  if (value === undefined) return { $undefined: true };
  if (typeof value === 'bigint') return { $bigint: value.toString() };
  if (typeof value === 'number') {
    if (Object.is(value, -0)) return { $number: '-0' };
    if (!Number.isFinite(value)) return { $number: String(value) };
    return value;
  }
  if (typeof value === 'function') return { $function: value.name };
  if (value === null || typeof value !== 'object') return value;
  if (Buffer.isBuffer(value)) return { $buffer: value.toString('hex') };
  if (value instanceof Uint8Array) return { $uint8array: Buffer.from(value).toString('hex') };
  if (Array.isArray(value)) return value.map(comparable);
  const proto = Object.getPrototypeOf(value);
  const out = {};
  if (proto !== Object.prototype && proto !== null) out.$class = proto.constructor?.name ?? '?';
  for (const key of Object.keys(value)) out[key] = comparable(value[key]);
  return out;
}

function describeError(error) {
  if (!(error instanceof Error)) return { $thrownNonError: comparable(error) };
  return { name: error.name, code: error.code ?? null, message: error.message };
}

module.exports = { comparable, describeError };
