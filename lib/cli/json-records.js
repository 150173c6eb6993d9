'use strict';

// Records as compact JSON text (what toJson(record, '', '') gives), for the commands that print
// or compare records without using them as values. The two functions are the only place that
// knows how the texts are made, so a faster source of them changes nothing else.

const { toJson } = require('./common.js');

function textOf(value) {
  return value === null ? null : toJson(value, '', '');
}

// Pages of [network, text|null] over a network cursor, without aliases. Networks sharing a
// record object on a page share one text.
function* jsonPages(reader, { network = null, reportUnassigned = false, path = null, pageSize = 4096 } = {}) {
  const cursor = reader.networkCursor(network, false, reportUnassigned, false, path);
  try {
    for (;;) {
      const page = cursor.nextPage(pageSize);
      if (page.length === 0) return;
      let last;
      let lastText = null;
      for (const entry of page) {
        const value = entry[1];
        if (value !== last) {
          last = value;
          lastText = textOf(value);
        }
        entry[1] = lastText;
      }
      yield page;
    }
  } finally {
    cursor.close();
  }
}

// [text|null, prefixLength] for each address, in order; throws as a whole when any address fails.
function lookupJson(reader, ips) {
  return ips.map((ip) => {
    const [record, prefixLength] = reader.getWithPrefixLength(ip);
    return [textOf(record), prefixLength];
  });
}

module.exports = { jsonPages, lookupJson };
