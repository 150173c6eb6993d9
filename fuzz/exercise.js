'use strict';

// Drives a database that may be hostile through every way into the module: every open mode,
// the constructor, load and reloadFromFile, then lookups, batch and path members, compiled
// paths, bound functions, walks with every option and the whole-database summary. Used in child processes by the hostile
// input test and the fuzz regression test: whatever the bytes, the process must live, and every
// failure must be an Error with a string code. Failures that break this rule are collected in
// `stats.bad`; the others are counted by code.

const V4 = ['1.0.0.1', '1.2.3.4', '5.28.1.1', '24.161.0.0', '255.255.255.255'];
const V6 = ['::', '2001:db8::1', '2001:db8:ff::1', '::ffff:1.2.3.4', '2002:102:304::1'];
const PATHS = [['names', 'en'], ['location', 0], ['big', -1], [0], ['country', 'iso_code', 'x']];
const MODES = [undefined, 'mmap', 'auto', 'memory', 'buffer'];

function createExerciser(ipdex, { pages = 12, pageSize = 25 } = {}) {
  const stats = { calls: 0, errors: 0, entries: 0, codes: {}, bad: [] };
  let label = '';

  const attempt = (what, fn) => {
    stats.calls++;
    try {
      return fn();
    } catch (error) {
      stats.errors++;
      const code = error instanceof Error ? error.code : undefined;
      if (!(error instanceof Error) || typeof code !== 'string' || code === '') {
        stats.bad.push(`${label} ${what}: ${String(error && error.stack)}`);
      } else {
        stats.codes[code] = (stats.codes[code] ?? 0) + 1;
      }
      return undefined;
    }
  };

  const exercise = (reader) => {
    if (!reader) return;
    const metadata = attempt('metadata', () => reader.metadata());
    const addresses = metadata && metadata.ipVersion === 4 ? V4 : [...V4, ...V6];
    for (const ip of addresses) {
      attempt(`get ${ip}`, () => reader.get(ip));
      attempt(`getWithPrefixLength ${ip}`, () => reader.getWithPrefixLength(ip));
    }
    attempt('getMany', () => reader.getMany(addresses));
    attempt('bindGet', () => reader.bindGet()(addresses[1]));
    for (const p of PATHS) attempt(`getPath ${p}`, () => reader.getPath(addresses[1], p));
    attempt('getPaths', () => reader.getPaths(addresses[0], PATHS));
    attempt('getManyPath', () => reader.getManyPath(addresses, PATHS[0]));
    const id = attempt('compilePath', () => reader.compilePath(PATHS[0]));
    if (id !== undefined)
      attempt('getCompiledPath', () => reader.getCompiledPath(addresses[2], id));
    attempt('inspect', () => reader.inspect());
    const walks = [[], [null, true, true, false], [null, false, false, true, ['names']]];
    if (metadata && metadata.ipVersion === 6) walks.push(['::ffff:0:0/96', true]);
    for (const args of walks) {
      const cursor = attempt('networkCursor', () => reader.networkCursor(...args));
      if (!cursor) continue;
      // A failed page passes over the entry that failed, so the walk goes on after errors.
      for (let page = 0; page < pages; page++) {
        const got = attempt('nextPage', () => cursor.nextPage(pageSize));
        if (got) {
          stats.entries += got.length;
          if (got.length === 0) break;
        }
      }
      attempt('cursor close', () => cursor.close());
    }
  };

  // Every way of opening `file` (whose content is `bytes`); true when any of them opened it.
  // `good` is a database a reader is opened on first, to be replaced by these bytes. `name`
  // labels the failures that break the rule.
  const openEveryWay = (file, bytes, good, name, reloadMode = 'mmap') => {
    label = name;
    let opened = false;
    for (const mode of MODES) {
      const reader = attempt(`openReader ${mode}`, () =>
        ipdex.openReader(file, mode, mode === 'memory' ? 32 : undefined),
      );
      opened ||= reader !== undefined;
      exercise(reader);
      if (reader) attempt('close', () => reader.close());
    }
    const fromBuffer = attempt('constructor', () => new ipdex.NativeReader(bytes, 16));
    exercise(fromBuffer);
    if (fromBuffer) fromBuffer.close();

    // A refused replacement must leave the reader answering from the good database.
    const host = new ipdex.NativeReader(good);
    attempt('load', () => host.load(bytes));
    exercise(host);
    attempt('reloadFromFile', () => host.reloadFromFile(file, reloadMode));
    exercise(host);
    host.close();
    return opened;
  };

  const openAsync = async (file) => {
    try {
      exercise(await ipdex.openReaderAsync(file, 'mmap'));
    } catch (error) {
      attempt('openReaderAsync', () => {
        throw error;
      });
    }
  };

  return { stats, openEveryWay, openAsync };
}

module.exports = { createExerciser };
