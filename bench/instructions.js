'use strict';

// Instructions a lookup takes, counted by valgrind's callgrind: unlike time, the count hardly
// moves with what else the machine is doing, so a change of a few percent in the work a member
// does shows on a busy machine in one run. It sees no cache misses or stalls: a change that
// moves memory traffic (a table, a layout, a prefetch) still needs the timed benches.
//
//   npm run bench:instructions                          this tree, on the synthetic database
//   npm run bench:instructions -- --rev HEAD            this tree against a revision
//   npm run bench:instructions -- --db-kind iptoasn-country --only get,getWithPrefixLength
//   npm run bench:instructions -- --db FILE --path city --count 2000
//
// Each count runs the member in a process of its own under callgrind, with V8's --predictable
// (one thread, collections on a fixed schedule: without it the same run differs by a tenth), once
// with one measured pass over the addresses and once with four, after the same warm-up: the
// difference over three passes is what the member's calls took, loop and arguments included,
// opening and warm-up not.

const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { parseArgs } = require('node:util');
const { ensureBenchDatabase, databaseOf, DEFAULT_KIND } = require('./databases');
const { buildRevision } = require('./revisions');

const root = path.join(__dirname, '..');
const CHILD = path.join(__dirname, 'instructions-child.js');
// getRead and getStringify: get, then a read of a few properties or JSON.stringify of the
// record (see recordUse in lookups.js).
const MEMBERS = ['get', 'getWithPrefixLength', 'getMany', 'getPath', 'boundGet', 'getCached', 'getRead', 'getStringify'];
const DEFAULT_MEMBERS = ['get', 'getWithPrefixLength', 'getMany', 'getPath'];

function hasValgrind() {
  return spawnSync('valgrind', ['--version'], { encoding: 'utf8' }).status === 0;
}

// Instructions of one child process, all threads.
function countInstructions(args) {
  const run = spawnSync(
    'valgrind',
    ['--tool=callgrind', '--callgrind-out-file=/dev/null', process.execPath, '--predictable', CHILD, ...args],
    { encoding: 'utf8', maxBuffer: 1 << 24 },
  );
  const match = /refs:\s+([\d,]+)/.exec(run.stderr);
  if (run.status !== 0 || !match) throw new Error(`callgrind failed for ${args.join(' ')}:\n${run.stderr.slice(-2000)}`);
  return Number(match[1].replace(/,/g, ''));
}

function perCall(modulePath, file, member, onePath, count) {
  const args = (passes) => [modulePath, file, member, onePath.join('.'), String(count), String(passes)];
  return (countInstructions(args(4)) - countInstructions(args(1))) / (3 * count);
}

function main() {
  const { values } = parseArgs({
    options: {
      rev: { type: 'string' },
      only: { type: 'string' },
      db: { type: 'string' },
      'db-kind': { type: 'string', default: DEFAULT_KIND },
      path: { type: 'string' },
      count: { type: 'string', default: '5000' },
    },
  });
  if (!hasValgrind()) {
    console.error('valgrind is not installed (Debian: apt-get install valgrind)');
    process.exit(1);
  }
  const members = values.only ? values.only.split(',') : DEFAULT_MEMBERS;
  const unknown = members.filter((m) => !MEMBERS.includes(m));
  if (unknown.length > 0) throw new Error(`no member ${unknown.join(', ')}; there are ${MEMBERS.join(', ')}`);
  const other = values.rev ? buildRevision(values.rev) : null;
  const file = values.db ?? ensureBenchDatabase(values['db-kind'], { log: console.log });
  const onePath = values.path?.split('.') ?? (values.db ? ['country', 'iso_code'] : databaseOf(values['db-kind']).path);
  const count = Math.max(100, Number.parseInt(values.count, 10) || 5000);
  const against = other ? ` against ${values.rev} (${other.commit.slice(0, 12)})` : '';
  console.log(`${file}: instructions a lookup, this tree${against}, ${count} addresses, node ${process.version}`);
  let get = null;
  for (const member of members) {
    const mine = perCall(root, file, member, onePath, count);
    if (member === 'get') get = mine;
    const ofGet = get !== null && member !== 'get' ? `  ${(mine / get).toFixed(3)} of get's` : '';
    let line = `${member.padEnd(20)} ${Math.round(mine).toLocaleString('en-US').padStart(9)}${ofGet}`;
    if (other) {
      const theirs = perCall(other.folder, file, member, onePath, count);
      line += `   ${values.rev}: ${Math.round(theirs).toLocaleString('en-US').padStart(9)}  ratio ${(mine / theirs).toFixed(3)}`;
    }
    console.log(line);
  }
}

main();
