'use strict';

// What the last update of FILE remembers, in FILE.update.json beside it: the source (a URL
// without its credentials or query values, or an npm package), the ETag and Last-Modified the
// server sent, the npm version and integrity, the SHA-256 of the download and of the database,
// its network count, and when it was checked and changed. Written whole by a rename; a state
// file that cannot be read is as none.

const fs = require('node:fs');

const { temporaryBeside } = require('../temporary-file.js');

const stateFile = (target) => `${target}.update.json`;

function readState(target) {
  try {
    const state = JSON.parse(fs.readFileSync(stateFile(target), 'utf8'));
    return state !== null && typeof state === 'object' && !Array.isArray(state) ? state : {};
  } catch {
    return {};
  }
}

function writeState(target, state) {
  const file = stateFile(target);
  const temporary = temporaryBeside(file);
  try {
    fs.writeFileSync(temporary, `${JSON.stringify(state, null, 2)}\n`, { flag: 'wx' });
    fs.renameSync(temporary, file);
  } catch (error) {
    fs.rmSync(temporary, { force: true });
    throw error;
  }
}

module.exports = { readState, writeState, stateFile };
