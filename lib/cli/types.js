'use strict';

const { version } = require('../../package.json');
const { recordTypes, validName, GLOBAL_TYPES } = require('../record-types.js');
const { SAMPLE_DATABASE, Failure, UsageError, parse, openDatabase } = require('./common.js');
const { writeFileAtomically } = require('./output.js');
const { docsLine } = require('./docs-page.js');

const HELP = `Usage: ipdex types [--db FILE] [--name NAME] [--out FILE] [--enum-limit N] [--key-limit N]
                   [--format ts|json-schema]

Walks the whole database once and prints the types of its records, made from the data itself:
a TypeScript declaration file (an exported interface NAME, nested interfaces for nested maps),
or a JSON Schema (draft 2020-12) of the records' JSON text. A key every map of its place holds
is required, others optional; a string place with few distinct values is the union of those
literals; maps with many keys, integer keys or the database's language codes as keys are
Record<string, T>. The same database always gives the same bytes.

Options:
  --db FILE         database file (default: the sample database)
  --name NAME       name of the record type (default: the database type in PascalCase and
                    "Record": "My-City" gives MyCityRecord)
  --out FILE        write to FILE (whole or not at all) instead of standard output
  --enum-limit N    most distinct values of a string place written as literals (default 64)
  --key-limit N     most distinct keys of a map written as named properties (default 64)
  --format F        ts (default) or json-schema
  -h, --help        show this help

${docsLine('types.md#the-command')}
`;

function limit(text, option) {
  if (text === undefined) return 64;
  if (!/^[0-9]+$/.test(text) || Number(text) > 4294967295) {
    throw new UsageError(`invalid --${option}: ${text} (an integer from 0 to 4294967295)`);
  }
  return Number(text);
}

async function types(args, out) {
  const { values } = parse('types', args, {
    db: { type: 'string' },
    name: { type: 'string' },
    out: { type: 'string' },
    'enum-limit': { type: 'string' },
    'key-limit': { type: 'string' },
    format: { type: 'string' },
  });
  if (values.help) return out.write(HELP);
  const format = values.format ?? 'ts';
  if (format !== 'ts' && format !== 'json-schema') {
    throw new UsageError(`invalid --format: ${format} (ts or json-schema)`);
  }
  if (values.name !== undefined && !validName(values.name)) {
    throw new UsageError(`invalid --name: ${values.name} (a TypeScript identifier, not a reserved word)`);
  }
  if (values.name !== undefined && GLOBAL_TYPES.has(values.name)) {
    throw new UsageError(`invalid --name: ${values.name} (the declarations use the global ${[...GLOBAL_TYPES].join(', ')})`);
  }
  const stringLimit = limit(values['enum-limit'], 'enum-limit');
  const keyLimit = limit(values['key-limit'], 'key-limit');
  const reader = openDatabase(values.db);
  let summary;
  let metadata;
  try {
    summary = reader.inspect(stringLimit, keyLimit);
    metadata = reader.metadata();
  } catch (error) {
    throw new Failure(`${values.db ?? SAMPLE_DATABASE}: ${error.message}`);
  } finally {
    reader.close();
  }
  const text = recordTypes({ summary, metadata, name: values.name, stringLimit, keyLimit, format, version });
  if (values.out === undefined) return out.write(text);
  return writeFileAtomically(values.out, (sink) => sink.write(text));
}

module.exports = { run: types, help: HELP };
