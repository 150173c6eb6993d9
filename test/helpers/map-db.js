'use strict';

// The database of the map's tests, written with the project's writer: 20.0.0.0/8 of {c: "A"}
// but for a hole at 20.3.0.0/16, with 20.1.0.0/16 of {c: "B"} inside; `changes` are inserted
// after them.

const { createWriter } = require('../../writer.js');

const PIECES = ['20.0.0.0/15', '20.2.0.0/16', '20.4.0.0/14', '20.8.0.0/13', '20.16.0.0/12', '20.32.0.0/11', '20.64.0.0/10', '20.128.0.0/9'];

function mapDatabase({ ipVersion = 4, changes = [] } = {}) {
  const writer = createWriter({ databaseType: 'Map-Test', ipVersion, buildEpoch: 1 });
  for (const piece of PIECES) writer.insert(piece, { c: 'A' });
  writer.insert('20.1.0.0/16', { c: 'B' });
  for (const [network, record] of changes) writer.insert(network, record);
  return writer.toBuffer();
}

module.exports = { mapDatabase, PIECES };
