'use strict';

// One update of a file at a time: FILE.lock, created exclusively, holding the process id, host
// and start time of its holder. A second update waits for it (looking again every so often) up
// to its timeout, then fails naming the holder. A lock of this host whose process is gone is
// taken over.

const fs = require('node:fs');
const os = require('node:os');

const { UpdateError, reasonOf, printable } = require('./errors.js');
const { sleep } = require('./fetch.js');

const POLL_MS = 100;

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (error) {
    return error.code === 'EPERM';
  }
}

// What a lock holds: a few hundred bytes of JSON, read from a plain file only (never through a
// link, and never from a pipe or a device, which could block or never end).
function holderText(lockFile) {
  const fd = fs.openSync(lockFile, fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW | fs.constants.O_NONBLOCK);
  try {
    if (!fs.fstatSync(fd).isFile()) return '';
    const bytes = Buffer.alloc(4096);
    return bytes.toString('utf8', 0, fs.readSync(fd, bytes, 0, bytes.length, 0));
  } finally {
    fs.closeSync(fd);
  }
}

// The lock file itself, never what it points to: a symbolic link there (dangling or not), or
// anything else that is no plain file, is a lock that is not ours, judged by its age like one
// that cannot be read.
function holderOf(lockFile, target) {
  let stat;
  try {
    stat = fs.lstatSync(lockFile);
  } catch (error) {
    if (error.code === 'ENOENT') return null;
    throw new UpdateError('LockFailed', `cannot lock ${target}: ${reasonOf(error)}`);
  }
  let holder = {};
  try {
    holder = JSON.parse(holderText(lockFile)) ?? {};
  } catch {
    // being written, or not ours: judged by its age below
  }
  return { ...holder, ino: stat.ino, mtimeMs: stat.mtimeMs };
}

const validPid = (pid) => Number.isSafeInteger(pid) && pid > 0;

function stale(holder) {
  if (!validPid(holder.pid)) return Date.now() - holder.mtimeMs > 10_000;
  return holder.host === os.hostname() && !alive(holder.pid);
}

function describe(holder) {
  if (!validPid(holder.pid)) return 'another process';
  const since = typeof holder.started === 'string' ? ` since ${printable(holder.started)}` : '';
  return `process ${holder.pid}${holder.host === os.hostname() ? '' : ` on ${printable(holder.host)}`}${since}`;
}

// Resolves with a function that releases the lock.
async function acquireLock(target, { timeout, signal }) {
  const lockFile = `${target}.lock`;
  const deadline = Date.now() + timeout;
  const mine = JSON.stringify({ pid: process.pid, host: os.hostname(), started: new Date().toISOString() });
  for (;;) {
    try {
      const fd = fs.openSync(lockFile, 'wx');
      try {
        fs.writeSync(fd, mine);
      } finally {
        fs.closeSync(fd);
      }
      const { ino } = fs.statSync(lockFile);
      return () => {
        // Removed only while it is still ours.
        if (fs.statSync(lockFile, { throwIfNoEntry: false })?.ino === ino) fs.rmSync(lockFile, { force: true });
      };
    } catch (error) {
      if (error.code !== 'EEXIST') {
        throw new UpdateError('LockFailed', `cannot lock ${target}: ${reasonOf(error)}`);
      }
    }
    const holder = holderOf(lockFile, target);
    if (holder === null) continue;
    // The one read is the one removed: a lock taken anew meanwhile has another inode.
    if (stale(holder)) {
      try {
        if (fs.lstatSync(lockFile, { throwIfNoEntry: false })?.ino === holder.ino) fs.rmSync(lockFile, { force: true });
      } catch (error) {
        // a folder by that name, or one we may not remove
        throw new UpdateError('LockFailed', `cannot lock ${target}: ${lockFile} is in the way (${reasonOf(error)})`);
      }
      continue;
    }
    if (Date.now() >= deadline) {
      throw new UpdateError('Locked', `${target} is being updated by ${describe(holder)}; gave up waiting after ${timeout} ms`);
    }
    await sleep(Math.min(POLL_MS, Math.max(1, deadline - Date.now())), signal);
  }
}

module.exports = { acquireLock };
