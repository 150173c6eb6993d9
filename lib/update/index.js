'use strict';

// updateDatabase(options): keeps a database file current from a URL or an npm package.
// One update of a file at a time (lib/update/lock.js). The download goes to a temporary file
// beside FILE, is checked against its SHA-256 when one is given, unpacked (lib/update/unpack.js),
// opened and walked whole (lib/update/check.js), compared with the current file (type, build
// time, network count), synced and renamed over FILE, and the folder synced: readers that watch
// the file (watchReader, ipdex serve) take it up by the rename and never see a half-written
// file; the mapped old file is never written. Whatever fails, FILE is untouched and every
// temporary file is gone. rollbackDatabase({ db }) puts FILE.previous back the same way.

const fs = require('node:fs');
const path = require('node:path');

const ipdex = require('../reader/index.js');
const { temporaryBeside } = require('../temporary-file.js');
const { UpdateError, invalidArg, abortError, reasonOf } = require('./errors.js');
const { download, downloadText, shownUrl, parseUrl, parseHeader, DEFAULTS } = require('./fetch.js');
const { unpack } = require('./unpack.js');
const { sha256Of, examine, compare } = require('./check.js');
const { acquireLock } = require('./lock.js');
const { readState, writeState, stateFile } = require('./state.js');
const { parseNpmSource, npmView, npmPack } = require('./npm.js');
const { LONGEST_TIMER_MS } = require('./units.js');

const GiB = 1024 ** 3;
const DEFAULT_MAX_BYTES = 4 * GiB;
const DEFAULT_LOCK_TIMEOUT = 60_000;
const OPTIONS = new Set([
  'db',
  'url',
  'npm',
  'member',
  'sha256',
  'sha256Url',
  'allowTypeChange',
  'allowOlder',
  'allowShrink',
  'keepPrevious',
  'lockTimeout',
  'timeout',
  'connectTimeout',
  'idleTimeout',
  'retries',
  'retryDelay',
  'maxBytes',
  'maxUnpackedBytes',
  'headers',
  'user',
  'signal',
  'onProgress',
  'onRetry',
  'env',
]);

function count(options, name, fallback, min = 0) {
  const value = options[name] ?? fallback;
  if (!Number.isSafeInteger(value) || value < min) throw invalidArg(`${name} must be a whole number of at least ${min}`);
  return value;
}

// A timeout past what a timer can wait would fire at once: it is as good as none.
const timeoutOf = (options, name, fallback) => Math.min(count(options, name, fallback, 1), LONGEST_TIMER_MS);

function headersOf(value) {
  if (value == null) return [];
  const list = typeof value === 'string' ? [value] : Array.isArray(value) ? value : Object.entries(value).map(([n, v]) => `${n}: ${v}`);
  return list.map(parseHeader);
}

function userOf(value) {
  if (value == null) return undefined;
  const text = String(value);
  const colon = text.indexOf(':');
  if (colon === -1) throw invalidArg('user must be USER:PASSWORD');
  return { name: text.slice(0, colon), password: text.slice(colon + 1) };
}

// A FILE that is a symbolic link stays one: the file it names is the one replaced, beside it,
// also when that file is not there yet (a link made ahead of the first download). Anything
// there but a file (a folder, a device) is refused before anything is downloaded.
function realTarget(file) {
  let target = path.resolve(file);
  for (let links = 0; ; links++) {
    let stat;
    try {
      stat = fs.lstatSync(target);
    } catch (error) {
      if (error.code !== 'ENOENT' && error.code !== 'ENOTDIR') throw invalidArg(`cannot use ${target}: ${reasonOf(error)}`);
      return target;
    }
    if (stat.isSymbolicLink()) {
      if (links === 40) throw invalidArg(`db: ${path.resolve(file)} is a loop of symbolic links`);
      // The folder of a link's target is followed as the system would, the link itself here.
      target = path.resolve(path.dirname(target), fs.readlinkSync(target));
      const folder = path.dirname(target);
      try {
        target = path.join(fs.realpathSync(folder), path.basename(target));
      } catch {
        // a folder not there: the download fails to write into it, with the system's reason
      }
      continue;
    }
    if (!stat.isFile()) throw invalidArg(`db: ${target} is not a file`);
    return fs.realpathSync(target);
  }
}

function settingsOf(options) {
  if (options === null || typeof options !== 'object') throw invalidArg('options must be an object');
  for (const name of Object.keys(options)) {
    if (!OPTIONS.has(name)) throw invalidArg(`Unknown option: ${name}`);
  }
  if (typeof options.db !== 'string' || options.db === '') throw invalidArg('db must be the path of the database file');
  if ((options.url == null) === (options.npm == null)) throw invalidArg('give one source: url or npm');
  if (options.sha256 != null && options.sha256Url != null) throw invalidArg('give sha256 or sha256Url, not both');
  if (options.sha256 != null && !/^[0-9a-f]{64}$/i.test(options.sha256)) throw invalidArg('sha256 must be 64 hexadecimal digits');
  for (const name of ['onProgress', 'onRetry']) {
    if (options[name] != null && typeof options[name] !== 'function') throw invalidArg(`${name} must be a function`);
  }
  if (options.signal != null && !(options.signal instanceof AbortSignal)) throw invalidArg('signal must be an AbortSignal');
  const npm = options.npm == null ? undefined : parseNpmSource(options.npm);
  if (options.url != null) parseUrl(options.url);
  if (options.sha256Url != null) parseUrl(options.sha256Url, 'sha256Url');
  return {
    db: realTarget(options.db),
    url: options.url ?? undefined,
    npm,
    member: options.member ?? npm?.member,
    sha256: options.sha256?.toLowerCase(),
    sha256Url: options.sha256Url ?? undefined,
    allow: { typeChange: options.allowTypeChange === true, older: options.allowOlder === true, shrink: options.allowShrink === true },
    keepPrevious: options.keepPrevious === true,
    lockTimeout: count(options, 'lockTimeout', DEFAULT_LOCK_TIMEOUT),
    maxUnpackedBytes: count(options, 'maxUnpackedBytes', DEFAULT_MAX_BYTES, 1),
    signal: options.signal ?? undefined,
    onProgress: options.onProgress ?? undefined,
    env: options.env ?? process.env,
    fetch: {
      timeout: timeoutOf(options, 'timeout', DEFAULTS.timeout),
      connectTimeout: timeoutOf(options, 'connectTimeout', DEFAULTS.connectTimeout),
      idleTimeout: timeoutOf(options, 'idleTimeout', DEFAULTS.idleTimeout),
      retries: count(options, 'retries', DEFAULTS.retries),
      retryDelay: count(options, 'retryDelay', DEFAULTS.retryDelay),
      maxBytes: count(options, 'maxBytes', DEFAULT_MAX_BYTES, 1),
      headers: headersOf(options.headers),
      user: userOf(options.user),
      signal: options.signal ?? undefined,
      onRetry: options.onRetry ?? undefined,
      env: options.env ?? process.env,
    },
  };
}

// The hex digest in a checksum file: alone, or lines of "DIGEST  NAME" (the one naming the
// download, or the only one).
function digestIn(text, downloadUrl) {
  const lines = text.split(/\r?\n/).map((line) => line.trim()).filter((line) => line !== '');
  const entries = lines.map((line) => /^([0-9a-fA-F]{64})(?:\s+\*?(.+))?$/.exec(line)).filter((m) => m !== null);
  if (entries.length === 0) throw new UpdateError('ChecksumMismatch', 'the checksum file holds no SHA-256 digest');
  if (entries.length === 1) return entries[0][1].toLowerCase();
  const name = downloadUrl === undefined ? '' : path.posix.basename(new URL(downloadUrl).pathname);
  const match = entries.find((m) => m[2] !== undefined && path.posix.basename(m[2]) === name);
  if (match === undefined) throw new UpdateError('ChecksumMismatch', `the checksum file names no digest for ${name}`);
  return match[1].toLowerCase();
}

// The current file's type and build time, or null when there is none (or it is no database).
function describedBy(db) {
  if (!fs.existsSync(db)) return null;
  let meta;
  try {
    const reader = ipdex.openReader(db);
    meta = reader.metadata();
    reader.close();
  } catch {
    return null;
  }
  return { databaseType: meta.databaseType, buildEpoch: meta.buildEpoch };
}

// The same with the file's SHA-256.
async function currentOf(db) {
  const described = describedBy(db);
  return described === null ? null : { ...described, sha256: await sha256Of(db) };
}

// The current file's network count; 0 when it has a bad record of its own (nothing to keep).
async function networksOf(db, signal) {
  try {
    return (await examine(db, db, signal)).networks;
  } catch (error) {
    if (error.code === 'Aborted') throw error;
    return 0;
  }
}

function fsyncFile(file) {
  const fd = fs.openSync(file, 'r+');
  try {
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
}

// Some systems (and file systems) cannot sync a folder; the rename is done all the same.
function fsyncFolder(folder) {
  let fd;
  try {
    fd = fs.openSync(folder, 'r');
    fs.fsyncSync(fd);
  } catch {
    // not supported here
  } finally {
    if (fd !== undefined) fs.closeSync(fd);
  }
}

function writeFailure(db, error) {
  return new UpdateError('WriteFailed', `cannot write beside ${db}: ${reasonOf(error)}`);
}

// `replacement` takes FILE's place; with `keep`, the replaced file becomes FILE.previous (a
// second name of the same file, so nothing is copied).
function swapIn(db, replacement, keep) {
  const previous = `${db}.previous`;
  try {
    fsyncFile(replacement);
    if (keep && fs.existsSync(db)) {
      const temporary = temporaryBeside(previous);
      try {
        try {
          fs.linkSync(db, temporary);
        } catch {
          fs.copyFileSync(db, temporary);
        }
        fs.renameSync(temporary, previous);
      } catch (error) {
        fs.rmSync(temporary, { force: true });
        throw error;
      }
    }
    fs.renameSync(replacement, db);
  } catch (error) {
    throw writeFailure(db, error);
  }
  fsyncFolder(path.dirname(db));
  return keep ? previous : null;
}

// The work of one update, under the lock. `scratch` collects the temporary paths to remove.
async function run(settings, scratch) {
  const { db } = settings;
  const temporary = () => {
    const name = temporaryBeside(db);
    scratch.push(name);
    return name;
  };
  const state = readState(db);
  const current = await currentOf(db);
  // The remembered answer holds only while FILE is still what the last update wrote.
  const remembered = current !== null && current.sha256 === state.sha256 ? state : {};
  const source = settings.url !== undefined ? shownUrl(settings.url) : `npm:${settings.npm.wanted}${settings.member ? `:${settings.member}` : ''}`;
  const now = () => new Date().toISOString();
  const upToDate = (extra = {}, networks = remembered.networks ?? null) => {
    writeState(db, { ...state, ...extra, source, checkedAt: now() });
    return {
      updated: false,
      db,
      previous: null,
      databaseType: current.databaseType,
      buildEpoch: current.buildEpoch,
      networks,
      sha256: current.sha256,
      source,
      replaced: null,
    };
  };

  let downloaded;
  let sourceState;
  const file = temporary();
  if (settings.url !== undefined) {
    const same = remembered.source === source;
    const answer = await download(settings.url, {
      ...settings.fetch,
      file,
      etag: same ? remembered.etag : undefined,
      lastModified: same ? remembered.lastModified : undefined,
      onProgress: settings.onProgress,
    });
    if (answer.notModified) {
      if (current === null || (remembered.etag == null && remembered.lastModified == null) || !same) {
        throw new UpdateError('HttpStatus', `${source} answered 304 Not Modified to a request that was not conditional`);
      }
      return upToDate();
    }
    downloaded = { file, sha256: answer.sha256 };
    sourceState = { etag: answer.etag ?? null, lastModified: answer.lastModified ?? null, npm: null };
  } else {
    const npmOptions = { env: settings.env, signal: settings.signal, timeout: settings.fetch.timeout };
    const found = await npmView(settings.npm.wanted, npmOptions);
    if (remembered.source === source && remembered.npm?.version === found.version && remembered.npm?.integrity === found.integrity) {
      return upToDate();
    }
    const folder = temporary();
    fs.mkdirSync(folder);
    const tarball = await npmPack(found, folder, npmOptions);
    const size = fs.statSync(tarball).size;
    if (size > settings.fetch.maxBytes) {
      throw new UpdateError('TooLarge', `the package is ${size} bytes, more than the limit of ${settings.fetch.maxBytes}`);
    }
    downloaded = { file: tarball, sha256: await sha256Of(tarball) };
    sourceState = { etag: null, lastModified: null, npm: { version: found.version, integrity: found.integrity ?? null } };
  }

  // The checksum is of the bytes as downloaded, and comes before anything reads them.
  let expected = settings.sha256;
  if (settings.sha256Url !== undefined) {
    // The credentials are the download's: they go to a checksum URL of its origin only.
    const credentialsOrigin = settings.url === undefined ? 'none' : new URL(settings.url).origin;
    const text = await downloadText(settings.sha256Url, { ...settings.fetch, credentialsOrigin, file: temporary() });
    expected = digestIn(text, settings.url);
  }
  if (expected !== undefined && expected !== downloaded.sha256) {
    throw new UpdateError('ChecksumMismatch', `the download's SHA-256 is ${downloaded.sha256}, not ${expected}`);
  }

  const unpacked = await unpack(downloaded.file, {
    member: settings.member,
    maxUnpackedBytes: settings.maxUnpackedBytes,
    temporary,
    signal: settings.signal,
  });
  const next = await examine(unpacked.file, 'the download', settings.signal);
  // A download that is the database itself was hashed as it arrived.
  const sha256 = unpacked.file === downloaded.file ? downloaded.sha256 : await sha256Of(unpacked.file);
  const remember = { ...sourceState, downloadSha256: downloaded.sha256, form: unpacked.form, member: unpacked.member ?? null };
  if (current !== null && sha256 === current.sha256) {
    return upToDate({ ...remember, sha256, networks: next.networks }, next.networks);
  }
  if (current !== null) {
    const networks = remembered.networks ?? (await networksOf(db, settings.signal));
    compare({ ...current, networks }, next, settings.allow);
  }
  if (settings.signal?.aborted) throw abortError();
  const previous = swapIn(db, unpacked.file, settings.keepPrevious);
  const changedAt = now();
  writeState(db, { ...remember, source, sha256, networks: next.networks, checkedAt: changedAt, changedAt });
  return {
    updated: true,
    db,
    previous,
    databaseType: next.databaseType,
    buildEpoch: next.buildEpoch,
    networks: next.networks,
    sha256,
    source,
    replaced: current === null ? null : { databaseType: current.databaseType, buildEpoch: current.buildEpoch },
  };
}

async function locked(db, settings, work) {
  const release = await acquireLock(db, { timeout: settings.lockTimeout, signal: settings.signal });
  const scratch = [];
  try {
    return await work(scratch);
  } finally {
    // Best effort: the result (FILE replaced, or the reason it was not) is what the caller
    // must hear, not a fault of cleaning up after it.
    for (const name of scratch) {
      try {
        fs.rmSync(name, { recursive: true, force: true });
      } catch {
        // left for a later run, which removes the leftovers of processes that are gone
      }
    }
    try {
      release();
    } catch {
      // a lock left by this process: taken over once the process is gone
    }
  }
}

async function updateDatabase(options) {
  const settings = settingsOf(options);
  if (settings.signal?.aborted) throw abortError();
  return locked(settings.db, settings, (scratch) => run(settings, scratch));
}

// Puts FILE.previous back over FILE, once it has passed the same checks as a download.
async function rollbackDatabase(options) {
  if (options === null || typeof options !== 'object') throw invalidArg('options must be an object');
  for (const name of Object.keys(options)) {
    if (!['db', 'lockTimeout', 'signal'].includes(name)) throw invalidArg(`Unknown option: ${name}`);
  }
  if (typeof options.db !== 'string' || options.db === '') throw invalidArg('db must be the path of the database file');
  const db = realTarget(options.db);
  const settings = { lockTimeout: count(options, 'lockTimeout', DEFAULT_LOCK_TIMEOUT), signal: options.signal };
  return locked(db, settings, async () => {
    const previous = `${db}.previous`;
    if (!fs.existsSync(previous)) throw new UpdateError('NoPrevious', `there is no ${previous} to put back`);
    const back = await examine(previous, previous, settings.signal);
    const current = describedBy(db);
    try {
      fs.renameSync(previous, db);
    } catch (error) {
      throw writeFailure(db, error);
    }
    fsyncFolder(path.dirname(db));
    const state = readState(db);
    const sha256 = await sha256Of(db);
    // What the server said of the replaced file no longer describes FILE.
    writeState(db, { source: state.source ?? null, sha256, networks: back.networks, checkedAt: state.checkedAt ?? null, changedAt: new Date().toISOString() });
    return {
      updated: true,
      db,
      previous: null,
      databaseType: back.databaseType,
      buildEpoch: back.buildEpoch,
      networks: back.networks,
      sha256,
      source: previous,
      replaced: current === null ? null : { databaseType: current.databaseType, buildEpoch: current.buildEpoch },
    };
  });
}

module.exports = { updateDatabase, rollbackDatabase, checkUpdateOptions: settingsOf, stateFile, UpdateError, DEFAULT_MAX_BYTES, DEFAULT_LOCK_TIMEOUT };
