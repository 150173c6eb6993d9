'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

// A name for a temporary file in the folder of `target` (an absolute path), hidden and unique to
// this process and call: a file written there and renamed over `target` replaces it in one step,
// since a rename within one folder never crosses file systems.
function temporaryBeside(target) {
  const suffix = `${process.pid}.${crypto.randomBytes(6).toString('hex')}`;
  return path.join(path.dirname(target), `.${path.basename(target)}.${suffix}.tmp`);
}

// Whether the process `pid` still runs (one of another user counts as running).
function processAlive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (error) {
    return error.code === 'EPERM';
  }
}

// Removes what processes that have ended left in `folder` under names `${prefix}${pid}-...`
// (a process killed by a signal cannot clean up after itself).
function removeLeftovers(folder, prefix) {
  let names;
  try {
    names = fs.readdirSync(folder);
  } catch {
    return;
  }
  for (const name of names) {
    if (!name.startsWith(prefix)) continue;
    const pid = Number(/^(\d+)-/.exec(name.slice(prefix.length))?.[1]);
    if (!(pid > 0) || pid === process.pid || processAlive(pid)) continue;
    try {
      fs.rmSync(path.join(folder, name), { recursive: true, force: true });
    } catch {
      // another user's, or being removed by another process
    }
  }
}

module.exports = { temporaryBeside, removeLeftovers };
