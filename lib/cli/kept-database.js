'use strict';

// The last database that opened at the path `ipdex serve --workers` serves, kept by the primary
// so that a worker started after another stopped serves what the others serve, even once the
// file was replaced by one that does not open, or removed (the workers still answer from the
// file they mapped, which no longer has a name).
//
// The primary holds the file open: one descriptor, no copy, while all is well. It follows the
// path as the workers do (watchPath, SIGHUP) and takes up each new file that opens. A worker
// about to start asks fallback() for a path to open should the database's path fail: the kept
// file's own path where it still has one (the earlier target of a symbolic link), else a copy
// made from the descriptor, once, into a private temporary folder that goes with the primary.

const fs = require('node:fs');
const fsp = require('node:fs/promises');
const os = require('node:os');
const path = require('node:path');
const { pipeline } = require('node:stream/promises');
const { promisify } = require('node:util');

const { openReader } = require('../reader/index.js');
const { removeLeftovers } = require('../temporary-file.js');
const { watchPath, DEFAULT_DEBOUNCE_MS } = require('../watch.js');

const FOLDER_PREFIX = 'ipdex-serve-';
const open = promisify(fs.open);
const fstat = promisify(fs.fstat);

function sameFile(a, b) {
  return a != null && b != null && a.dev === b.dev && a.ino === b.ino;
}

async function statOrNull(file) {
  try {
    return await fsp.stat(file);
  } catch {
    return null;
  }
}

class KeptDatabase {
  constructor(file) {
    this.file = path.resolve(file);
    // { fd, stat, realPath } of the file that opened last.
    this.kept = null;
    // { path, of } where a copy of `of` (a value of this.kept) was made.
    this.copy = null;
    this.folder = null;
    this.watch = null;
    this.closed = false;
    // Checks and copies run one after another.
    this.queue = Promise.resolve();
  }

  // Follows the path from now on, taking up each file that opens.
  start() {
    const changed = () => {
      this.check();
    };
    this.watch = watchPath(this.file, { debounceMs: DEFAULT_DEBOUNCE_MS, persistent: false, changed, report: () => {} });
    return this.check();
  }

  #serial(work) {
    const run = this.queue.then(() => (this.closed ? null : work()));
    this.queue = run.catch(() => {});
    return run;
  }

  // Takes up the file now at the path if it opens as a database. Resolves true when the kept
  // database is that file, false when the file does not open (the kept one stays).
  check() {
    return this.#serial(async () => {
      let fd;
      try {
        fd = await open(this.file, 'r');
      } catch {
        return false;
      }
      try {
        const stat = await fstat(fd);
        const realPath = await fsp.realpath(this.file);
        if (sameFile(stat, this.kept?.stat) || this.closed) throw new Error('nothing to take up');
        openReader(this.file).close();
        // Replaced again while it was opened: the next change is seen and checked.
        if (!sameFile(stat, await statOrNull(this.file))) throw new Error('replaced while it was checked');
        if (this.closed) throw new Error('closed while it was checked');
        if (this.kept !== null) fs.closeSync(this.kept.fd);
        this.kept = { fd, stat, realPath };
        this.#removeCopy();
        return true;
      } catch {
        fs.closeSync(fd);
        return sameFile(await statOrNull(this.file), this.kept?.stat);
      }
    });
  }

  // The path a worker opens where the database's path does not open; null when the kept
  // database is the file at that path (or none is kept).
  fallback() {
    return this.#serial(async () => {
      const { kept } = this;
      if (kept === null || sameFile(await statOrNull(this.file), kept.stat)) return null;
      if (sameFile(await statOrNull(kept.realPath), kept.stat)) return kept.realPath;
      if (this.copy?.of === kept) return this.copy.path;
      this.#removeCopy();
      if (this.folder === null) {
        removeLeftovers(os.tmpdir(), FOLDER_PREFIX);
        this.folder = fs.mkdtempSync(path.join(os.tmpdir(), `${FOLDER_PREFIX}${process.pid}-`));
      }
      const copy = path.join(this.folder, path.basename(kept.realPath));
      try {
        await pipeline(
          fs.createReadStream('', { fd: kept.fd, start: 0, autoClose: false }),
          fs.createWriteStream(copy, { flags: 'wx', mode: 0o600 }),
        );
      } catch (error) {
        fs.rmSync(copy, { force: true });
        throw error;
      }
      this.copy = { path: copy, of: kept };
      return copy;
    });
  }

  // A copy no longer needed goes (workers that opened it keep their mapping).
  #removeCopy() {
    if (this.copy === null) return;
    fs.rmSync(this.copy.path, { force: true });
    this.copy = null;
  }

  // Synchronous, so that it can run at the process's exit.
  close() {
    if (this.closed) return;
    this.closed = true;
    this.watch?.close();
    if (this.kept !== null) fs.closeSync(this.kept.fd);
    this.kept = null;
    if (this.folder !== null) fs.rmSync(this.folder, { recursive: true, force: true });
  }
}

module.exports = { KeptDatabase };
