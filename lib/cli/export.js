'use strict';

const { once } = require('node:events');

const ipdex = require('../../index.js');
const { UsageError, Failure, classify, parse, openDatabase, parsePath, toJson, csvField, progressBar } = require('./common.js');

const HELP = `Usage: ipdex export [--db FILE] [CIDR] [--format jsonl|csv] [--path PATH]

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
`;

async function exportNetworks(args, out) {
  const { values, positionals } = parse(
    'export',
    args,
    { db: { type: 'string' }, format: { type: 'string', default: 'jsonl' }, path: { type: 'string' } },
    { positionals: true },
  );
  if (values.help) return out.write(HELP);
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

module.exports = { run: exportNetworks, help: HELP };
