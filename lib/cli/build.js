'use strict';

const fs = require('node:fs');
const readline = require('node:readline');

const { createWriter } = require('../../writer.js');
const { UsageError, Failure, parse } = require('./common.js');
const { InputError, jsonlEntry, csvFields, csvReader } = require('./records-input.js');

const HELP = `Usage: ipdex build --in FILE|- --out FILE [options]

Builds a database from networks and their records. The output is written whole to a temporary
file beside FILE and renamed, so it never exists half-written; a bad input line fails with its
line number and leaves no output.

Input formats:
  jsonl   one {"network": "...", "record": {...}} object a line, as \`ipdex export\` writes it;
          integers beyond 2^53 are read exactly (as BigInts)
  csv     a header, then one line a network: either "network,record" with the record as JSON,
          or "network" and columns whose dotted names nest (location.latitude); empty fields
          are left out, fields that read as JSON numbers become numbers, true and false
          booleans, everything else text (a column whose key --types names as utf8_string
          stays text)

Options:
  --in FILE               input file, or - for standard input (required)
  --out FILE              database to write (required)
  --format jsonl|csv      input format (default: from the file name, else jsonl)
  --ip-version 4|6        (default 6)
  --record-size 24|28|32|auto   (default auto: the smallest that fits)
  --database-type NAME    the database_type metadata field (required)
  --merge replace|top-level|deep   what a network does to records it overlaps (default replace)
  --types FILE.json       types by key name, e.g. {"latitude": "double", "score": "float"}
  --language L            a language of the records' names (repeatable)
  --description L=TEXT    a description in language L (repeatable)
  --no-ipv4-aliases       do not map ::ffff:0:0/96 and 2002::/16 to the IPv4 networks
  --join-networks         join neighbouring networks with the same record into wider ones
                          (a smaller tree; the input's networks are no longer kept as given)
  -h, --help              show this help

The build epoch is SOURCE_DATE_EPOCH when set, else now; the same input and epoch give the same
bytes.
`;

const OPTIONS = {
  in: { type: 'string' },
  out: { type: 'string' },
  format: { type: 'string' },
  'ip-version': { type: 'string' },
  'record-size': { type: 'string' },
  'database-type': { type: 'string' },
  merge: { type: 'string' },
  types: { type: 'string' },
  language: { type: 'string', multiple: true },
  description: { type: 'string', multiple: true },
  'no-ipv4-aliases': { type: 'boolean' },
  'join-networks': { type: 'boolean' },
};

function choice(name, value, allowed, fallback) {
  if (value === undefined) return fallback;
  if (!allowed.includes(value)) throw new UsageError(`--${name} must be one of ${allowed.join(', ')}, not ${value}`);
  return value;
}

function readTypes(file) {
  if (file === undefined) return undefined;
  let types;
  try {
    types = JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch (error) {
    throw new UsageError(`cannot read --types ${file}: ${error.message}`);
  }
  return types;
}

function writerOptions(values) {
  if (values.in === undefined) throw new UsageError('--in FILE (or - for standard input) is required');
  if (values.out === undefined) throw new UsageError('--out FILE is required');
  if (values['database-type'] === undefined) throw new UsageError('--database-type NAME is required');
  const description = {};
  for (const item of values.description ?? []) {
    const equals = item.indexOf('=');
    if (equals <= 0) throw new UsageError(`--description takes LANGUAGE=TEXT, not ${item}`);
    description[item.slice(0, equals)] = item.slice(equals + 1);
  }
  const recordSize = choice('record-size', values['record-size'], ['24', '28', '32', 'auto'], 'auto');
  const options = {
    ipVersion: Number(choice('ip-version', values['ip-version'], ['4', '6'], '6')),
    recordSize: recordSize === 'auto' ? 'auto' : Number(recordSize),
    databaseType: values['database-type'],
    languages: values.language ?? [],
    description,
    ipv4Aliases: !values['no-ipv4-aliases'],
    joinNetworks: values['join-networks'] === true,
    merge: choice('merge', values.merge, ['replace', 'top-level', 'deep'], 'replace'),
    types: readTypes(values.types),
  };
  try {
    return { options, writer: createWriter(options) };
  } catch (error) {
    throw new UsageError(error.message);
  }
}

// A bar over the input's bytes when it is a file, else a count of lines.
function inputProgress(file) {
  if (!process.stderr.isTTY) return null;
  const cliProgress = require('cli-progress');
  const size = file === '-' ? 0 : fs.statSync(file).size;
  const format = size > 0
    ? '{bar} {percentage}% | {lines} lines | {duration_formatted}'
    : '{lines} lines | {duration_formatted}';
  const bar = new cliProgress.SingleBar(
    { format, stream: process.stderr, hideCursor: true, clearOnComplete: false, etaBuffer: 50 },
    cliProgress.Presets.shades_classic,
  );
  bar.start(size, 0, { lines: 0 });
  // Lines are counted in characters, not bytes: the bar is an estimate until the end.
  return {
    update: (bytes, lines) => bar.update(Math.min(bytes, size || bytes), { lines }),
    finish: (lines) => bar.update(size, { lines }),
    stop: () => bar.stop(),
  };
}

async function build(args, out) {
  const { values } = parse('build', args, OPTIONS);
  if (values.help) return out.write(HELP);
  const { options, writer } = writerOptions(values);
  const file = values.in;
  const format = choice('format', values.format, ['jsonl', 'csv'], /\.csv$/i.test(file) ? 'csv' : 'jsonl');
  const textKeys = new Set(
    Object.entries(options.types ?? {}).filter(([, type]) => type === 'utf8_string').map(([key]) => key),
  );
  let stream;
  try {
    stream = file === '-' ? process.stdin : fs.createReadStream(file);
    if (file !== '-') await new Promise((resolve, reject) => stream.once('open', resolve).once('error', reject));
  } catch (error) {
    throw new UsageError(`cannot read ${file}: ${error.message}`);
  }
  const progress = inputProgress(file);
  const lines = readline.createInterface({ input: stream, crlfDelay: Infinity });
  let number = 0;
  let networks = 0;
  let bytes = 0;
  let csvRow = null;
  let pending = '';
  let pendingStart = 0;
  try {
    for await (const read of lines) {
      number++;
      // A byte-order mark some editors put first is no part of the data.
      const line = number === 1 && read.charCodeAt(0) === 0xfeff ? read.slice(1) : read;
      bytes += line.length + 1;
      if (progress !== null && (number & 4095) === 0) progress.update(bytes, number);
      try {
        let entry;
        if (format === 'jsonl') {
          if (line.trim() === '') continue;
          entry = jsonlEntry(line);
        } else {
          const text = pending === '' ? line : `${pending}\n${line}`;
          if (pending === '') pendingStart = number;
          const fields = csvFields(text);
          if (fields === null) {
            pending = text;
            continue;
          }
          pending = '';
          if (csvRow === null) {
            csvRow = csvReader(fields, textKeys);
            continue;
          }
          if (text === '') continue;
          entry = csvRow(fields);
        }
        writer.insert(entry[0], entry[1]);
        networks++;
      } catch (error) {
        const at = format === 'csv' ? pendingStart : number;
        throw new Failure(`${file === '-' ? 'standard input' : file}:${at}: ${error.message}`);
      }
    }
    if (pending !== '') throw new Failure(`${file}:${pendingStart}: a quoted field is not closed`);
    if (progress !== null) progress.finish(number);
  } catch (error) {
    // Line faults are already Failures; what is left is the input failing to read.
    throw error instanceof Failure ? error : new Failure(`cannot read ${file}: ${error.message}`);
  } finally {
    if (progress !== null) progress.stop();
  }
  try {
    await writer.writeFile(values.out);
  } catch (error) {
    throw new Failure(`cannot write ${values.out}: ${error.message}`);
  }
  process.stderr.write(`ipdex build: ${networks} networks written to ${values.out}\n`);
}

module.exports = { run: build, help: HELP };
