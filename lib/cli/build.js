'use strict';

const fs = require('node:fs');
const readline = require('node:readline');

const { createWriter } = require('../writer/index.js');
const { INSERT_AGAIN, INSERT_EMPTY, TEXT_RECORDS } = require('../writer/encode.js');
const { TypedValue } = require('../writer/typed-values.js');
const { UsageError, Failure, parse } = require('./common.js');
const { InputError, parseJson, isTypedHeader, jsonlEntry, csvFields, csvReader } = require('./records-input.js');
const { docsLine } = require('./docs-page.js');

const HELP = `Usage: ipdex build --in FILE|- --out FILE [options]

Builds a database from networks and their records. The output is written whole to a temporary
file beside FILE and renamed, so it never exists half-written; a bad input line fails with its
line number and leaves no output.

Input formats:
  jsonl   one {"network": "...", "record": {...}} object a line, as \`ipdex export\` writes it.
          Numbers written with a fraction or an exponent (13.0, 1e3) become doubles, integers
          the smallest of uint16 and uint32 that holds them (int32 when negative, a double
          past it), integers past 2^53 are read exactly (as BigInts: uint64, uint128).
          The output of \`ipdex export --typed\` is read with every value's type and the
          database's metadata from its first line; the options below override what it says.
          Its networks with "record": null hold no record and keep their prefix lengths.
  csv     a header, then one line a network: either "network,record" with the record as JSON
          (a field that cannot start JSON text is a string), or "network" and columns whose
          dotted names nest (location.latitude); empty fields are left out, fields that read
          as JSON numbers become numbers, true and false booleans, everything else text (a
          column whose key --types names as utf8_string stays text)

Options:
  --in FILE               input file, or - for standard input (required)
  --out FILE              database to write (required)
  --format jsonl|csv      input format (default: from the file name, else jsonl)
  --ip-version 4|6        (default 6)
  --record-size 24|28|32|auto   (default auto: the smallest that fits)
  --database-type NAME    the database_type metadata field (required but for typed input)
  --merge replace|top-level|deep   what a network does to records it overlaps (default replace)
  --types FILE.json       types by key name or key path, e.g. {"latitude": "double",
                          "subdivisions[].geoname_id": "uint32"}, or what \`ipdex inspect\`
                          prints (each path whose values have one type gets that type)
  --language L            a language of the records' names (repeatable)
  --description L=TEXT    a description in language L (repeatable)
  --no-ipv4-aliases       do not map ::ffff:0:0/96 and 2002::/16 to the IPv4 networks
  --join-networks         join neighbouring networks with the same record into wider ones
                          (a smaller tree; the input's networks are no longer kept as given)
  -h, --help              show this help

The build epoch is the typed input's, else SOURCE_DATE_EPOCH when set, else now; the same
input and epoch give the same bytes.

${docsLine('cli.md#ipdex-build')}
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

// An input that cannot be read, whether missing, a directory or refused, exits as a database
// that cannot be opened does.
function cannotRead(file, error) {
  return new Failure(`cannot read ${file}: ${String(error.message).replace(/^\w+: /, '').replace(/, \w+ '[^']*'$/, '')}`);
}

function checkReadable(file) {
  let stats;
  try {
    stats = fs.statSync(file);
  } catch (error) {
    throw cannotRead(file, error);
  }
  if (stats.isDirectory()) throw new Failure(`cannot read ${file}: it is a directory`);
}

function readTypes(file) {
  if (file === undefined) return undefined;
  checkReadable(file);
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch (error) {
    throw cannotRead(file, error);
  }
  try {
    return JSON.parse(text);
  } catch (error) {
    throw new UsageError(`--types ${file} is not JSON: ${error.message}`);
  }
}

// The options the command line sets; those it leaves out come from a typed input's first line
// or the defaults.
function flagOptions(values) {
  if (values.in === undefined) throw new UsageError('--in FILE (or - for standard input) is required');
  if (values.out === undefined) throw new UsageError('--out FILE is required');
  const options = {
    merge: choice('merge', values.merge, ['replace', 'top-level', 'deep'], 'replace'),
    joinNetworks: values['join-networks'] === true,
  };
  if (values['ip-version'] !== undefined) options.ipVersion = Number(choice('ip-version', values['ip-version'], ['4', '6']));
  const recordSize = choice('record-size', values['record-size'], ['24', '28', '32', 'auto']);
  if (recordSize !== undefined) options.recordSize = recordSize === 'auto' ? 'auto' : Number(recordSize);
  if (values['database-type'] !== undefined) options.databaseType = values['database-type'];
  if (values.language !== undefined) options.languages = values.language;
  if (values.description !== undefined) {
    options.description = {};
    for (const item of values.description) {
      const equals = item.indexOf('=');
      if (equals <= 0) throw new UsageError(`--description takes LANGUAGE=TEXT, not ${item}`);
      options.description[item.slice(0, equals)] = item.slice(equals + 1);
    }
  }
  if (values['no-ipv4-aliases']) options.ipv4Aliases = false;
  return options;
}

function makeWriter(options) {
  try {
    return createWriter({ ...options, [TEXT_RECORDS]: true });
  } catch (error) {
    throw new UsageError(error.message);
  }
}

// A whole number of the metadata line, as a Number.
function metadataNumber(metadata, key) {
  // 1e3 is read as the double it is written as; a whole one is a whole number all the same.
  const value = metadata[key] instanceof TypedValue ? metadata[key].value : metadata[key];
  if (typeof value === 'bigint' && value <= BigInt(Number.MAX_SAFE_INTEGER)) return Number(value);
  if (!Number.isSafeInteger(value) || value < 0) throw new InputError(`metadata.${key} must be a whole number, not ${JSON.stringify(String(value))}`);
  return value;
}

// The writer options a typed export's first line stands for (see typedHeader in export.js).
function typedOptions(header) {
  if (header.typedExport !== 1) throw new InputError(`typed export version ${JSON.stringify(header.typedExport)} is not known (1 is)`);
  const metadata = header.metadata;
  if (metadata === null || typeof metadata !== 'object') throw new InputError('the first line has no "metadata" object');
  if (metadataNumber(metadata, 'binary_format_major_version') !== 2) {
    throw new InputError(`binary format ${metadata.binary_format_major_version} is not 2`);
  }
  return {
    ipVersion: metadataNumber(metadata, 'ip_version'),
    recordSize: metadataNumber(metadata, 'record_size'),
    databaseType: metadata.database_type,
    languages: metadata.languages,
    description: metadata.description,
    buildEpoch: metadataNumber(metadata, 'build_epoch'),
    binaryFormatMinorVersion: metadataNumber(metadata, 'binary_format_minor_version'),
    ipv4Aliases: header.ipv4Aliases ?? true,
    wrappers: true,
  };
}

// What neither the command line nor a typed input's first line sets.
const DEFAULTS = { ipVersion: 6, recordSize: 'auto', languages: [], description: {} };

// The writer for the input, made once its first line says whether it is a typed export.
function writerFor(flags, types, header) {
  const options = { ...DEFAULTS, types };
  if (header !== null) {
    let typed;
    try {
      typed = typedOptions(header);
      createWriter({ ...typed, types });
    } catch (error) {
      throw new InputError(`the typed export's first line: ${error.message}`);
    }
    Object.assign(options, typed);
  }
  Object.assign(options, flags);
  if (options.databaseType === undefined) {
    throw new UsageError('--database-type NAME is required (or the first line of a typed export)');
  }
  return makeWriter(options);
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
  const flags = flagOptions(values);
  const types = readTypes(values.types);
  const file = values.in;
  const format = choice('format', values.format, ['jsonl', 'csv'], /\.csv$/i.test(file) ? 'csv' : 'jsonl');
  makeWriter(writerOptionsCheck(flags, types));
  const textKeys = textColumns(types);
  let stream;
  if (file === '-') {
    stream = process.stdin;
  } else {
    checkReadable(file);
    try {
      stream = fs.createReadStream(file);
      await new Promise((resolve, reject) => stream.once('open', resolve).once('error', reject));
    } catch (error) {
      throw cannotRead(file, error);
    }
  }
  const progress = inputProgress(file);
  const lines = readline.createInterface({ input: stream, crlfDelay: Infinity });
  const name = file === '-' ? 'standard input' : file;
  let writer = null;
  // A typed export lists the networks without a record too ("record": null): they keep their
  // prefix lengths. Older typed exports have none.
  let typedInput = false;
  let previousText = null;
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
          // Neighbouring networks often share a record: its text is then read only once.
          const recordText = writer === null ? null : recordTextOf(line);
          if (recordText !== null && recordText === previousText && writer[INSERT_AGAIN](exported.network)) {
            networks++;
            continue;
          }
          previousText = recordText;
          const parsed = parseJson(line);
          if (writer === null) {
            const header = isTypedHeader(parsed) ? parsed : null;
            writer = writerFor(flags, types, header);
            typedInput = header !== null;
            if (typedInput) continue;
          }
          entry = jsonlEntry(parsed);
          if (entry[1] === null && typedInput) {
            writer[INSERT_EMPTY](entry[0]);
            continue;
          }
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
          writer ??= writerFor(flags, types, null);
        }
        writer.insert(entry[0], entry[1]);
        networks++;
      } catch (error) {
        if (error instanceof UsageError) throw error;
        const at = format === 'csv' ? pendingStart : number;
        throw new Failure(`${name}:${at}: ${error.message}`);
      }
    }
    if (pending !== '') throw new Failure(`${name}:${pendingStart}: a quoted field is not closed`);
    if (progress !== null) progress.finish(number);
  } catch (error) {
    // Line faults are already Failures; what is left is the input failing to read.
    throw error instanceof Failure || error instanceof UsageError ? error : cannotRead(file, error);
  } finally {
    if (progress !== null) progress.stop();
  }
  writer ??= writerFor(flags, types, null);
  try {
    await writer.writeFile(values.out);
  } catch (error) {
    throw new Failure(`cannot write ${values.out}: ${error.message}`);
  }
  process.stderr.write(`ipdex build: ${networks} network${networks === 1 ? '' : 's'} written to ${values.out}\n`);
}

// The network and the record's text of a line as `ipdex export` writes it,
// {"network":"...","record":...}; null for a line of any other form.
const exported = { network: '' };
function recordTextOf(line) {
  if (!line.startsWith('{"network":"') || line.charCodeAt(line.length - 1) !== 0x7d) return null;
  const end = line.indexOf('"', 12);
  if (end < 0 || !line.startsWith('","record":', end)) return null;
  const network = line.slice(12, end);
  if (network.includes('\\')) return null;
  exported.network = network;
  return line.slice(end + 11, -1);
}

// The options of the command line alone, to refuse bad ones before any input is read.
function writerOptionsCheck(flags, types) {
  return { ...DEFAULTS, types, databaseType: 'check', ...flags };
}

// The key names and key paths whose CSV columns stay text (the types were checked).
function textColumns(types) {
  const columns = { names: new Set(), paths: new Set() };
  if (types === undefined) return columns;
  const schema = Object.hasOwn(types, 'schema') && typeof types.schema === 'object' ? types.schema : null;
  for (const [key, type] of Object.entries(schema ?? types)) {
    const only = schema === null ? type : type.types.length === 1 ? type.types[0] : null;
    if (only !== 'utf8_string') continue;
    if (schema !== null || key.includes('.')) columns.paths.add(key);
    else columns.names.add(key);
  }
  return columns;
}

module.exports = { run: build, help: HELP };
