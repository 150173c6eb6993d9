'use strict';

const { UsageError, classify, parse, openDatabase, parsePath, toJson } = require('./common.js');

const HELP = `Usage: ipdex lookup [--db FILE] [--path PATH] [--compact] IP...

Prints, for each address, a JSON object: {"ip", "prefixLength", "record"}, or with --path
{"ip", "value"}. Without a record, record (or value) is null. 64 and 128-bit integers are
printed as exact JSON integers, bytes as base64 strings, NaN and infinities as strings.

Options:
  --db FILE      database file (default: the sample database)
  --path PATH    print only the value at PATH: keys and indexes joined by dots
                 (country.names.en, subdivisions.0.iso_code, subdivisions.-1.names.en),
                 or a JSON array for keys with dots or digits (["names","pt-BR"])
  --compact      one line per address instead of indented JSON
  -h, --help     show this help
`;

function lookup(args, out) {
  const { values, positionals } = parse(
    'lookup',
    args,
    { db: { type: 'string' }, path: { type: 'string' }, compact: { type: 'boolean' } },
    { positionals: true },
  );
  if (values.help) return out.write(HELP);
  if (positionals.length === 0) throw new UsageError('no IP address given (see ipdex lookup --help)');
  const selection = values.path === undefined ? undefined : parsePath(values.path);
  const reader = openDatabase(values.db);
  // Every address is looked up before anything is printed, so a bad one prints nothing.
  const results = positionals.map((ip) => {
    try {
      if (selection !== undefined) return { ip, value: reader.getPath(ip, selection) };
      const [record, prefixLength] = reader.getWithPrefixLength(ip);
      return { ip, prefixLength, record };
    } catch (error) {
      throw classify(error);
    }
  });
  const step = values.compact ? '' : '  ';
  out.write(results.map((result) => toJson(result, '', step)).join('\n') + '\n');
}

module.exports = { run: lookup, help: HELP };
