'use strict';

// What the command line and the lookup service share to make their answers: the two kinds of
// error (usage errors, the caller's fault: exit 2 or a 400; failures, the database's: exit 1 or
// a 500), path texts, and JSON text that loses nothing.

class UsageError extends Error {}
class Failure extends Error {}

// Errors a caller can fix by changing the arguments (a bad address, a bad path) are usage
// errors; the database's own faults are failures.
function classify(error) {
  if (error instanceof UsageError || error instanceof Failure) return error;
  const message = error instanceof Error ? error.message : String(error);
  return error && error.code === 'InvalidArg' ? new UsageError(message) : new Failure(message);
}

// "a.b.0" -> ['a', 'b', 0]; "-1" -> -1; a JSON array as it is; "" -> [] (the whole record).
function parsePath(text) {
  if (text === '') return [];
  if (text.startsWith('[')) {
    let value;
    try {
      value = JSON.parse(text);
    } catch {
      throw new UsageError(`invalid --path: ${text} is not a JSON array`);
    }
    if (!Array.isArray(value) || !value.every((step) => typeof step === 'string' || Number.isInteger(step))) {
      throw new UsageError(`invalid --path: ${text} must be an array of strings and integers`);
    }
    return value;
  }
  return text.split('.').map((step) => (/^-?\d+$/.test(step) ? Number(step) : step));
}

// JSON text that keeps what JSON.stringify would lose or refuse: BigInts as exact integers,
// Buffers as base64, -0 as -0, NaN and the infinities as strings.
function toJson(value, indent = '', step = '  ') {
  if (value === null || value === undefined) return 'null';
  switch (typeof value) {
    case 'string':
      return JSON.stringify(value);
    case 'boolean':
      return value ? 'true' : 'false';
    case 'bigint':
      return value.toString();
    case 'number':
      if (!Number.isFinite(value)) return JSON.stringify(String(value));
      return Object.is(value, -0) ? '-0' : String(value);
    default:
      break;
  }
  if (Buffer.isBuffer(value)) return JSON.stringify(value.toString('base64'));
  const inner = step === '' ? '' : indent + step;
  const open = step === '' ? '' : `\n${inner}`;
  const close = step === '' ? '' : `\n${indent}`;
  const comma = step === '' ? ',' : `,\n${inner}`;
  const colon = step === '' ? ':' : ': ';
  if (Array.isArray(value)) {
    if (value.length === 0) return '[]';
    return `[${open}${value.map((item) => toJson(item, inner, step)).join(comma)}${close}]`;
  }
  const keys = Object.keys(value);
  if (keys.length === 0) return '{}';
  const body = keys.map((key) => `${JSON.stringify(key)}${colon}${toJson(value[key], inner, step)}`).join(comma);
  return `{${open}${body}${close}}`;
}

module.exports = { UsageError, Failure, classify, parsePath, toJson };
