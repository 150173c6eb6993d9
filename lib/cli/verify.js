'use strict';

const ipdex = require('../reader/index.js');
const { SAMPLE_DATABASE, Failure, parse, openDatabase, progressBar } = require('./common.js');
const { mostNetworks, sharedNodesFailure } = require('./walk-bound.js');
const { docsLine } = require('./docs-page.js');

const HELP = `Usage: ipdex verify [--db FILE]

Opens the database, walks every network and decodes every record. Prints a summary and
exits 0 when all is well; reports the first fault on standard error and exits 1 otherwise.

Options:
  --db FILE      database file (default: the sample database)
  -h, --help     show this help

${docsLine('cli.md#ipdex-verify')}
`;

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
  if (values.help) return out.write(HELP);
  const file = values.db ?? SAMPLE_DATABASE;
  const reader = openDatabase(file);
  const meta = reader.metadata();
  const bar = process.stderr.isTTY ? progressBar(reader, true) : null;
  const most = mostNetworks(reader);
  let count = 0;
  try {
    // Each page decodes the records of its networks; reading the entries is all it takes.
    for (const entry of ipdex.networks(reader)) {
      if (++count % 512 === 0 && bar !== null) bar.update(count);
      if (count > most) break;
    }
  } catch (error) {
    if (bar !== null) bar.finish(count);
    const { last, read } = lastGoodNetwork(reader, count);
    const where = last === null ? 'in the first network' : `in network ${read + 1}, the one after ${last}`;
    throw new Failure(`${file}: fault ${where}: ${error.message}`);
  }
  if (bar !== null) bar.finish(count);
  if (count > most) throw sharedNodesFailure(file);
  const built = new Date(meta.buildEpoch * 1000).toISOString();
  out.write(
    `ok: ${file}: ${meta.databaseType}, IPv${meta.ipVersion}, built ${built}: ${count} network${count === 1 ? '' : 's'}, every record decoded\n`,
  );
}

module.exports = { run: verify, help: HELP };
