'use strict';

// The compact JSON lines of lookups, one `{"ip", "prefixLength", "record"}` (or `{"ip", "value"}`
// with a path) and a line break per address, as ipdex lookup prints them from standard input
// and ipdex serve answers them. Whole records come from one native call, without host values.

const { classify, toJson } = require('./common.js');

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

module.exports = { lookupLines, batchLines };
