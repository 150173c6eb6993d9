'use strict';

// The blocks of an IPv6 database that writers make lead back to its IPv4 networks: as a cursor
// takes them, and as a walk writes them.
const ALIAS_BLOCKS = [
  { block: '::ffff:0:0/96', walked: '::ffff:0.0.0.0/96' },
  { block: '2002::/16', walked: '2002::/16' },
];

// The alias blocks the database of `reader` has: those a walk without aliases reports nothing
// in, not even a gap.
function aliasBlocks(reader) {
  if (reader.metadata().ipVersion === 4) return [];
  return ALIAS_BLOCKS.filter(({ block }) => {
    const cursor = reader.networkCursor(block, false, true);
    try {
      return cursor.nextPage(1).length === 0;
    } finally {
      cursor.close();
    }
  });
}

module.exports = { aliasBlocks };
