'use strict';

const { UsageError, Failure, classify, parse, openDatabase, parsePath, toJson } = require('./common.js');
const { mostNetworks, sharedNodesFailure } = require('./walk-bound.js');
const { jsonPages } = require('./json-records.js');
const { diffChanges, mergeHalves, beyondIpv4, withUnassigned } = require('./diff-walk.js');
const { aliasBlocks } = require('./alias-blocks.js');
const { findMisfit } = require('../path-misfit.js');
const { docsLine } = require('./docs-page.js');

const PAGE = 4096;
const WALK = { network: null, reportAliases: false, reportUnassigned: true, skipEmptyRecords: false };

const HELP = `Usage: ipdex diff [--path PATH] [--summary] OLD NEW

Prints what changed from database OLD to database NEW, one JSON object a line, in ascending
address order: {"network", "change", "old", "new"}, change being "added" (a record only in
NEW), "removed" (only in OLD) or "changed" (records that differ). "old" is left out of added
networks, "new" of removed ones. Each network is the largest CIDR block over which both files
are uniform; identical files print nothing.

The IPv4 part of an IPv6 database is written in IPv4 form (1.2.3.0/24 for ::1.2.3.0/120); the
networks that alias it (such as ::ffff:0:0/96) are left out, and the networks one file holds in
a block that the other aliases are compared with none. An IPv4 database compared with an IPv6
one is taken as the IPv6 database that holds its records in ::/96 and none elsewhere.

Options:
  --path PATH    compare and print only the value at PATH (see ipdex lookup --help); a record
                 without a value there counts as no record
  --summary      print instead one JSON document: per change, the number of networks and of
                 addresses
  -h, --help     show this help

${docsLine('cli.md#ipdex-diff')}
`;

const CHUNK = 1 << 16;
function drained(out) {
  return new Promise((resolve) => out.once('drain', resolve));
}

// The pages of one file's walk (under `network`, or all of it), with its faults named after its
// file; a record the path does not fit is named with its network and step, as lookup --path
// names it. `unaliased`: its alias blocks that the other file does not alias, walked as gaps.
function* pagesOf(reader, file, path, pathText, beyond, unaliased, network = null) {
  const walk = { ...WALK, network };
  const most = mostNetworks(reader);
  let count = 0;
  try {
    for (const page of withUnassigned(jsonPages(reader, { ...walk, path, pageSize: PAGE }), unaliased)) {
      count += page.length;
      if (count > most) throw sharedNodesFailure(file);
      yield page;
    }
    if (beyond) yield beyondIpv4();
  } catch (error) {
    if (error instanceof Failure) throw error;
    const classified = classify(error);
    if (classified instanceof UsageError) throw classified;
    const found = path === null || path.length === 0 ? undefined : findMisfit(reader, walk, path, pathText, count, PAGE);
    if (found !== undefined) {
      throw new UsageError(`--path ${pathText} does not fit the record of ${found.network} in ${file}: ${found.reason}`);
    }
    throw new Failure(`${file}: ${classified.message}`);
  }
}

function line(entry) {
  let text = `{"network":"${entry.network}","change":"${entry.change}"`;
  if (entry.old !== null) text += `,"old":${entry.old}`;
  if (entry.new !== null) text += `,"new":${entry.new}`;
  return `${text}}\n`;
}

function summarize(changes) {
  const summary = {};
  for (const kind of ['added', 'removed', 'changed']) summary[kind] = { networks: 0, addresses: 0n };
  for (const entry of changes) {
    const counts = summary[entry.change];
    counts.networks++;
    counts.addresses += 1n << BigInt(128 - entry.prefix);
  }
  return summary;
}

async function diff(args, out) {
  const { values, positionals } = parse(
    'diff',
    args,
    { path: { type: 'string' }, summary: { type: 'boolean' } },
    { positionals: true },
  );
  if (values.help) return out.write(HELP);
  if (positionals.length !== 2) {
    throw new UsageError(`expected two database files, OLD and NEW (see ipdex diff --help)`);
  }
  const selection = values.path === undefined ? null : parsePath(values.path);
  const [oldFile, newFile] = positionals;
  const oldReader = openDatabase(oldFile);
  const newReader = openDatabase(newFile);
  const oldV4 = oldReader.metadata().ipVersion === 4;
  const newV4 = newReader.metadata().ipVersion === 4;
  // A block both files alias is left out; one only one of them aliases is compared as that
  // file's gap with the other's networks.
  const oldAliases = aliasBlocks(oldReader);
  const newAliases = aliasBlocks(newReader);
  const onlyIn = (these, those) => these.filter((alias) => !those.includes(alias)).map(({ walked }) => walked);
  const changes = mergeHalves(
    diffChanges(
      pagesOf(oldReader, oldFile, selection, values.path, oldV4 && !newV4, onlyIn(oldAliases, newAliases)),
      pagesOf(newReader, newFile, selection, values.path, newV4 && !oldV4, onlyIn(newAliases, oldAliases)),
    ),
  );
  if (values.summary) {
    out.write(`${toJson(summarize(changes))}\n`);
    return;
  }
  let chunk = '';
  for (const entry of changes) {
    chunk += line(entry);
    if (chunk.length >= CHUNK) {
      const flowing = out.write(chunk);
      chunk = '';
      if (!flowing) await drained(out);
    }
  }
  if (chunk !== '') out.write(chunk);
}

module.exports = { run: diff, help: HELP, pagesOf };
