'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

// Temporary files are named `.TARGET.HOST.PID.RANDOM.tmp`: HOST and PID say whose they are, so
// that a file left by a process that was killed before it could remove it is recognised and
// removed by the next one written beside it. Only files of this host are judged: on a folder
// shared between machines another host's process ids mean nothing here, and neither do those
// of another process id namespace on this machine (a container that has the host's name), so
// HOST is a hash of the host name and, where the system names it, the namespace.
function hostHash() {
  let namespace = '';
  try {
    namespace = fs.readlinkSync('/proc/self/ns/pid');
  } catch {
    // not Linux, or no /proc: the host name alone
  }
  const identity = namespace === '' ? os.hostname() : `${os.hostname()}\0${namespace}`;
  return crypto.createHash('sha256').update(identity).digest('hex').slice(0, 8);
}
const HOST = hostHash();
const LEFTOVER = /^\..+\.([0-9a-f]{8})\.([1-9][0-9]*)\.[0-9a-f]{12}\.tmp$/;

// Whether the process `pid` of this host is gone. Signal 0 tests without sending anything; EPERM
// means it is there (under another user), and any doubt counts as alive.
function processGone(pid) {
  if (pid === process.pid) return false;
  try {
    process.kill(pid, 0);
    return false;
  } catch (error) {
    return error.code === 'ESRCH';
  }
}

// Removes the temporary files in `folder` whose process is gone. Best effort: a folder that
// cannot be listed, or a file another run removed first, is no fault of the caller's.
function removeLeftovers(folder) {
  let names;
  try {
    names = fs.readdirSync(folder);
  } catch {
    return;
  }
  for (const name of names) {
    const match = LEFTOVER.exec(name);
    if (match === null || match[1] !== HOST) continue;
    const pid = Number(match[2]);
    if (!Number.isSafeInteger(pid) || !processGone(pid)) continue;
    const file = path.join(folder, name);
    try {
      // Only a file as this module writes them: a link or a folder of that name is not one.
      if (!fs.lstatSync(file).isFile()) continue;
      fs.rmSync(file, { force: true });
    } catch {
      // left for the next run
    }
  }
}

// A name for a temporary file in the folder of `target` (an absolute path), hidden and unique to
// this process and call: a file written there and renamed over `target` replaces it in one step,
// since a rename within one folder never crosses file systems. Leftovers of dead processes in
// that folder are removed first.
function temporaryBeside(target) {
  const folder = path.dirname(target);
  removeLeftovers(folder);
  const suffix = `${HOST}.${process.pid}.${crypto.randomBytes(6).toString('hex')}`;
  return path.join(folder, `.${path.basename(target)}.${suffix}.tmp`);
}

module.exports = { temporaryBeside };
