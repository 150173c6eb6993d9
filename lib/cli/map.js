'use strict';

const { UsageError, Failure, classify, parse, openDatabase, parsePath } = require('./common.js');
const { writeFileAtomically } = require('./output.js');
const { pagesOf } = require('./diff.js');
const { diffChanges, mergeHalves, beyondIpv4 } = require('./diff-walk.js');
const { map } = require('../map/index.js');
const { pngOf, CHANGES, hex, BACKGROUND, SHALLOW } = require('../map/render.js');
const { diffPixels } = require('../map/diff.js');
const { parseCidr, addressText } = require('../map/cidr.js');
const { docsLine } = require('./docs-page.js');
const { findMisfit } = require('../path-misfit.js');

const TOP = 12;

const HELP = `Usage: ipdex map [--db FILE] --out FILE.png [--block CIDR] [--size N] [--path PATH] [--diff OLD]

Draws the address space of a database as a PNG: the addresses of a block run along a Hilbert
curve through a square of pixels, each pixel holding the same number of consecutive addresses,
so that neighbouring addresses stay neighbours and every CIDR block is a square or a rectangle
of two. Prints the legend on standard output.

With --path, each pixel has the colour of the value holding most of its addresses (a colour
from the value's JSON text, the same on every run and in every database), and the legend lists
the values with the largest shares of the block. Without it, pixels with records are shaded by
the prefix length of their largest network, from blue (large networks) to yellow (single
addresses), dimmer where only part of the pixel has records. Space without a record is dark,
reserved blocks (private, documentation, multicast, future use) dark and hatched.

With --diff OLD, the pixels where OLD and the database differ (in the record, or the value at
--path) are drawn over the faded map: added green, removed red, changed orange; the legend
counts the networks and addresses of each change, as ipdex diff reports them.

Options:
  --db FILE       database file (default: the sample database)
  --out FILE      the PNG to write (whole or not at all)
  --block CIDR    the block to draw (default 0.0.0.0/0; IPv6 blocks of IPv6 databases)
  --size N        pixels a side, a power of two up to 4096 (default 1024: a /20 a pixel for
                  the IPv4 space), with at least one address a pixel
  --path PATH     colour by the value at PATH (see ipdex lookup --help)
  --diff OLD      draw what changed from database OLD
  -h, --help      show this help

${docsLine('map.md#the-command-ipdex-map')}
`;

// Two decimals; a share too small or too near the whole to show so says which side it is on.
function percent(share) {
  let text = (100 * share).toFixed(2);
  if (share > 0 && text === '0.00') text = '<0.01';
  else if (share < 1 && text === '100.00') text = '>99.99';
  return `${text.padStart(6)}%`;
}

function legendLines(result) {
  const lines = [];
  if (result.path === null) {
    lines.push(`${percent(result.assigned.share)}  ${hex(SHALLOW)}  with a record (blue: large networks, yellow: small ones)`);
  } else {
    const shown = result.values.slice(0, TOP);
    for (const entry of shown) lines.push(`${percent(entry.share)}  ${entry.colour}  ${entry.json}`);
    const rest = result.values.slice(TOP);
    if (rest.length > 0) {
      const share = rest.reduce((sum, entry) => sum + entry.share, 0);
      lines.push(`${percent(share)}           ${rest.length} other value${rest.length === 1 ? '' : 's'}`);
    }
  }
  lines.push(`${percent(1 - result.assigned.share)}  ${hex(BACKGROUND)}  no record (reserved blocks hatched)`);
  return lines;
}

function diffLines(counts) {
  return ['changed', 'added', 'removed'].map((kind) => {
    const { networks, addresses } = counts[kind];
    return `${kind.padEnd(8)} ${hex(CHANGES[kind])}  ${networks} network${networks === 1 ? '' : 's'}, ${addresses} addresses`;
  });
}

// A --path that does not fit a record fails the pixel walk with the database's message: the
// first network it does not fit is found and named, as export and lookup name it.
function mapOf(reader, file, options, pathText) {
  try {
    return map(reader, options);
  } catch (error) {
    const classified = classify(error);
    if (classified instanceof UsageError) throw classified;
    if (options.path !== null && options.path.length > 0) {
      const walk = { network: options.block, reportAliases: false, reportUnassigned: false, skipEmptyRecords: false };
      const found = findMisfit(reader, walk, options.path, pathText, 0, Infinity);
      if (found !== undefined) throw new UsageError(`--path ${pathText} does not fit the record of ${found.network}: ${found.reason}`);
    }
    throw new Failure(`${file}: ${classified.message}`);
  }
}

// The pages of an IPv4 database OLD over an IPv6 block of NEW: its addresses are those of ::/96,
// and beyond them it holds nothing, as ipdex diff compares the two.
function* ipv4InIpv6(older, name, block, walk) {
  const { start, prefix } = parseCidr(block);
  if (start === 0n && prefix <= 96) {
    yield* walk(older, name, null);
    yield beyondIpv4().filter(([network]) => Number(network.slice(network.indexOf('/') + 1)) > prefix);
  } else if (start < 2n ** 32n) {
    yield* walk(older, name, `${addressText(false, start)}/${prefix - 96}`);
  } else {
    yield [[block, null]];
  }
}

async function run(args, out) {
  const { values } = parse('map', args, {
    db: { type: 'string' },
    out: { type: 'string' },
    block: { type: 'string' },
    size: { type: 'string' },
    path: { type: 'string' },
    diff: { type: 'string' },
  });
  if (values.help) return out.write(HELP);
  if (values.out === undefined) throw new UsageError('--out FILE is required (see ipdex map --help)');
  let size;
  if (values.size !== undefined) {
    if (!/^\d+$/.test(values.size)) throw new UsageError(`--size must be a power of two, not ${values.size}`);
    size = Number(values.size);
  }
  const path = values.path === undefined ? null : parsePath(values.path);
  const file = values.db;
  const reader = openDatabase(file);
  const result = mapOf(reader, file ?? 'the sample database', { block: values.block, size, path }, values.path);

  let diff = null;
  if (values.diff !== undefined) {
    const older = openDatabase(values.diff);
    const network = result.block;
    const walk = (r, name, block = network) => pagesOf(r, name, path, values.path, false, [], block);
    const olderPages = older.metadata().ipVersion === 4 && network.includes(':') ? ipv4InIpv6(older, values.diff, network, walk) : walk(older, values.diff);
    diff = diffPixels(result, mergeHalves(diffChanges(olderPages, walk(reader, file))));
  }
  const png = pngOf(result, diff);
  await writeFileAtomically(values.out, (sink) => sink.write(png));

  const pixel = result.pixelBits === 0 ? 'one address' : `a /${(result.block.includes(':') ? 128 : 32) - result.pixelBits}`;
  const lines = [`${result.block} at ${result.side} x ${result.side}, ${pixel} a pixel, in ${values.out}`];
  lines.push(...(diff === null ? legendLines(result) : diffLines(diff.counts)));
  out.write(`${lines.join('\n')}\n`);
}

module.exports = { run, help: HELP };
