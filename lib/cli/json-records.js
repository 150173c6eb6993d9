'use strict';

// Records as compact JSON text, written natively from the database (what toJson(record, '', '')
// gives), for the commands that print or compare records without using them as values.

// Pages of [network, text|null] over a network cursor, without aliases. Networks of one page
// sharing a record share one text.
function* jsonPages(reader, { network = null, reportUnassigned = false, path = null, pageSize = 4096 } = {}) {
  const cursor = reader.networkCursor(network, false, reportUnassigned, false, path);
  try {
    for (;;) {
      const page = cursor.nextJsonPage(pageSize);
      if (page.length === 0) return;
      yield page;
    }
  } finally {
    cursor.close();
  }
}

module.exports = { jsonPages };
