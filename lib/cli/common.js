'use strict';

// What every command shares: its errors (usage errors exit 2, failures 1), argument parsing,
// opening the database, paths given on the command line, lossless JSON and CSV fields, and the
// progress bar of long walks.

const fs = require('node:fs');
const path = require('node:path');
const { parseArgs } = require('node:util');

const ipdex = require('../../index.js');

const SAMPLE_DATABASE = path.join(__dirname, '..', '..', 'sample', 'sample.mmdb');

class UsageError extends Error {}
class Failure extends Error {}

// Errors a caller can fix by changing the arguments (a bad address, a bad path) are usage
// errors; the database's own faults are failures.
function classify(error) {
  if (error instanceof UsageError || error instanceof Failure) return error;
  const message = error instanceof Error ? error.message : String(error);
  return error && error.code === 'InvalidArg' ? new UsageError(message) : new Failure(message);
}

function parse(command, args, options, { positionals = false } = {}) {
  try {
    return parseArgs({
      args,
      allowPositionals: positionals,
      strict: true,
      options: { ...options, help: { type: 'boolean', short: 'h' } },
    });
  } catch (error) {
    // node:util's messages go on with advice about "--"; the first sentence says it all.
    const first = String(error.message).split(/\. (?=[A-Z])/)[0].replace(/\.$/, '');
    throw new UsageError(`${first} (see ipdex ${command} --help)`);
  }
}

function openDatabase(file) {
  const target = file ?? SAMPLE_DATABASE;
  try {
    return ipdex.openReader(target);
  } catch (error) {
    // Mapping a directory fails with "No such device", which names no fault the user can see.
    const directory = fs.statSync(target, { throwIfNoEntry: false })?.isDirectory() === true;
    throw new Failure(`cannot open ${target}: ${directory ? 'it is a directory' : error.message}`);
  }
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

function csvField(value) {
  let text;
  if (value === null || value === undefined) text = '';
  else if (typeof value === 'string') text = value;
  else if (Buffer.isBuffer(value)) text = value.toString('base64');
  else if (typeof value === 'object') text = toJson(value, '', '');
  else text = toJson(value);
  return /[",\r\n]/.test(text) ? `"${text.replace(/"/g, '""')}"` : text;
}

// The bar for a walk: against the largest number of networks a walk of the whole tree can
// report (one more than its nodes), or a plain count for a part of it.
function progressBar(reader, wholeTree) {
  const cliProgress = require('cli-progress');
  const total = wholeTree ? reader.metadata().nodeCount + 1 : 0;
  const format = wholeTree
    ? '{bar} {percentage}% | {value} networks | {duration_formatted}'
    : '{value} networks | {duration_formatted}';
  const bar = new cliProgress.SingleBar(
    { format, stream: process.stderr, hideCursor: true, clearOnComplete: false, etaBuffer: 50 },
    cliProgress.Presets.shades_classic,
  );
  bar.start(total, 0);
  return {
    update(count) {
      if (wholeTree && count > bar.getTotal()) bar.setTotal(count);
      bar.update(count);
    },
    finish(count) {
      if (wholeTree) bar.setTotal(count);
      bar.update(count);
      bar.stop();
    },
  };
}

module.exports = {
  SAMPLE_DATABASE,
  UsageError,
  Failure,
  classify,
  parse,
  openDatabase,
  parsePath,
  toJson,
  csvField,
  progressBar,
};
