'use strict';

// Records as compact JSON text (what toJson(record, '', '') gives), for the commands that print
// or compare records without using them as values. The two functions are the only place that
// knows how the texts are made, so a faster source of them changes nothing else.

const { toJson } = require('./common.js');

// A reader opened with a record cache hands out one object per cached record, on every page
// and every lookup, so the texts are kept for as long as their objects live.
const texts = new WeakMap();

function textOf(value) {
  if (value === null) return null;
  if (typeof value !== 'object') return toJson(value, '', '');
  let text = texts.get(value);
  if (text === undefined) {
    text = toJson(value, '', '');
    texts.set(value, text);
  }
  return text;
}

// Pages of [network, text|null] over a network cursor, without aliases. Networks sharing a
// record object share one text.
function* jsonPages(reader, { network = null, reportUnassigned = false, path = null, pageSize = 4096 } = {}) {
  const cursor = reader.networkCursor(network, false, reportUnassigned, false, path);
  try {
    for (;;) {
      const page = cursor.nextPage(pageSize);
      if (page.length === 0) return;
      for (const entry of page) entry[1] = textOf(entry[1]);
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
