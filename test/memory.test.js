'use strict';

// Readers dropped without close() hold their database's memory until the collector finalizes
// them; the module reports that memory to the collector, so it runs as soon as it is warranted
// instead of letting dropped in-memory databases pile up.
const test = require('node:test');
const assert = require('node:assert/strict');
const w = require('./helpers/mmdb-writer');
const { writeTemp } = require('./helpers/tmp');
const ipdex = require('..');

test('dropped in-memory readers do not pile up', async () => {
  const db = w.writeDatabase({
    ipVersion: 4,
    networks: [['1.0.0.0/8', { a: 1 }]],
    extraData: [w.bytes(Buffer.alloc(16 * 1024 * 1024, 7))],
  });
  const file = writeTemp(db.buffer);
  const before = process.memoryUsage.rss();
  let peak = before;
  for (let i = 0; i < 48; i++) {
    assert.deepEqual(ipdex.openReader(file, 'memory').get('1.2.3.4'), { a: 1 });
    peak = Math.max(peak, process.memoryUsage.rss());
    await new Promise((resolve) => setImmediate(resolve));
  }
  // 48 readers of 16 MiB each would hold 768 MiB if nothing ran the collector.
  const growth = (peak - before) / 2 ** 20;
  assert.ok(growth < 400, `peak RSS grew by ${growth.toFixed(0)} MiB`);
});

test('a closed reader gives back its decode caches without waiting for its finalizer', () => {
  // Every reader stays referenced, so no finalizer can run: what grows is what closed readers
  // and cursors still hold. Their caches took about 270 KB each once a record was decoded.
  const sample = require.resolve('../sample/sample.mmdb');
  const kept = [];
  const cycle = () => {
    const reader = ipdex.openReader(sample);
    assert.ok(reader.get('192.0.2.1'));
    reader.getMany(['198.51.100.1', '2001:db8::1']);
    const cursor = reader.networkCursor();
    assert.ok(cursor.nextPage(4).length > 0);
    cursor.close();
    reader.close();
    kept.push(reader, cursor);
  };
  for (let i = 0; i < 50; i++) cycle();
  const before = process.memoryUsage.rss();
  for (let i = 0; i < 500; i++) cycle();
  const growth = (process.memoryUsage.rss() - before) / 2 ** 20;
  assert.ok(growth < 40, `500 closed readers hold ${growth.toFixed(0)} MiB`);
});
