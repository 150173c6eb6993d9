'use strict';

// What every command shares: argument parsing, opening the database, CSV fields and the progress
// bar of long walks, with what the service shares too (lib/answers/common.js: the errors, paths,
// lossless JSON), under the same names.

const fs = require('node:fs');
const path = require('node:path');
const { parseArgs } = require('node:util');

const ipdex = require('../reader/index.js');
const { UsageError, Failure, classify, parsePath, toJson } = require('../answers/common.js');

const SAMPLE_DATABASE = path.join(__dirname, '..', '..', 'sample', 'sample.mmdb');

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
