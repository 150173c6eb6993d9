'use strict';

// From a download to the database file it holds, decided by the bytes, never by a name: gzip
// (node:zlib), tar (the tar package) or both, or the database itself. A tar's `.mmdb` member is
// taken when it is the only one, else the one `member` names. Every unpacked byte counts
// against `maxUnpackedBytes`, so a small archive that expands without end (a gzip bomb) stops at
// the limit. Members are copied into a file of ours, never extracted by their own names.

const fs = require('node:fs');
const path = require('node:path');
const { Transform } = require('node:stream');
const { pipeline } = require('node:stream/promises');
const zlib = require('node:zlib');

const { UpdateError, abortError, reasonOf, printable, listed } = require('./errors.js');

function head(file, length = 512) {
  const fd = fs.openSync(file, 'r');
  try {
    const bytes = Buffer.alloc(length);
    return bytes.subarray(0, fs.readSync(fd, bytes, 0, length, 0));
  } finally {
    fs.closeSync(fd);
  }
}

// A stream into `file`, opened at once (see fetch.js).
const fileStream = (file) => fs.createWriteStream(file, { fd: fs.openSync(file, 'wx') });

const isGzip = (bytes) => bytes.length >= 2 && bytes[0] === 0x1f && bytes[1] === 0x8b;
// POSIX and GNU tar headers carry "ustar" at offset 257.
const isTar = (bytes) => bytes.length >= 262 && bytes.toString('latin1', 257, 262) === 'ustar';

// What the bytes look like, for the message of a download that is no database.
function looksLike(file) {
  const bytes = head(file, 256);
  if (bytes.length === 0) return 'it is empty';
  if (bytes[0] === 0x50 && bytes[1] === 0x4b) return 'it is a ZIP archive, which ipdex does not unpack';
  const text = bytes.toString('latin1').trimStart().toLowerCase();
  if (text.startsWith('<!doctype html') || text.startsWith('<html') || text.startsWith('<')) return 'it looks like an HTML or XML page';
  if (text.startsWith('{') || text.startsWith('[')) return 'it looks like JSON';
  return undefined;
}

function tooLarge(limit) {
  return new UpdateError('TooLarge', `the download unpacks to more than the limit of ${limit} bytes`);
}

function limiter(limit) {
  let total = 0;
  return new Transform({
    transform(chunk, _, done) {
      total += chunk.length;
      done(total > limit ? tooLarge(limit) : null, chunk);
    },
  });
}

async function gunzip(from, to, limit, signal) {
  try {
    await pipeline(fs.createReadStream(from), zlib.createGunzip(), limiter(limit), fileStream(to), { signal });
  } catch (error) {
    if (error instanceof UpdateError) throw error;
    if (error.name === 'AbortError') throw abortError();
    throw new UpdateError('NotADatabase', `the download is not valid gzip: ${reasonOf(error)}`);
  }
}

// The names a member may be asked by: its path, without "./" or npm's "package/", and its
// file name.
function namesOf(entryPath) {
  const plain = entryPath.replace(/^(\.\/)+/, '');
  return new Set([entryPath, plain, plain.replace(/^package\//, ''), path.posix.basename(plain)]);
}

// Reads the tar in `file`; `onMember(entry)` returns a writable to copy the entry into, or null.
async function walkTar(file, onMember, signal) {
  const tar = require('tar');
  const copies = [];
  const parser = new tar.Parser({
    strict: true,
    onReadEntry(entry) {
      const out = onMember(entry);
      if (out === null) {
        entry.resume();
        return;
      }
      copies.push(pipeline(entry, out, { signal }));
    },
  });
  try {
    await pipeline(fs.createReadStream(file), parser, { signal });
    await Promise.all(copies);
  } catch (error) {
    if (error instanceof UpdateError) throw error;
    if (error.name === 'AbortError') throw abortError();
    throw new UpdateError('NotADatabase', `the download is not a valid tar archive: ${reasonOf(error)}`);
  }
}

const isFile = (entry) => entry.type === 'File' || entry.type === 'OldFile' || entry.type === 'ContiguousFile';

async function fromTar(file, to, { member, maxUnpackedBytes, signal }) {
  const databases = [];
  await walkTar(
    file,
    (entry) => {
      if (isFile(entry) && /\.mmdb$/i.test(entry.path)) databases.push(entry.path);
      return null;
    },
    signal,
  );
  let chosen;
  if (member === undefined) {
    if (databases.length === 0) throw new UpdateError('NotADatabase', 'the archive holds no .mmdb file');
    if (databases.length > 1) {
      throw new UpdateError('AmbiguousMember', `the archive holds ${databases.length} databases; name one with --member: ${listed(databases)}`);
    }
    [chosen] = databases;
  } else {
    const matches = databases.filter((name) => namesOf(name).has(member));
    if (matches.length === 0) {
      const held = databases.length === 0 ? 'no .mmdb file' : listed(databases);
      throw new UpdateError('MemberNotFound', `the archive holds no member ${printable(member)} (it holds ${held})`);
    }
    if (matches.length > 1) throw new UpdateError('AmbiguousMember', `several members are named ${printable(member)}: ${listed(matches)}`);
    [chosen] = matches;
  }
  let copied = false;
  let oversize = false;
  await walkTar(
    file,
    (entry) => {
      if (copied || oversize || !isFile(entry) || entry.path !== chosen) return null;
      oversize = entry.size > maxUnpackedBytes;
      copied = !oversize;
      return copied ? fileStream(to) : null;
    },
    signal,
  );
  if (oversize) throw tooLarge(maxUnpackedBytes);
  return chosen;
}

// Unpacks `download` as far as it goes. `temporary()` names a new temporary file beside the
// target (the caller removes them all). Resolves with { file, form, member }.
async function unpack(download, { member, maxUnpackedBytes, temporary, signal }) {
  let file = download;
  const form = [];
  if (isGzip(head(file))) {
    const to = temporary();
    await gunzip(file, to, maxUnpackedBytes, signal);
    file = to;
    form.push('gzip');
  }
  let chosen;
  if (isTar(head(file))) {
    const to = temporary();
    chosen = await fromTar(file, to, { member, maxUnpackedBytes, signal });
    file = to;
    form.unshift('tar');
  }
  return { file, form: form.length === 0 ? 'mmdb' : form.join('.').replace('tar.gzip', 'tar.gz'), member: chosen };
}

module.exports = { unpack, looksLike };
