'use strict';

// networks(reader, options): an iterator of [network, record] over a native network cursor
// (with `json: true`, [network, text]: the record's JSON text, from nextJsonPage), fetching one
// page at a time so that a walk over a whole database never holds more than one
// page of records. The cursor is made at once (so a bad CIDR block or path throws from the
// call, not from the first step of a loop) and closed as soon as the loop is done with it: at
// the end, on break or return (the loop calls return()), and when a page fails. A page that fails
// because the path does not fit a record fails with a message naming the network and the step.

const { pathText, findMisfit } = require('./path-misfit.js');

const DEFAULT_PAGE_SIZE = 1000;
const MAX_PAGE_SIZE = 0xffffffff;
const OPTIONS = new Set(['network', 'reportAliases', 'reportUnassigned', 'skipEmptyRecords', 'path', 'pageSize', 'json']);

function invalidArg(message) {
  const error = new Error(message);
  error.code = 'InvalidArg';
  return error;
}

class NetworkIterator {
  #cursor;
  #pageSize;
  #json;
  #page = [];
  #index = 0;
  #given = 0;
  #explain;

  // `explain(error, given)`: the error to throw for a page that failed after `given` entries.
  constructor(cursor, pageSize, json = false, explain = null) {
    this.#cursor = cursor;
    this.#pageSize = pageSize;
    this.#json = json;
    this.#explain = explain;
  }

  next() {
    if (this.#index < this.#page.length) return { value: this.#page[this.#index++], done: false };
    if (this.#cursor === null) return { value: undefined, done: true };
    let page;
    try {
      page = this.#json ? this.#cursor.nextJsonPage(this.#pageSize) : this.#cursor.nextPage(this.#pageSize);
    } catch (error) {
      // The native walk does not revisit a failed page: nothing is left to read.
      this.#finish();
      throw this.#explain === null ? error : this.#explain(error, this.#given);
    }
    if (page.length === 0) {
      this.#finish();
      return { value: undefined, done: true };
    }
    this.#page = page;
    this.#index = 1;
    this.#given += page.length;
    // A short page is the last one: give the database back now rather than on the next call.
    if (page.length < this.#pageSize) this.#release();
    return { value: page[0], done: false };
  }

  return(value) {
    this.#finish();
    return { value, done: true };
  }

  [Symbol.iterator]() {
    return this;
  }

  #finish() {
    this.#page = [];
    this.#index = 0;
    this.#release();
  }

  #release() {
    const cursor = this.#cursor;
    this.#cursor = null;
    if (cursor !== null) cursor.close();
  }
}

// Inherit from the built-in iterator prototype, so that where the host has iterator helpers
// (map, filter, take, toArray...) they work on this iterator too, and close it.
Object.setPrototypeOf(NetworkIterator.prototype, Object.getPrototypeOf(Object.getPrototypeOf([][Symbol.iterator]())));

function networks(reader, options = {}) {
  if (options === null || typeof options !== 'object') throw invalidArg('options must be an object');
  for (const name of Object.keys(options)) {
    if (!OPTIONS.has(name)) throw invalidArg(`Unknown option: ${name}`);
  }
  const { network, reportAliases, reportUnassigned, skipEmptyRecords, path, json = false } = options;
  if (typeof json !== 'boolean') throw invalidArg('json must be a boolean');
  const pageSize = options.pageSize ?? DEFAULT_PAGE_SIZE;
  // The native member would take -1 as 4294967295 (one page holding the whole database).
  if (!Number.isInteger(pageSize) || pageSize < 1 || pageSize > MAX_PAGE_SIZE) {
    throw invalidArg('pageSize must be an integer from 1 to 4294967295');
  }
  const cursor = reader.networkCursor(network, reportAliases, reportUnassigned, skipEmptyRecords, path);
  const walk = { network, reportAliases, reportUnassigned, skipEmptyRecords };
  const explain = Array.isArray(path) && path.length > 0 ? (error, given) => pathFailure(error, reader, walk, path, given, pageSize) : null;
  return new NetworkIterator(cursor, pageSize, json, explain);
}

// A page of a walk with a path failed after `given` entries: when a record of that page does not
// fit the path, the error says which network and which step, as a bad argument; else (a corrupt
// record, a closed reader) it is the page's own error.
function pathFailure(error, reader, walk, path, given, pageSize) {
  if (error === null || typeof error !== 'object' || error.code !== 'GenericFailure') return error;
  const text = pathText(path);
  const found = findMisfit(reader, walk, path, text, given, pageSize);
  if (found === undefined) return error;
  return invalidArg(`path ${text} does not fit the record of ${found.network}: ${found.reason}`);
}

module.exports = { networks, NetworkIterator, DEFAULT_PAGE_SIZE };
