// Runs the test files under the node that runs this script: `node test/run.js [OPTION...] [FILE...]`.
// Node 20 searches a folder given to --test, newer versions take it for a module name, so the
// files are listed here, once, for `npm test` and for the runtime matrix alike. Options are passed
// to `node --test`; files given replace the list.
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const testDir = __dirname;

// Absolute paths of the test files, in name order.
function testFiles() {
  return fs
    .readdirSync(testDir)
    .filter((name) => /\.test\.m?js$/.test(name))
    .sort()
    .map((name) => path.join(testDir, name));
}

module.exports = { testFiles };

if (require.main === module) {
  const args = process.argv.slice(2);
  const options = args.filter((a) => a.startsWith('-'));
  const files = args.filter((a) => !a.startsWith('-'));
  const result = spawnSync(process.execPath, ['--test', ...options, ...(files.length ? files : testFiles())], {
    stdio: 'inherit',
  });
  if (result.error) throw result.error;
  process.exit(result.status ?? 1);
}
