'use strict';

const { SAMPLE_DATABASE, Failure, parse, openDatabase, toJson } = require('./common.js');
const { docsLine } = require('./docs-page.js');

const HELP = `Usage: ipdex inspect [--db FILE] [--compact]

Walks the whole database once and prints what it holds as one JSON document:
  networks       networks with a record, as export lists them (aliases left out)
  records        distinct records those networks reach
  prefixLengths  networks per prefix length, IPv4 and IPv6 apart: {"ipv4": {...}, "ipv6":
                 {...}} (the IPv4 part of an IPv6 database by its IPv4 prefix length)
  schema         every key path of the records ("city.names.en", "subdivisions[].iso_code";
                 "" is the record itself) with the types of its values and the number of
                 distinct records that hold it
  schemaComplete false when some key paths were left out: past 65,536 paths, or paths
                 longer than 1,024 bytes (and what lies below them)
  sizes          bytes of the search tree, the data section and the metadata
  coverage       IPv4 and IPv6 addresses with a record, as exact integers

Options:
  --db FILE      database file (default: the sample database)
  --compact      one line instead of indented JSON
  -h, --help     show this help

${docsLine('cli.md#ipdex-inspect')}
`;

function inspect(args, out) {
  const { values } = parse('inspect', args, { db: { type: 'string' }, compact: { type: 'boolean' } });
  if (values.help) return out.write(HELP);
  const reader = openDatabase(values.db);
  let summary;
  try {
    summary = reader.inspect();
  } catch (error) {
    throw new Failure(`${values.db ?? SAMPLE_DATABASE}: ${error.message}`);
  }
  out.write(toJson(summary, '', values.compact ? '' : '  ') + '\n');
}

module.exports = { run: inspect, help: HELP };
