'use strict';

const { once } = require('node:events');

const { SAMPLE_DATABASE, UsageError, Failure, classify, parse, openDatabase, parsePath, csvField, progressBar } = require('./common.js');
const { mostNetworks, sharedNodesFailure } = require('./walk-bound.js');
const { writeFileAtomically } = require('./output.js');
const { aliasBlocks } = require('./alias-blocks.js');
const { DEFAULT_PAGE_SIZE } = require('../networks.js');
const { findMisfit } = require('../path-misfit.js');
const { docsLine } = require('./docs-page.js');

const HELP = `Usage: ipdex export [--db FILE] [CIDR] [--format jsonl|csv] [--typed] [--path PATH] [--out FILE]

Writes every network of the database, or of the CIDR block given, in ascending order, with
its record (or the value at PATH). jsonl: one {"network", "record"} object a line ("value"
with --path). csv: a header, then network and value; maps and arrays as compact JSON, bytes
as base64. With --out, the output goes to FILE, which appears only once it is complete: a
failed export leaves no file behind (and an existing FILE as it was). A progress bar is shown
on standard error when it is a terminal and the output is not.

--typed writes JSON Lines that keep every value's type: a first line with the database's
metadata, {"typedExport":1,"metadata":{...},"ipv4Aliases":[...]}, then the networks, with
each value JSON cannot type as a one-member object: {"$uint32":5}, {"$int32":7},
{"$uint64":"18446744073709551615"}, {"$uint128":"..."}, {"$double":13}, {"$float":1.1},
{"$bytes":"AAH/"}, and {"$map":[["key",value],...]} for maps whose keys JSON objects would
change. Networks without a record are listed too, as {"network", "record": null}, so that
"ipdex build --in -" reads it back into the same database: the same answers, prefix lengths
included, for every address.

Options:
  --db FILE         database file (default: the sample database)
  --format FORMAT   jsonl (default) or csv
  --typed           JSON Lines with every value's type and the metadata (see above)
  --path PATH       export only the value at PATH (see "ipdex lookup --help")
  --out FILE        write to FILE instead of standard output
  -h, --help        show this help

${docsLine('cli.md#ipdex-export')}
`;

// The first line of a typed export: the metadata as the file holds it, and the alias blocks.
function typedHeader(reader) {
  const m = reader.metadata();
  const metadata = {
    binary_format_major_version: m.binaryFormatMajorVersion,
    binary_format_minor_version: m.binaryFormatMinorVersion,
    build_epoch: m.buildEpoch,
    database_type: m.databaseType,
    description: m.description,
    ip_version: m.ipVersion,
    languages: m.languages,
    node_count: m.nodeCount,
    record_size: m.recordSize,
  };
  const ipv4Aliases = aliasBlocks(reader).map(({ block }) => block);
  return `${JSON.stringify({ typedExport: 1, metadata, ipv4Aliases })}\n`;
}

// Networks a chunk of output holds: as many as a page of networks() (whose failures are those of
// a whole page), which makes writes of hundreds of kilobytes.
const CHUNK_NETWORKS = DEFAULT_PAGE_SIZE;
// How often a walk into a file lets the event loop run (signals, the progress bar's timers).
const YIELD_CHUNKS = 64;

async function exportNetworks(args, out) {
  const { values, positionals } = parse(
    'export',
    args,
    {
      db: { type: 'string' },
      format: { type: 'string', default: 'jsonl' },
      typed: { type: 'boolean' },
      path: { type: 'string' },
      out: { type: 'string' },
    },
    { positionals: true },
  );
  if (values.help) return out.write(HELP);
  if (positionals.length > 1) throw new UsageError('give at most one CIDR block (see ipdex export --help)');
  if (values.format !== 'jsonl' && values.format !== 'csv') {
    throw new UsageError(`unknown --format ${values.format}: use jsonl or csv`);
  }
  if (values.out === '') throw new UsageError('--out needs a file name');
  const typed = values.typed === true;
  if (typed && values.format === 'csv') throw new UsageError('--typed writes JSON Lines, not csv');
  const selection = values.path === undefined ? undefined : parsePath(values.path);
  const reader = openDatabase(values.db);
  // A typed export of whole records lists the networks without one as well ("record": null), so
  // that a database built from it keeps their prefix lengths.
  const reportUnassigned = typed && selection === undefined;
  const walk = { network: positionals[0], reportAliases: false, reportUnassigned, skipEmptyRecords: false };
  let cursor;
  try {
    cursor = reader.networkCursor(walk.network, walk.reportAliases, walk.reportUnassigned, walk.skipEmptyRecords, selection);
  } catch (error) {
    throw classify(error);
  }
  const csv = values.format === 'csv';
  const field = selection === undefined ? 'record' : 'value';
  let header = csv ? `network,${csvField(selection === undefined ? 'record' : values.path)}\n` : '';
  if (typed) header = typedHeader(reader);
  const file = values.db ?? SAMPLE_DATABASE;
  const chunk = typed
    ? (count) => cursor.nextTypedExportChunk(count, field)
    : (count) => cursor.nextExportChunk(count, csv, field);
  const job = { reader, file, chunk, header, wholeTree: positionals.length === 0, walk, selection, pathText: values.path };
  try {
    if (values.out === undefined) await writeNetworks(job, out);
    else await writeFileAtomically(values.out, (sink) => writeNetworks(job, sink));
  } finally {
    cursor.close();
  }
}

// The lines come from the cursor as bytes, a chunk at a time, and go out as they are. A chunk
// fails whole, as a page of networks() does, so the count is of the chunks written before.
async function writeNetworks(job, out) {
  const { reader, file, chunk, header, wholeTree } = job;
  const most = mostNetworks(reader);
  const bar = process.stderr.isTTY && !out.isTTY ? progressBar(reader, wholeTree) : null;
  if (header !== '') out.write(header);
  let count = 0;
  for (let chunks = 1; ; chunks++) {
    let added;
    let bytes;
    try {
      [added, bytes] = chunk(CHUNK_NETWORKS);
    } catch (error) {
      if (bar !== null) bar.finish(count);
      throw chunkFailure(error, job, count);
    }
    if (added === 0) break;
    count += added;
    if (count > most) {
      if (bar !== null) bar.finish(count);
      throw sharedNodesFailure(file);
    }
    if (bar !== null) bar.update(count);
    if (!out.write(bytes)) await once(out, 'drain');
    if (chunks % YIELD_CHUNKS === 0) await new Promise(setImmediate);
  }
  if (bar !== null) bar.finish(count);
}

// A chunk failed after `count` networks were written: a record the path does not fit is the
// argument's fault, named with its network and step as lookup --path names it.
function chunkFailure(error, { reader, walk, selection, pathText }, count) {
  if (selection !== undefined && selection.length > 0) {
    const found = findMisfit(reader, walk, selection, pathText, count, CHUNK_NETWORKS);
    if (found !== undefined) {
      return new UsageError(`--path ${pathText} does not fit the record of ${found.network}: ${found.reason} (after ${count} networks)`);
    }
  }
  return new Failure(`after ${count} networks: ${error.message}`);
}

module.exports = { run: exportNetworks, help: HELP };
