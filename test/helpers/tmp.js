'use strict';

// Temporary files for tests: one folder per process under os.tmpdir(), removed at exit.
//   writeTemp(buffer, name?) -> absolute path of the written file
//   tempDir() -> the folder (created on first use)
// A process killed by a signal or a crash cannot clean up, so folders of processes that no
// longer exist are removed when a new folder is made.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

let dir;
let counter = 0;

const PREFIX = 'ipdex-test-';

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (e) {
    return e.code === 'EPERM';
  }
}

function removeStale() {
  let names;
  try {
    names = fs.readdirSync(os.tmpdir());
  } catch {
    return;
  }
  for (const name of names) {
    const m = /^ipdex-test-(\d+)-/.exec(name);
    if (!m || Number(m[1]) === process.pid || alive(Number(m[1]))) continue;
    try {
      fs.rmSync(path.join(os.tmpdir(), name), { recursive: true, force: true });
    } catch {
      // another process may be removing it at the same time
    }
  }
}

function tempDir() {
  if (!dir) {
    removeStale();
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
