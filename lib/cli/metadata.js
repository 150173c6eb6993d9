'use strict';

const { parse, openDatabase, toJson } = require('./common.js');

const HELP = `Usage: ipdex metadata [--db FILE] [--compact]

Prints the database's metadata as JSON.

Options:
  --db FILE      database file (default: the sample database)
  --compact      one line instead of indented JSON
  -h, --help     show this help
`;

function metadata(args, out) {
  const { values } = parse('metadata', args, { db: { type: 'string' }, compact: { type: 'boolean' } });
  if (values.help) return out.write(HELP);
  const reader = openDatabase(values.db);
  out.write(toJson(reader.metadata(), '', values.compact ? '' : '  ') + '\n');
}

module.exports = { run: metadata, help: HELP };
