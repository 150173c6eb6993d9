#!/usr/bin/env node
'use strict';

// The ipdex command: look addresses up, show the metadata, export networks, verify a database.
// Output goes to standard output; errors are one line on standard error. Exit codes: 0 done,
// 1 the database or a lookup failed, 2 the command line or an argument was wrong.

const path = require('node:path');
const { once } = require('node:events');
const { parseArgs } = require('node:util');

const ipdex = require('../index.js');
const { version } = require('../package.json');

const SAMPLE_DATABASE = path.join(__dirname, '..', 'sample', 'sample.mmdb');

const HELP = {
  main: `Usage: ipdex <command> [options]

Commands:
  lookup    print the records of IP addresses as JSON
  metadata  print the database's metadata as JSON
  export    write every network (under a CIDR block) with its record, as JSON Lines or CSV
  verify    open a database, walk every network and decode every record

Every command reads --db FILE, or the sample database that ships with ipdex.
Run "ipdex <command> --help" for a command's options; "ipdex --version" for the version.
`,
  lookup: `Usage: ipdex lookup [--db FILE] [--path PATH] [--compact] IP...

Prints, for each address, a JSON object: {"ip", "prefixLength", "record"}, or with --path
{"ip", "value"}. Without a record, record (or value) is null. 64 and 128-bit integers are
printed as exact JSON integers, bytes as base64 strings, NaN and infinities as strings.

Options:
  --db FILE      database file (default: the sample database)
  --path PATH    print only the value at PATH: keys and indexes joined by dots
                 (country.names.en, subdivisions.0.iso_code, subdivisions.-1.names.en),
                 or a JSON array for keys with dots or digits (["names","pt-BR"])
  --compact      one line per address instead of indented JSON
  -h, --help     show this help
`,
  metadata: `Usage: ipdex metadata [--db FILE] [--compact]

Prints the database's metadata as JSON.

Options:
  --db FILE      database file (default: the sample database)
  --compact      one line instead of indented JSON
  -h, --help     show this help
`,
  export: `Usage: ipdex export [--db FILE] [CIDR] [--format jsonl|csv] [--path PATH]

Writes every network of the database, or of the CIDR block given, in ascending order, with
its record (or the value at PATH). jsonl: one {"network", "record"} object a line ("value"
with --path). csv: a header, then network and value; maps and arrays as compact JSON, bytes
as base64. A progress bar is shown on standard error when it is a terminal and standard
output is not.

Options:
  --db FILE         database file (default: the sample database)
  --format FORMAT   jsonl (default) or csv
  --path PATH       export only the value at PATH (see "ipdex lookup --help")
  -h, --help        show this help
`,
  verify: `Usage: ipdex verify [--db FILE]

Opens the database, walks every network and decodes every record. Prints a summary and
exits 0 when all is well; reports the first fault on standard error and exits 1 otherwise.

Options:
  --db FILE      database file (default: the sample database)
  -h, --help     show this help
`,
};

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
    throw new Failure(`cannot open ${target}: ${error.message}`);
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

function lookup(args, out) {
  const { values, positionals } = parse(
    'lookup',
    args,
    { db: { type: 'string' }, path: { type: 'string' }, compact: { type: 'boolean' } },
    { positionals: true },
  );
  if (values.help) return out.write(HELP.lookup);
  if (positionals.length === 0) throw new UsageError('no IP address given (see ipdex lookup --help)');
  const selection = values.path === undefined ? undefined : parsePath(values.path);
  const reader = openDatabase(values.db);
  // Every address is looked up before anything is printed, so a bad one prints nothing.
  const results = positionals.map((ip) => {
    try {
      if (selection !== undefined) return { ip, value: reader.getPath(ip, selection) };
      const [record, prefixLength] = reader.getWithPrefixLength(ip);
      return { ip, prefixLength, record };
    } catch (error) {
      throw classify(error);
    }
  });
  const step = values.compact ? '' : '  ';
  out.write(results.map((result) => toJson(result, '', step)).join('\n') + '\n');
}

function metadata(args, out) {
  const { values } = parse('metadata', args, { db: { type: 'string' }, compact: { type: 'boolean' } });
  if (values.help) return out.write(HELP.metadata);
  const reader = openDatabase(values.db);
  out.write(toJson(reader.metadata(), '', values.compact ? '' : '  ') + '\n');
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

async function exportNetworks(args, out) {
  const { values, positionals } = parse(
    'export',
    args,
    { db: { type: 'string' }, format: { type: 'string', default: 'jsonl' }, path: { type: 'string' } },
    { positionals: true },
  );
  if (values.help) return out.write(HELP.export);
  if (positionals.length > 1) throw new UsageError('give at most one CIDR block (see ipdex export --help)');
  if (values.format !== 'jsonl' && values.format !== 'csv') {
    throw new UsageError(`unknown --format ${values.format}: use jsonl or csv`);
  }
  const selection = values.path === undefined ? undefined : parsePath(values.path);
  const reader = openDatabase(values.db);
  let iterator;
  try {
    iterator = ipdex.networks(reader, { network: positionals[0], path: selection });
  } catch (error) {
    throw classify(error);
  }
  const field = selection === undefined ? 'record' : 'value';
  const csv = values.format === 'csv';
  const bar = process.stderr.isTTY && !out.isTTY ? progressBar(reader, positionals.length === 0) : null;
  let chunk = csv ? `network,${csvField(selection === undefined ? 'record' : values.path)}\n` : '';
  let count = 0;
  try {
    for (const [network, value] of iterator) {
      chunk += csv
        ? `${network},${csvField(value)}\n`
        : `{"network":${JSON.stringify(network)},"${field}":${toJson(value, '', '')}}\n`;
      if (++count % 512 === 0) {
        if (bar !== null) bar.update(count);
        if (!out.write(chunk)) await once(out, 'drain');
        chunk = '';
      }
    }
  } catch (error) {
    if (chunk !== '') out.write(chunk);
    if (bar !== null) bar.finish(count);
    throw new Failure(`after ${count} networks: ${error.message}`);
  }
  out.write(chunk);
  if (bar !== null) bar.finish(count);
}

// Places the first fault exactly: a failed page is gone as a whole, so a fresh cursor reads
// the `count` networks known to be good in large pages and then goes on one network at a
// time. Returns the last network read before the failure and how many were read.
function lastGoodNetwork(reader, count) {
  const cursor = reader.networkCursor();
  let last = null;
  let read = 0;
  try {
    while (read < count) {
      const page = cursor.nextPage(Math.min(1000, count - read));
      if (page.length === 0) break;
      read += page.length;
      last = page[page.length - 1][0];
    }
    for (let page = cursor.nextPage(1); page.length > 0; page = cursor.nextPage(1)) {
      read += 1;
      last = page[0][0];
    }
  } catch {
    // the fault met again: `last` is the network before it
  } finally {
    cursor.close();
  }
  return { last, read };
}

function verify(args, out) {
  const { values } = parse('verify', args, { db: { type: 'string' } });
  if (values.help) return out.write(HELP.verify);
  const file = values.db ?? SAMPLE_DATABASE;
  const reader = openDatabase(file);
  const meta = reader.metadata();
  const bar = process.stderr.isTTY ? progressBar(reader, true) : null;
  let count = 0;
  try {
    // Each page decodes the records of its networks; reading the entries is all it takes.
    for (const entry of ipdex.networks(reader)) {
      if (++count % 512 === 0 && bar !== null) bar.update(count);
    }
  } catch (error) {
    if (bar !== null) bar.finish(count);
    const { last, read } = lastGoodNetwork(reader, count);
    const where = last === null ? 'in the first network' : `in network ${read + 1}, the one after ${last}`;
    throw new Failure(`${file}: fault ${where}: ${error.message}`);
  }
  if (bar !== null) bar.finish(count);
  const built = new Date(meta.buildEpoch * 1000).toISOString();
  out.write(
    `ok: ${file}: ${meta.databaseType}, IPv${meta.ipVersion}, built ${built}: ${count} networks, every record decoded\n`,
  );
}

const COMMANDS = { lookup, metadata, export: exportNetworks, verify };

async function main(argv, out = process.stdout) {
  const [command, ...args] = argv;
  if (command === undefined) {
    process.stderr.write(HELP.main);
    return 2;
  }
  if (command === '--help' || command === '-h' || command === 'help') {
    const topic = args[0];
    if (topic !== undefined && !Object.hasOwn(HELP, topic)) throw new UsageError(`unknown command '${topic}'`);
    out.write(HELP[topic ?? 'main']);
    return 0;
  }
  if (command === '--version' || command === '-v') {
    out.write(`${version}\n`);
    return 0;
  }
  if (!Object.hasOwn(COMMANDS, command)) {
    throw new UsageError(`unknown command '${command}' (see ipdex --help)`);
  }
  try {
    await COMMANDS[command](args, out);
  } catch (error) {
    const classified = classify(error);
    classified.command = command;
    throw classified;
  }
  return 0;
}

if (require.main === module) {
  // A reader of our output that goes away (ipdex export | head) is not an error.
  process.stdout.on('error', (error) => {
    if (error.code === 'EPIPE') process.exit(0);
    throw error;
  });
  main(process.argv.slice(2)).then(
    (code) => {
      process.exitCode = code;
    },
    (error) => {
      const classified = classify(error);
      const who = error.command === undefined ? 'ipdex' : `ipdex ${error.command}`;
      process.stderr.write(`${who}: ${classified.message}\n`);
      process.exitCode = classified instanceof UsageError ? 2 : 1;
    },
  );
}
