'use strict';

// Reading the networks and records `ipdex build` takes: JSON Lines as `ipdex export` writes them,
// or CSV (network plus a JSON record, or columns whose dotted names nest). Each line is parsed
// here; a bad one throws an InputError with its reason, and the caller adds where it was.

// An own property, as JSON.parse makes them: assigning "__proto__" would set the prototype.
function setOwn(object, key, value) {
  if (key === '__proto__') {
    Object.defineProperty(object, key, { value, writable: true, enumerable: true, configurable: true });
  } else {
    object[key] = value;
  }
}

const { TypedValue } = require('../writer/typed-values.js');

class InputError extends Error {}

// JSON.parse rounds integers past 2^53 and reads 13.0 and 1e3 as the integers they equal; lines
// that may hold such numbers go through the exact parser below instead. A number follows a
// colon, a comma or a bracket (which keeps out network texts such as "1.0.0.0/24"); strings can
// match too, which costs only time.
const LONG_INTEGER = /\d{16}/;
const INTEGRAL_REAL = /[:,[]\s*-?\d+(?:\.0+(?!\d)|(?:\.\d+)?[eE])/;

// A number written with a fraction or an exponent is a double, whatever its value (unless
// `--types` says otherwise). One past the doubles' range (1e400) is refused, not made Infinity.
function realNumber(value, text) {
  if (!Number.isFinite(value)) throw new InputError(`the number ${text} is beyond the range of a double`);
  return Number.isInteger(value) ? new TypedValue('double', value, false) : value;
}

function parseJson(text) {
  if (!LONG_INTEGER.test(text) && !INTEGRAL_REAL.test(text)) {
    try {
      return JSON.parse(text);
    } catch (error) {
      throw new InputError(`invalid JSON: ${error.message}`);
    }
  }
  return new ExactJson(text).document();
}

// JSON text with integers beyond Number's exact range read as BigInts. Used only for lines that
// need it, so it favours being small over being fast.
class ExactJson {
  constructor(text) {
    this.text = text;
    this.at = 0;
  }

  fail(what) {
    throw new InputError(`invalid JSON: ${what} at position ${this.at}`);
  }

  space() {
    while (this.at < this.text.length && ' \t\n\r'.includes(this.text[this.at])) this.at++;
  }

  document() {
    const value = this.value();
    this.space();
    if (this.at !== this.text.length) this.fail('unexpected text after the value');
    return value;
  }

  value() {
    this.space();
    const c = this.text[this.at];
    if (c === '{') return this.object();
    if (c === '[') return this.array();
    if (c === '"') return this.string();
    for (const [word, value] of [['true', true], ['false', false], ['null', null]]) {
      if (this.text.startsWith(word, this.at)) {
        this.at += word.length;
        return value;
      }
    }
    return this.number();
  }

  object() {
    const out = {};
    this.at++;
    this.space();
    if (this.text[this.at] === '}') {
      this.at++;
      return out;
    }
    for (;;) {
      this.space();
      if (this.text[this.at] !== '"') this.fail('expected a key');
      const key = this.string();
      this.space();
      if (this.text[this.at++] !== ':') this.fail("expected ':'");
      setOwn(out, key, this.value());
      this.space();
      const next = this.text[this.at++];
      if (next === '}') return out;
      if (next !== ',') this.fail("expected ',' or '}'");
    }
  }

  array() {
    const out = [];
    this.at++;
    this.space();
    if (this.text[this.at] === ']') {
      this.at++;
      return out;
    }
    for (;;) {
      out.push(this.value());
      this.space();
      const next = this.text[this.at++];
      if (next === ']') return out;
      if (next !== ',') this.fail("expected ',' or ']'");
    }
  }

  string() {
    // The string's own text, escapes included, is handed to JSON.parse.
    const start = this.at;
    this.at++;
    while (this.at < this.text.length && this.text[this.at] !== '"') {
      this.at += this.text[this.at] === '\\' ? 2 : 1;
    }
    if (this.at >= this.text.length) this.fail('unterminated string');
    this.at++;
    try {
      return JSON.parse(this.text.slice(start, this.at));
    } catch {
      return this.fail('bad string');
    }
  }

  number() {
    const match = /^-?(0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?/.exec(this.text.slice(this.at, this.at + 400));
    if (match === null) this.fail('unexpected character');
    this.at += match[0].length;
    const text = match[0];
    // Integers past Number's exact range are BigInts, but for negative ones: those cannot be
    // stored as integers, so they are read as the doubles they are.
    if (match[2] !== undefined || match[3] !== undefined) return realNumber(Number(text), text);
    const value = Number(text);
    if (!Number.isSafeInteger(value) && text[0] !== '-') return BigInt(text);
    return Number.isFinite(value) ? value : realNumber(value, text);
  }
}

// The first line of `ipdex export --typed`: {"typedExport": 1, "metadata": {...}, ...}.
function isTypedHeader(entry) {
  return entry !== null && typeof entry === 'object' && Object.hasOwn(entry, 'typedExport');
}

// A parsed line's network and record.
function jsonlEntry(entry) {
  if (entry === null || typeof entry !== 'object' || Array.isArray(entry)) {
    throw new InputError('expected an object with "network" and "record"');
  }
  if (typeof entry.network !== 'string') throw new InputError('"network" must be a string');
  if (!Object.hasOwn(entry, 'record')) throw new InputError('no "record"');
  return [entry.network, entry.record];
}

// The fields of one CSV record; `null` when a quoted field goes on to the next line.
function csvFields(line) {
  const fields = [];
  let i = 0;
  for (;;) {
    if (line[i] === '"') {
      let text = '';
      i++;
      for (;;) {
        const close = line.indexOf('"', i);
        if (close < 0) return null;
        text += line.slice(i, close);
        if (line[close + 1] === '"') {
          text += '"';
          i = close + 2;
        } else {
          i = close + 1;
          break;
        }
      }
      fields.push(text);
      if (i === line.length) return fields;
      if (line[i] !== ',') throw new InputError(`unexpected text after a quoted field at column ${i + 1}`);
      i++;
    } else {
      const comma = line.indexOf(',', i);
      if (comma < 0) {
        fields.push(line.slice(i));
        return fields;
      }
      fields.push(line.slice(i, comma));
      i = comma + 1;
    }
  }
}

const NUMBER = /^-?(0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?$/;

// A CSV column's text as a value: JSON numbers become numbers as in JSON Lines (with a fraction
// or an exponent doubles, positive integers past 2^53 BigInts), true and false booleans,
// anything else stays text; a column hinted as utf8_string always stays text.
function csvValue(text, keepText) {
  if (keepText) return text;
  if (text === 'true') return true;
  if (text === 'false') return false;
  const number = NUMBER.exec(text);
  if (number !== null) {
    const value = Number(text);
    if (number[2] !== undefined || number[3] !== undefined) return realNumber(value, text);
    if (value > Number.MAX_SAFE_INTEGER) return BigInt(text);
    return Number.isFinite(value) ? value : realNumber(value, text);
  }
  return text;
}

// What can only be JSON text: blank, or starting like a JSON value. `ipdex export` writes a
// string record that would read so as its JSON text, and any other as itself.
const JSON_START = /^[ \t\n\r]*(?:$|[{["\-0-9tfn])/;

// Turns the header into a function from a record's fields to [network, record]; columns named
// in `textKeys` (by key path, or by the last key's name) stay text.
function csvReader(header, textKeys) {
  if (header[0] !== 'network') throw new InputError('the first column must be "network"');
  if (header.length === 2 && (header[1] === 'record' || header[1] === 'value')) {
    return (fields) => {
      if (fields.length !== 2) throw new InputError(`expected 2 fields, found ${fields.length}`);
      const text = fields[1];
      return [fields[0], JSON_START.test(text) ? parseJson(text) : text];
    };
  }
  const columns = header.slice(1).map((name) => {
    const steps = name.split('.');
    if (steps.some((step) => step === '')) throw new InputError(`bad column name ${JSON.stringify(name)}`);
    return { steps, keepText: textKeys.paths.has(name) || textKeys.names.has(steps[steps.length - 1]) };
  });
  return (fields) => {
    if (fields.length !== header.length) {
      throw new InputError(`expected ${header.length} fields, found ${fields.length}`);
    }
    const record = {};
    for (let c = 0; c < columns.length; c++) {
      const text = fields[c + 1];
      if (text === '') continue;
      const { steps, keepText } = columns[c];
      let target = record;
      for (let s = 0; s < steps.length - 1; s++) {
        const step = steps[s];
        if (!Object.hasOwn(target, step)) setOwn(target, step, {});
        else if (typeof target[step] !== 'object') {
          throw new InputError(`column ${header[c + 1]} nests inside the value of ${steps.slice(0, s + 1).join('.')}`);
        }
        target = target[step];
      }
      setOwn(target, steps[steps.length - 1], csvValue(text, keepText));
    }
    return [fields[0], record];
  };
}

module.exports = { InputError, parseJson, isTypedHeader, jsonlEntry, csvFields, csvReader };
