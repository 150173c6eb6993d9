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

// Removes what processes of this host that are gone left in `folder`: each name for which
// `ownerOf(name)` gives a process id, files only unless `folders`. Best effort: a folder that
// cannot be listed, or a file another run removed first, is no fault of the caller's.
function removeOwnedBy(folder, ownerOf, folders) {
  let names;
  try {
    names = fs.readdirSync(folder);
  } catch {
    return;
  }
  for (const name of names) {
    const pid = ownerOf(name);
    if (!Number.isSafeInteger(pid) || pid <= 0 || !processGone(pid)) continue;
    const entry = path.join(folder, name);
    try {
      // Only what the caller makes under such names: a link of that name is never one.
      const stat = fs.lstatSync(entry);
      if (!(stat.isFile() || (folders && stat.isDirectory()))) continue;
      fs.rmSync(entry, { recursive: folders, force: true });
    } catch {
      // another user's, or being removed by another process: left for the next run
    }
  }
}

// The process id in a temporary name of this host, or undefined.
function temporaryOwner(name) {
  const match = LEFTOVER.exec(name);
  return match === null || match[1] !== HOST ? undefined : Number(match[2]);
}

// Removes what processes that have ended left in `folder`: with `prefix`, entries named
// `${prefix}${pid}-...` (a process killed by a signal cannot clean up after itself); without,
// the temporary files of temporaryBeside.
function removeLeftovers(folder, prefix) {
  if (prefix === undefined) return removeOwnedBy(folder, temporaryOwner, false);
  return removeOwnedBy(
    folder,
    (name) => (name.startsWith(prefix) ? Number(/^(\d+)-/.exec(name.slice(prefix.length))?.[1]) : undefined),
    true,
  );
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

// What is at `target` (a link followed) where that is no regular file: 'folder' for a folder,
// 'device' for anything else (a device such as /dev/null, a pipe, /dev/stdout, a socket), which
// is written into as it is: a temporary file renamed over it would replace the device itself.
// undefined where there is nothing, or a regular file.
function specialFileAt(target) {
  const stat = fs.statSync(target, { throwIfNoEntry: false });
  if (stat === undefined || stat.isFile()) return undefined;
  return stat.isDirectory() ? 'folder' : 'device';
}

module.exports = { temporaryBeside, removeLeftovers, specialFileAt };
