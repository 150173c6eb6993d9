'use strict';

// The compact JSON lines of lookups, one `{"ip", "prefixLength", "record"}` (or `{"ip", "value"}`
// with a path) and a line break per address, as ipdex lookup prints them from standard input
// and ipdex serve answers them. Whole records come from one native call, without host values.

const { UsageError, classify, toJson } = require('./common.js');
const { recordMisfit } = require('../path-misfit.js');

// The first step of `selection` that does not fit the record of `ip`, as "city is a map, not an
// array", or undefined when every step fits (or the record cannot be read at all). A selection
// fails with the database's message on such a step; the command line, which asked for the
// path, can say which step it is by walking the record that get() builds.
function misfit(reader, ip, selection, pathText) {
  let value;
  try {
    value = reader.get(ip);
  } catch {
    return undefined;
  }
  return recordMisfit(value, selection, pathText);
}

// The error of a lookup of `ip`: a path that does not fit the record is a bad argument, named
// with its step (`context` says where, `label` what the path is called), a fault the walk does
// not explain is the database's.
function pathLookupError(error, reader, ip, selection, pathText, context, label = '--path') {
  const classified = classify(error);
  if (selection === undefined || classified instanceof UsageError) return classified;
  const reason = misfit(reader, ip, selection, pathText);
  return reason === undefined ? classified : new UsageError(`${label} ${pathText} does not fit ${context}: ${reason}`);
}

function foundLine(ip, tail) {
  return `{"ip":${JSON.stringify(ip)},${tail}}\n`;
}

// The lines of a batch, from one batch call: a Buffer (whole records) or a string (a path).
// Throws the reader's error if any address fails.
function lookupLines(reader, ips, selection) {
  if (selection === undefined) return reader.getManyJsonLines(ips);
  const values = reader.getManyPath(ips, selection);
  return values.map((value, i) => foundLine(ips[i], `"value":${toJson(value, '', '')}`)).join('');
}

// The lines of a batch, address by address when the batch fails, so that only the failing
// addresses print {"ip", "error"} in their place, the message from `describe(error, ip)`. Counts
// them in `failures`.
function batchLines(reader, ips, selection, failures, describe = (error) => classify(error).message) {
  try {
    return lookupLines(reader, ips, selection);
  } catch {
    const parts = ips.map((ip) => {
      try {
        return lookupLines(reader, [ip], selection);
      } catch (error) {
        failures.count++;
        return foundLine(ip, `"error":${JSON.stringify(describe(error, ip))}`);
      }
    });
    return Buffer.concat(parts.map((part) => (typeof part === 'string' ? Buffer.from(part) : part)));
  }
}

module.exports = { lookupLines, batchLines, pathLookupError };
