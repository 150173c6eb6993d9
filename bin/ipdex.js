#!/usr/bin/env node
'use strict';

// The ipdex command: look addresses up, show the metadata, export networks, verify a database,
// summarize one, compare two, build one, serve one over HTTP, keep one current.
// Output goes to standard output; errors are one line on standard error. Exit codes: 0 done,
// 1 the database or a lookup failed, 2 the command line or an argument was wrong.

const { version } = require('../package.json');
const { UsageError, classify } = require('../lib/cli/common.js');
const { docsLine } = require('../lib/cli/docs-page.js');

const MAIN_HELP = `Usage: ipdex <command> [options]

Commands:
  lookup    print the records of IP addresses as JSON
  metadata  print the database's metadata as JSON
  export    write every network (under a CIDR block) with its record, as JSON Lines or CSV
  verify    open a database, walk every network and decode every record
  inspect   print a summary of a database: networks, records, key paths, sizes, coverage
  diff      print the networks whose records differ between two databases, as JSON Lines
  build     write a database from networks and records (JSON Lines or CSV)
  serve     answer lookups over HTTP (JSON), with metrics, reloads and graceful stops
  types     print the TypeScript types (or a JSON Schema) of a database's records
  map       draw the address space of a database (or what changed between two) as a PNG
  update    download a database, check it and put it in the place of the old one

Every command but diff, build and update reads --db FILE, or the sample database that ships with ipdex.
Run "ipdex <command> --help" for a command's options; "ipdex --version" for the version.

${docsLine('cli.md')}
`;

// Each command's module exports run(args, out) and its help text.
const COMMANDS = {
  lookup: require('../lib/cli/lookup.js'),
  metadata: require('../lib/cli/metadata.js'),
  export: require('../lib/cli/export.js'),
  verify: require('../lib/cli/verify.js'),
  inspect: require('../lib/cli/summary.js'),
  diff: require('../lib/cli/diff.js'),
  build: require('../lib/cli/build.js'),
  serve: require('../lib/cli/serve.js'),
  types: require('../lib/cli/types.js'),
  map: require('../lib/cli/map.js'),
  update: require('../lib/cli/update.js'),
};

async function main(argv, out = process.stdout) {
  const [command, ...args] = argv;
  if (command === undefined) {
    process.stderr.write(MAIN_HELP);
    return 2;
  }
  if (command === '--help' || command === '-h' || command === 'help') {
    const topic = args[0];
    if (topic !== undefined && !Object.hasOwn(COMMANDS, topic)) throw new UsageError(`unknown command '${topic}'`);
    out.write(topic === undefined ? MAIN_HELP : COMMANDS[topic].help);
    return 0;
  }
  if (command === '--version' || command === '-v') {
    out.write(`${version}\n`);
    return 0;
  }
  if (!Object.hasOwn(COMMANDS, command)) {
    throw new UsageError(`unknown command '${command}' (see ipdex --help)`);
  }
  try {
    await COMMANDS[command].run(args, out);
  } catch (error) {
    const classified = classify(error);
    classified.command = command;
    throw classified;
  }
  return 0;
}

if (require.main === module) {
  // A reader of our output that goes away (ipdex export | head) is not an error; any other
  // failure to write is one line, as every other failure is.
  process.stdout.on('error', (error) => {
    if (error.code === 'EPIPE') process.exit(0);
    process.stderr.write(`ipdex: cannot write standard output: ${error.message}\n`);
    process.exit(1);
  });
  main(process.argv.slice(2)).then(
    (code) => {
      process.exitCode = code;
    },
    (error) => {
      const classified = classify(error);
      const who = error.command === undefined ? 'ipdex' : `ipdex ${error.command}`;
      process.stderr.write(`${who}: ${classified.message}\n`);
      process.exitCode = classified instanceof UsageError ? 2 : 1;
    },
  );
}
