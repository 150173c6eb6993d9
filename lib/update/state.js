'use strict';

// What the last update of FILE remembers, in FILE.update.json beside it: the source (a URL
// without its credentials or query values, or an npm package), the ETag and Last-Modified the
// server sent, the npm version and integrity, the SHA-256 of the download and of the database,
// its network count, and when it was checked and changed. Written whole by a rename; a state
// file that cannot be read is as none.

const fs = require('node:fs');

const { temporaryBeside } = require('../temporary-file.js');

const stateFile = (target) => `${target}.update.json`;

const text = (value) => typeof value === 'string';
// A header's value as the server sent it: no control character, so it can be sent back.
const headerValue = (value) => text(value) && !/[\u0000-\u001f\u007f]/.test(value);
const digest = (value) => text(value) && /^[0-9a-f]{64}$/.test(value);
const FIELDS = {
  etag: headerValue,
  lastModified: headerValue,
  npm: (value) => value !== null && typeof value === 'object' && text(value.version) && (value.integrity === null || text(value.integrity)),
  downloadSha256: digest,
  form: text,
  member: text,
  source: text,
  sha256: digest,
  networks: (value) => Number.isSafeInteger(value) && value >= 0,
  checkedAt: text,
  changedAt: text,
};

// Only the fields of the right type are taken: a state file edited by hand, cut short or
// written by someone else is never sent to a server or trusted for a comparison as it is.
function readState(target) {
  let state;
  try {
    state = JSON.parse(fs.readFileSync(stateFile(target), 'utf8'));
  } catch {
    return {};
  }
  if (state === null || typeof state !== 'object' || Array.isArray(state)) return {};
  return Object.fromEntries(Object.entries(FIELDS).filter(([name, valid]) => Object.hasOwn(state, name) && valid(state[name])).map(([name]) => [name, state[name]]));
}

// The state only saves requests, and is written after FILE is in place: one that cannot be
// written (a folder by its name, a full disk) costs the next update a full download, never this
// update its result. What an older state says is used only while FILE is the file it names.
// -> whether it was written.
function writeState(target, state) {
  const file = stateFile(target);
  const temporary = temporaryBeside(file);
  try {
    fs.writeFileSync(temporary, `${JSON.stringify(state, null, 2)}\n`, { flag: 'wx' });
    fs.renameSync(temporary, file);
    return true;
  } catch {
    fs.rmSync(temporary, { force: true });
    return false;
  }
}

module.exports = { readState, writeState, stateFile };
