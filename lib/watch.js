'use strict';

// watchReader(reader, file, options): reloads a reader when its database file is replaced.
//
// The folder is watched, not the file: the usual way to publish a new database is to write it
// under another name and rename it over the old one, which gives the path a new inode that a
// watch on the old file would never see. Events for other names in the folder are ignored.
// Where the path is a symbolic link (current -> db-2027-01.mmdb), the folder of each link on the
// way and that of the file it ends at are watched too, so that both ways of deploying through a
// link are seen: the file the link points to renamed over, and the link itself re-pointed by a
// rename (`ln -s new tmp && mv -T tmp current`); after each change the links are followed again.
// Bursts of events (a file written in several steps, a rename after a copy) are debounced into
// one reload. The reload is the native reloadFromFile, which opens and checks the new file
// completely before it swaps it in, so a file that is missing, half written or not a database
// leaves the reader answering from the old one; the next event for the name tries again.
// Nothing here throws once the watch is running: failures go to options.onError.
//
// The watch serves its reader and ends with it. A live watch holds the process only with
// `persistent: true`; once it has ended, nothing of it is left to hold anything.

const fs = require('node:fs');
const path = require('node:path');
const timers = require('node:timers');

const DEFAULT_DEBOUNCE_MS = 200;
// How often a watch looks whether its reader was closed. The native close() tells no one, and a
// look at the `closed` getter costs next to nothing; the check itself never holds the process.
const CLOSED_CHECK_MS = 250;
const OPTIONS = new Set(['mode', 'debounceMs', 'onReload', 'onError', 'persistent']);

function invalidArg(message) {
  const error = new Error(message);
  error.code = 'InvalidArg';
  return error;
}

// Links followed at most, as the system does before it gives up (ELOOP).
const MAX_LINKS = 40;

// The paths that name the file at `target` (absolute): the path itself, then, while it is a
// symbolic link, what the link points to. Ends early where a path does not exist or cannot be
// read; the last entry is then where the file would be.
function linkChain(target) {
  const chain = [target];
  let at = target;
  while (chain.length <= MAX_LINKS) {
    let next;
    try {
      if (!fs.lstatSync(at).isSymbolicLink()) break;
      // A relative link is relative to the folder that really holds it.
      next = path.resolve(fs.realpathSync(path.dirname(at)), fs.readlinkSync(at));
    } catch {
      break;
    }
    if (chain.includes(next)) break;
    chain.push(next);
    at = next;
  }
  return chain;
}

// Calls changed() (debounced) after an event for a name of linkChain(target) in its folder.
// The folder of `target` must exist now, and a failure to watch it throws; the folders the
// links lead to are watched where they can be, and followed again after each change.
// -> { close() }
function watchPath(target, { debounceMs, persistent, changed, report }) {
  const watchers = new Map(); // folder -> { watcher, names }
  let timer = null;
  let closed = false;

  function fire() {
    timer = null;
    if (closed) return;
    follow();
    changed();
  }

  function onEvent(names, changedName) {
    if (closed) return;
    // Some platforms do not report the name; then any change in the folder may be ours.
    if (changedName != null && !names.has(changedName)) return;
    if (timer !== null) timers.clearTimeout(timer);
    timer = timers.setTimeout(fire, debounceMs);
    if (!persistent) timer.unref();
  }

  function watchFolder(folder, names) {
    const watcher = fs.watch(folder, { persistent }, (event, changedName) => onEvent(names, changedName));
    watcher.on('error', report);
    // Deno ignores the persistent option of fs.watch, and honours unref().
    if (!persistent) watcher.unref();
    watchers.set(folder, { watcher, names });
  }

  // Watches the folders of the chain as it is now, and no others.
  function follow() {
    const wanted = new Map();
    for (const at of linkChain(target)) {
      const folder = path.dirname(at);
      if (!wanted.has(folder)) wanted.set(folder, new Set());
      wanted.get(folder).add(path.basename(at));
    }
    for (const [folder, entry] of watchers) {
      if (folder !== path.dirname(target) && !wanted.has(folder)) {
        entry.watcher.close();
        watchers.delete(folder);
      }
    }
    for (const [folder, names] of wanted) {
      const entry = watchers.get(folder);
      if (entry !== undefined) {
        entry.names.clear();
        for (const name of names) entry.names.add(name);
        continue;
      }
      try {
        watchFolder(folder, names);
      } catch (error) {
        // The folder of the path given must be there; one a link leads to may come later.
        if (folder === path.dirname(target)) throw error;
      }
    }
  }

  follow();
  return {
    close() {
      if (closed) return;
      closed = true;
      if (timer !== null) timers.clearTimeout(timer);
      timer = null;
      for (const { watcher } of watchers.values()) watcher.close();
      watchers.clear();
    },
  };
}

function watchReader(reader, file, options = {}) {
  if (reader === null || typeof reader !== 'object' || typeof reader.reloadFromFile !== 'function') {
    throw invalidArg('reader must be a NativeReader');
  }
  if (typeof file !== 'string' || file === '') throw invalidArg('file must be a non-empty string');
  if (options === null || typeof options !== 'object') throw invalidArg('options must be an object');
  for (const name of Object.keys(options)) {
    if (!OPTIONS.has(name)) throw invalidArg(`Unknown option: ${name}`);
  }
  const { mode, onReload, onError, persistent = false } = options;
  const debounceMs = options.debounceMs ?? DEFAULT_DEBOUNCE_MS;
  if (typeof debounceMs !== 'number' || !(debounceMs >= 0) || !Number.isFinite(debounceMs)) {
    throw invalidArg('debounceMs must be a finite number of at least 0');
  }
  for (const [name, fn] of [['onReload', onReload], ['onError', onError]]) {
    if (fn != null && typeof fn !== 'function') throw invalidArg(`${name} must be a function`);
  }
  if (typeof persistent !== 'boolean') throw invalidArg('persistent must be a boolean');

  // Resolved once, so that a later process.chdir() does not move the watch.
  const target = path.resolve(file);
  let closed = false;

  function report(thrown) {
    const error = thrown instanceof Error ? thrown : new Error(String(thrown));
    if (onError == null) {
      process.emitWarning(error);
      return;
    }
    try {
      onError(error);
    } catch (thrown) {
      // A throwing handler must not take the process down from inside a watch callback.
      process.emitWarning(thrown instanceof Error ? thrown : new Error(String(thrown)));
    }
  }

  // The owner closed the reader: there is nothing left to keep up to date.
  function endedWithReader() {
    if (!closed && reader.closed) handle.close();
    return closed;
  }

  function reload() {
    if (endedWithReader()) return;
    try {
      reader.reloadFromFile(target, mode);
    } catch (error) {
      report(error);
      return;
    }
    if (onReload != null) {
      try {
        onReload(reader);
      } catch (error) {
        report(error);
      }
    }
  }

  const watch = watchPath(target, { debounceMs, persistent, changed: reload, report });
  const closedCheck = timers.setInterval(endedWithReader, CLOSED_CHECK_MS);
  closedCheck.unref();

  const handle = {
    file: target,
    get closed() {
      return closed;
    },
    close() {
      if (closed) return;
      closed = true;
      timers.clearInterval(closedCheck);
      watch.close();
    },
  };
  return handle;
}

module.exports = { watchReader, watchPath, DEFAULT_DEBOUNCE_MS };
