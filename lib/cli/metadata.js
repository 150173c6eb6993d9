'use strict';

const { parse, openDatabase } = require('./common.js');
const { metadataText } = require('../answers/metadata-text.js');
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

module.exports = { run: metadata, help: HELP };
