'use strict';

const { UsageError, Failure, classify, parse, openDatabase, parsePath, toJson } = require('./common.js');
const { batchLines, pathLookupError } = require('../answers/lookup-lines.js');
const { docsLine } = require('./docs-page.js');

const HELP = `Usage: ipdex lookup [--db FILE] [--path PATH] [--compact] [IP... | -]

Prints, for each address, a JSON object: {"ip", "prefixLength", "record"}, or with --path
{"ip", "value"}. Without a record, record (or value) is null. 64 and 128-bit integers are
printed as exact JSON integers, bytes as base64 strings, NaN and infinities as strings.

Without addresses, or with the single address -, reads addresses from standard input (not a
terminal, unless - is given), one a line (white space around them and empty lines are
ignored), and prints one compact JSON object a line in the same order. A line that cannot be
looked up prints {"ip", "error"} in its place and the rest go on; the exit code is then 1.

Options:
  --db FILE      database file (default: the sample database)
  --path PATH    print only the value at PATH: keys and indexes joined by dots
                 (country.names.en, subdivisions.0.iso_code, subdivisions.-1.names.en),
                 or a JSON array for keys with dots or digits (["names","pt-BR"])
  --compact      one line per address instead of indented JSON
  -h, --help     show this help

${docsLine('cli.md#ipdex-lookup')}
`;

// Addresses read from standard input are looked up this many at a time.
const BATCH = 4096;

function lookupArguments(reader, ips, selection, pathText, step) {
  // Every address is looked up before anything is printed, so a bad one prints nothing.
  const results = ips.map((ip) => {
    try {
      if (selection !== undefined) return { ip, value: reader.getPath(ip, selection) };
      const [record, prefixLength] = reader.getWithPrefixLength(ip);
      return { ip, prefixLength, record };
    } catch (error) {
      throw pathLookupError(error, reader, ip, selection, pathText, `the record of ${ip}`);
    }
  });
  return results.map((result) => toJson(result, '', step)).join('\n') + '\n';
}

function drained(out) {
  return new Promise((resolve) => out.once('drain', resolve));
}

// Returns the number of addresses read.
async function lookupLines(reader, selection, pathText, input, out) {
  const failures = { count: 0 };
  let lines = 0;
  let batch = [];
  let rest = '';
  const flush = async () => {
    const describe = (error, ip) => pathLookupError(error, reader, ip, selection, pathText, 'the record').message;
    const text = batchLines(reader, batch, selection, failures, describe);
    lines += batch.length;
    batch = [];
    if (!out.write(text)) await drained(out);
  };
  const take = (line) => {
    const ip = line.trim();
    if (ip !== '') batch.push(ip);
    return batch.length === BATCH;
  };
  input.setEncoding('utf8');
  for await (const chunk of input) {
    const parts = (rest + chunk).split('\n');
    rest = parts.pop();
    // Only a full batch waits (for its output to drain); the lines themselves are taken in step.
    for (const line of parts) if (take(line)) await flush();
  }
  take(rest);
  if (batch.length > 0) await flush();
  if (failures.count > 0) {
    throw new Failure(`${failures.count} of ${lines} addresses could not be looked up (see their "error")`);
  }
  return lines;
}

async function lookup(args, out, input = process.stdin) {
  const { values, positionals } = parse(
    'lookup',
    args,
    { db: { type: 'string' }, path: { type: 'string' }, compact: { type: 'boolean' } },
    { positionals: true },
  );
  if (values.help) return out.write(HELP);
  const fromInput = positionals.length === 0 || (positionals.length === 1 && positionals[0] === '-');
  if (positionals.length === 0 && input.isTTY) {
    throw new UsageError('no IP address given (see ipdex lookup --help)');
  }
  const selection = values.path === undefined ? undefined : parsePath(values.path);
  const reader = openDatabase(values.db);
  if (!fromInput) {
    return out.write(lookupArguments(reader, positionals, selection, values.path, values.compact ? '' : '  '));
  }
  if (selection !== undefined) {
    // A path the reader refuses is the command line's fault, not each address's.
    try {
      reader.releasePath(reader.compilePath(selection));
    } catch (error) {
      throw classify(error);
    }
  }
  const read = await lookupLines(reader, selection, values.path, input, out);
  // An empty input without "-" is taken for a command line that forgot its addresses.
  if (read === 0 && positionals.length === 0) throw new UsageError('no IP address given (see ipdex lookup --help)');
}

module.exports = { run: lookup, help: HELP };
