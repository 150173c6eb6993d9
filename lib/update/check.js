'use strict';

// Whether a file is a database ipdex can serve, and whether it may replace the current one.
// The walk is the one of `ipdex verify`: every network, every record decoded, bounded by what a
// tree of its nodes can hold (a tree whose nodes are shared would walk for ever).

const crypto = require('node:crypto');
const fs = require('node:fs');

const ipdex = require('../reader/index.js');
const { UpdateError, abortError, reasonOf } = require('./errors.js');
const { looksLike } = require('./unpack.js');

const PAGE = 4096;
const turn = () => new Promise((resolve) => setImmediate(resolve));

function sha256Of(file) {
  return new Promise((resolve, reject) => {
    const hash = crypto.createHash('sha256');
    fs.createReadStream(file)
      .on('data', (chunk) => hash.update(chunk))
      .on('error', reject)
      .on('end', () => resolve(hash.digest('hex')));
  });
}

// The last network before the bad record: a failed page is lost whole, so a fresh cursor
// passes the `good` networks in pages and goes on one at a time.
function lastGood(reader, good) {
  const cursor = reader.networkCursor();
  let last = null;
  try {
    for (let read = 0, page; read < good && (page = cursor.nextPage(Math.min(PAGE, good - read))).length > 0; read += page.length) {
      last = page[page.length - 1][0];
    }
    for (let page = cursor.nextPage(1); page.length > 0; page = cursor.nextPage(1)) last = page[0][0];
  } catch {
    // the bad record again: `last` is the network before it
  } finally {
    cursor.close();
  }
  return last;
}

// Opens `file` and walks it, giving the event loop a turn between pages so that a service
// running the update goes on answering. Resolves with { databaseType, buildEpoch, ipVersion,
// networks }. `what` names the file in messages ("the download").
async function examine(file, what, signal) {
  let reader;
  try {
    reader = ipdex.openReader(file);
  } catch (error) {
    const hint = looksLike(file);
    // What the bytes look like says more than the reader's reason for an error page.
    throw new UpdateError('NotADatabase', `${what} is not a database: ${hint ?? reasonOf(error)}`);
  }
  const cursor = reader.networkCursor();
  try {
    const meta = reader.metadata();
    const most = 2 * meta.nodeCount + 256;
    let networks = 0;
    for (;;) {
      let page;
      try {
        page = cursor.nextPage(PAGE);
      } catch (error) {
        const where = lastGood(reader, networks);
        throw new UpdateError('NotADatabase', `${what} has a bad record ${where === null ? 'in its first network' : `after ${where}`}: ${reasonOf(error)}`);
      }
      if (page.length === 0) break;
      networks += page.length;
      if (networks > most) throw new UpdateError('NotADatabase', `${what}'s search tree reaches some of its nodes more than once`);
      await turn();
      if (signal?.aborted) throw abortError();
    }
    return { databaseType: meta.databaseType, buildEpoch: meta.buildEpoch, ipVersion: meta.ipVersion, networks };
  } finally {
    cursor.close();
    reader.close();
  }
}

const day = (epoch) => new Date(epoch * 1000).toISOString().replace('.000Z', 'Z');

// Refuses a new database that differs from the current one in what a flag must allow.
function compare(current, next, allow) {
  if (current === null) return;
  if (next.databaseType !== current.databaseType && !allow.typeChange) {
    throw new UpdateError(
      'TypeChanged',
      `the new database is of type ${next.databaseType}, the current one of type ${current.databaseType} (allow it with --allow-type-change)`,
    );
  }
  if (next.buildEpoch < current.buildEpoch && !allow.older) {
    throw new UpdateError(
      'Older',
      `the new database was built ${day(next.buildEpoch)}, before the current one (${day(current.buildEpoch)}) (allow it with --allow-older)`,
    );
  }
  if (next.networks * 2 < current.networks && !allow.shrink) {
    throw new UpdateError(
      'Shrunk',
      `the new database has ${next.networks} networks, fewer than half the current one's ${current.networks} (allow it with --allow-shrink)`,
    );
  }
}

module.exports = { sha256Of, examine, compare, day };
