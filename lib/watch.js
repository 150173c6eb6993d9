'use strict';

// watchReader(reader, file, options): reloads a reader when its database file is replaced.
//
// The folder is watched, not the file: the usual way to publish a new database is to write it
// under another name and rename it over the old one, which gives the path a new inode that a
// watch on the old file would never see. Events for other names in the folder are ignored.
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
  const name = path.basename(target);
  let timer = null;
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
    timer = null;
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

  // The folder must exist now; failing here, at the call, is the one error that is thrown.
  const watcher = fs.watch(path.dirname(target), { persistent }, (event, changed) => {
    if (endedWithReader()) return;
    // Some platforms do not report the name; then any change in the folder may be ours.
    if (changed != null && changed !== name) return;
    if (timer !== null) timers.clearTimeout(timer);
    timer = timers.setTimeout(reload, debounceMs);
    if (!persistent) timer.unref();
  });
  watcher.on('error', report);
  // Deno ignores the persistent option of fs.watch, and honours unref().
  if (!persistent) watcher.unref();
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
      if (timer !== null) timers.clearTimeout(timer);
      timer = null;
      timers.clearInterval(closedCheck);
      watcher.close();
    },
  };
  return handle;
}

module.exports = { watchReader, DEFAULT_DEBOUNCE_MS };
