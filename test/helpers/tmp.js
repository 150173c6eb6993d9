'use strict';

// Temporary files for tests: one folder per process under os.tmpdir(), removed at exit.
//   writeTemp(buffer, name?) -> absolute path of the written file
//   tempDir() -> the folder (created on first use)
// A process killed by a signal or a crash cannot clean up, so folders of processes that no
// longer exist are removed when a new folder is made.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { removeLeftovers } = require('../../lib/temporary-file.js');

let dir;
let counter = 0;

const PREFIX = 'ipdex-test-';

function tempDir() {
  if (!dir) {
    removeLeftovers(os.tmpdir(), PREFIX);
    dir = fs.mkdtempSync(path.join(os.tmpdir(), `${PREFIX}${process.pid}-`));
    process.once('exit', () => {
      try {
        fs.rmSync(dir, { recursive: true, force: true });
      } catch {
        // best effort: nothing useful to do at exit
      }
    });
  }
  return dir;
}

function writeTemp(buffer, name) {
  if (name === undefined) name = `db-${++counter}.mmdb`;
  if (typeof name !== 'string' || name === '' || name !== path.basename(name) || name === '.' || name === '..') {
    throw new Error(`writeTemp: bad file name ${name}`);
  }
  const file = path.join(tempDir(), name);
  fs.writeFileSync(file, buffer);
  return file;
}

module.exports = { writeTemp, tempDir };
