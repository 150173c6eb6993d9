'use strict';

const { parse, openDatabase, toJson } = require('./common.js');
const { docsLine } = require('./docs-page.js');

const HELP = `Usage: ipdex metadata [--db FILE] [--compact]

Prints the database's metadata as JSON.

Options:
  --db FILE      database file (default: the sample database)
  --compact      one line instead of indented JSON
  -h, --help     show this help

${docsLine('cli.md#ipdex-metadata')}
`;

function metadata(args, out) {
  const { values } = parse('metadata', args, { db: { type: 'string' }, compact: { type: 'boolean' } });
  if (values.help) return out.write(HELP);
  out.write(metadataText(openDatabase(values.db), values.compact));
}

// What the command prints for an open reader (ipdex serve answers the same text).
function metadataText(reader, compact = false) {
  return toJson(reader.metadata(), '', compact ? '' : '  ') + '\n';
}

module.exports = { run: metadata, help: HELP, metadataText };
