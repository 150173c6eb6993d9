'use strict';

// The per-reader record cache: identity of cached records, the two-segment eviction policy and
// its counters, and how the cache lives through clearCache, close, load and reloadFromFile.

const test = require('node:test');
const assert = require('node:assert/strict');

const ipdex = require('../index.js');
const { writeDatabase, EMPTY, uint64 } = require('./helpers/mmdb-writer.js');
const { writeTemp } = require('./helpers/tmp.js');

const ZERO_STATS = {
  enabled: false, size: 0, capacity: 0, hits: 0, misses: 0, inserts: 0, evictions: 0,
};

// Record i lives in its own /24 network and has its own data-section offset.
function address(i) {
  return `10.${i >> 8}.${i & 255}.1`;
}

function numberedDatabase(count, tag = 'r') {
  const networks = [];
  for (let i = 0; i < count; i++) networks.push([`10.${i >> 8}.${i & 255}.0/24`, { tag, id: i }]);
  return writeDatabase({ ipVersion: 4, networks });
}

function open(db, cacheSize) {
  return ipdex.openReader(writeTemp(db.buffer), undefined, cacheSize);
}

function stats(reader) {
  return reader.cacheStats();
}

function lookupAll(reader, ids) {
  for (const id of ids) reader.get(address(id));
}

test('without a cache every lookup builds a new record and the stats are all zero', async (t) => {
  const db = numberedDatabase(2);
  const cases = [
    ['openReader without a cache size', () => open(db)],
    ['openReader with null', () => open(db, null)],
    ['openReader with 0', () => open(db, 0)],
    ['the constructor with 0', () => new ipdex.NativeReader(db.buffer, 0)],
  ];
  for (const [name, make] of cases) {
    await t.test(name, () => {
      const reader = make();
      const first = reader.get(address(0));
      const second = reader.get(address(0));
      assert.deepEqual(first, { tag: 'r', id: 0 });
      assert.deepEqual(second, first);
      assert.notEqual(second, first);
      const report = reader.cacheStats();
      assert.deepEqual(report, ZERO_STATS);
      assert.deepEqual(Object.keys(report), Object.keys(ZERO_STATS));
      assert.notEqual(reader.cacheStats(), report);
    });
  }
});

test('every way of opening gives the reader its cache', async () => {
  const db = numberedDatabase(1);
  const path = writeTemp(db.buffer);
  const readers = [
    ipdex.openReader(path, 'memory', 7),
    await ipdex.openReaderAsync(path, 'mmap', 7),
    new ipdex.NativeReader(db.buffer, 7),
  ];
  for (const reader of readers) {
    assert.equal(reader.get(address(0)), reader.get(address(0)));
    assert.deepEqual(stats(reader), {
      enabled: true, size: 1, capacity: 7, hits: 1, misses: 1, inserts: 1, evictions: 0,
    });
  }
});

test('all addresses whose records share one offset share one cached object', () => {
  const shared = { city: 'Shared' };
  const db = writeDatabase({
    ipVersion: 4,
    networks: [
      ['1.0.0.0/24', shared],
      ['2.0.0.0/24', { city: 'Shared' }], // same encoding, so the same offset
      ['3.0.0.0/24', { city: 'Other' }],
    ],
  });
  const reader = open(db, 10);
  const first = reader.get('1.0.0.1');
  assert.deepEqual(stats(reader), {
    enabled: true, size: 1, capacity: 10, hits: 0, misses: 1, inserts: 1, evictions: 0,
  });
  first.added = 42;

  assert.equal(reader.get('1.0.0.1'), first, 'same address');
  assert.equal(reader.get('1.0.0.200'), first, 'same network');
  assert.equal(reader.get('2.0.0.7'), first, 'another network with the same record');
  assert.equal(reader.getWithPrefixLength('2.0.0.8')[0], first);
  const many = reader.getMany(['1.0.0.3', '3.0.0.1', '3.0.0.2']);
  assert.equal(many[0], first);
  assert.equal(many[1], many[2]);
  assert.deepEqual(many[1], { city: 'Other' });
  assert.equal(reader.get('2.0.0.9').added, 42, 'a change to a cached record is seen later');

  assert.deepEqual(stats(reader), {
    enabled: true, size: 2, capacity: 10, hits: 7, misses: 2, inserts: 2, evictions: 0,
  });
});

test('capacity 1 is a plain LRU of one entry', () => {
  const reader = open(numberedDatabase(2), 1);
  const a = reader.get(address(0));
  reader.get(address(1));
  const again = reader.get(address(0));
  assert.notEqual(again, a);
  assert.deepEqual(stats(reader), {
    enabled: true, size: 1, capacity: 1, hits: 0, misses: 3, inserts: 3, evictions: 2,
  });
});

test('capacity 5: a promotion into the full protected segment demotes, it does not evict', () => {
  // One protected entry, four probationary ones.
  const reader = open(numberedDatabase(6), 5);
  const [A, B, C, D, E, F] = [0, 1, 2, 3, 4, 5];
  const a = reader.get(address(A));
  lookupAll(reader, [A, B]);
  const b = reader.get(address(B));
  assert.deepEqual(stats(reader), {
    enabled: true, size: 2, capacity: 5, hits: 2, misses: 2, inserts: 2, evictions: 0,
  });

  // A went back to the probationary MRU end; four new records push it out, B stays protected.
  lookupAll(reader, [C, D, E, F]);
  assert.equal(stats(reader).evictions, 1);
  assert.equal(reader.get(address(B)), b);
  const a2 = reader.get(address(A));
  assert.notEqual(a2, a);
  assert.deepEqual(stats(reader), {
    enabled: true, size: 5, capacity: 5, hits: 3, misses: 7, inserts: 7, evictions: 2,
  });
});

test('up to 10000 a record hit once is protected; above, the cache is a plain LRU', async (t) => {
  const db = numberedDatabase(10002);
  // 10000: only the record hit once fills the protected segment, so one plus 8000 entries stay.
  for (const [capacity, size, survives] of [[10000, 8001, true], [10001, 10001, false]]) {
    await t.test(`capacity ${capacity}`, () => {
      const reader = open(db, capacity);
      const first = reader.get(address(0));
      assert.equal(reader.get(address(0)), first);
      for (let i = 1; i <= 10001; i++) reader.get(address(i));
      const report = stats(reader);
      assert.equal(report.inserts, 10002);
      assert.equal(report.size, size);
      assert.equal(report.evictions, 10002 - size);
      assert.equal(reader.get(address(0)) === first, survives);
    });
  }
});

// A reference model of the two-segment policy; Maps keep insertion order, so the first key is
// the least recently used one.
class ModelCache {
  constructor(capacity) {
    this.protectedCapacity = capacity <= 10000 ? Math.floor(capacity / 5) : 0;
    this.probationaryCapacity = capacity - this.protectedCapacity;
    this.probationary = new Map();
    this.protected = new Map();
    this.counters = { hits: 0, misses: 0, inserts: 0, evictions: 0 };
  }

  // True on a hit.
  lookup(key) {
    if (this.protected.delete(key)) {
      this.protected.set(key, true);
      this.counters.hits++;
      return true;
    }
    if (this.probationary.delete(key)) {
      if (this.protectedCapacity === 0) {
        this.probationary.set(key, true);
      } else {
        if (this.protected.size === this.protectedCapacity) {
          const demoted = this.protected.keys().next().value;
          this.protected.delete(demoted);
          this.probationary.set(demoted, true);
        }
        this.protected.set(key, true);
      }
      this.counters.hits++;
      return true;
    }
    this.counters.misses++;
    this.counters.inserts++;
    if (this.probationary.size === this.probationaryCapacity) {
      this.probationary.delete(this.probationary.keys().next().value);
      this.counters.evictions++;
    }
    this.probationary.set(key, true);
    return false;
  }

  clear() {
    this.probationary.clear();
    this.protected.clear();
  }

  get size() {
    return this.probationary.size + this.protected.size;
  }
}

function random(seed) {
  return () => {
    seed = (seed + 0x6d2b79f5) | 0;
    let x = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    x = (x + Math.imul(x ^ (x >>> 7), 61 | x)) ^ x;
    return ((x ^ (x >>> 14)) >>> 0) / 4294967296;
  };
}

test('hits, misses and identity follow the two-segment policy while the cache grows', async (t) => {
  // Half of the lookups go to a hot set a little larger than the protected segment, so that
  // promotions, demotions and evictions all happen. The cache is cleared halfway through.
  const cases = [
    { capacity: 1, records: 6, hot: 2, steps: 400 },
    { capacity: 4, records: 12, hot: 3, steps: 600 },
    { capacity: 7, records: 30, hot: 3, steps: 1500 },
    { capacity: 10, records: 40, hot: 4, steps: 1500 },
    { capacity: 3000, records: 5000, hot: 800, steps: 30000 },
    { capacity: 20000, records: 30000, hot: 3000, steps: 60000 },
    { capacity: 4294967295, records: 5000, hot: 500, steps: 12000 },
  ];
  const databases = new Map();
  for (const { capacity, records, hot, steps } of cases) {
    await t.test(`capacity ${capacity}`, () => {
      if (!databases.has(records)) databases.set(records, numberedDatabase(records));
      const reader = open(databases.get(records), capacity);
      const model = new ModelCache(capacity);
      const next = random(capacity);
      const last = new Map();
      for (let step = 0; step < steps; step++) {
        if (step === steps >> 1) {
          reader.clearCache();
          model.clear();
        }
        const id = Math.floor(next() * (next() < 0.5 ? hot : records));
        const record = reader.get(address(id));
        const hit = model.lookup(id);
        if (hit) {
          assert.equal(record, last.get(id), `step ${step}: record ${id} should be a hit`);
        } else {
          assert.notEqual(record, last.get(id), `step ${step}: record ${id} should be a miss`);
          assert.equal(record.id, id);
          last.set(id, record);
        }
      }
      assert.deepEqual(stats(reader), {
        enabled: true, size: model.size, capacity, ...model.counters,
      });
      assert.ok(model.counters.hits > 0 && model.counters.misses > 0);
    });
  }
});

test('an address without a record changes no counter', () => {
  const db = writeDatabase({
    ipVersion: 4,
    networks: [['10.0.0.0/8', { id: 'ten' }], ['10.1.0.0/16', EMPTY]],
  });
  const reader = open(db, 10);
  reader.get('10.0.0.1');
  reader.get('10.0.0.1');
  const before = stats(reader);
  assert.equal(reader.get('10.1.2.3'), null);
  assert.equal(reader.get('192.0.2.1'), null);
  assert.deepEqual(reader.getMany(['10.1.0.1', '11.0.0.1']), [null, null]);
  assert.deepEqual(stats(reader), before);
});

test('only records that decode to objects are stored', async (t) => {
  const cases = [
    ['a string', 'text', false],
    ['a number', 7, false],
    ['a boolean', true, false],
    ['a uint64', uint64(5n), false],
    ['an array', ['x', 'y'], true],
    ['bytes', Buffer.from([1, 2, 3]), true],
  ];
  for (const [name, value, stored] of cases) {
    await t.test(name, () => {
      const reader = open(writeDatabase({ ipVersion: 4, networks: [['1.0.0.0/8', value]] }), 10);
      const first = reader.get('1.2.3.4');
      const second = reader.get('1.2.3.4');
      assert.deepEqual(second, first);
      if (stored) {
        assert.equal(second, first);
        assert.deepEqual(stats(reader), {
          enabled: true, size: 1, capacity: 10, hits: 1, misses: 1, inserts: 1, evictions: 0,
        });
      } else {
        assert.deepEqual(stats(reader), {
          enabled: true, size: 0, capacity: 10, hits: 0, misses: 2, inserts: 0, evictions: 0,
        });
      }
    });
  }
});

test('clearCache empties the cache and keeps its counters', () => {
  const reader = open(numberedDatabase(3), 10);
  const a = reader.get(address(0));
  lookupAll(reader, [0, 1, 2, 1]);
  const before = stats(reader);
  assert.equal(before.size, 3);

  assert.equal(reader.clearCache(), undefined);
  assert.deepEqual(stats(reader), { ...before, size: 0 });

  const a2 = reader.get(address(0));
  assert.notEqual(a2, a);
  assert.deepEqual(a2, a);
  assert.deepEqual(stats(reader), {
    ...before, size: 1, misses: before.misses + 1, inserts: before.inserts + 1,
  });
  assert.equal(reader.get(address(0)), a2);
});

test('cacheStats and clearCache work on a closed reader', async (t) => {
  await t.test('with a cache', () => {
    const reader = open(numberedDatabase(2), 10);
    lookupAll(reader, [0, 0, 1]);
    const before = stats(reader);
    reader.close();
    assert.deepEqual(stats(reader), { ...before, size: 0 });
    assert.equal(reader.clearCache(), undefined);
    assert.deepEqual(stats(reader), { ...before, size: 0 });
  });
  await t.test('without a cache', () => {
    const reader = open(numberedDatabase(1));
    reader.close();
    assert.deepEqual(stats(reader), ZERO_STATS);
    assert.equal(reader.clearCache(), undefined);
  });
});

test('a replaced database starts with an empty cache and the old counters', async (t) => {
  const older = numberedDatabase(2, 'old');
  const newer = numberedDatabase(2, 'new');
  const cases = [
    ['load', (reader) => reader.load(newer.buffer)],
    ['reloadFromFile', (reader) => reader.reloadFromFile(writeTemp(newer.buffer))],
  ];
  for (const [name, replace] of cases) {
    await t.test(name, () => {
      const reader = open(older, 10);
      lookupAll(reader, [0, 0, 1]);
      const before = stats(reader);
      replace(reader);
      assert.deepEqual(stats(reader), { ...before, size: 0 });
      assert.deepEqual(reader.get(address(0)), { tag: 'new', id: 0 });
      assert.equal(stats(reader).misses, before.misses + 1);
    });
  }
});

test('the largest cache size opens without reserving memory for its capacity', () => {
  const db = numberedDatabase(3000);
  const rssBefore = process.memoryUsage().rss;
  const readers = [];
  for (let i = 0; i < 4; i++) readers.push(open(db, -1));
  for (const reader of readers) lookupAll(reader, Array.from({ length: 3000 }, (_, i) => i));
  const grown = process.memoryUsage().rss - rssBefore;
  assert.ok(grown < 256 * 1024 * 1024, `resident memory grew by ${grown} bytes`);
  for (const reader of readers) {
    assert.deepEqual(stats(reader), {
      enabled: true, size: 3000, capacity: 4294967295, hits: 0, misses: 3000, inserts: 3000,
      evictions: 0,
    });
    const record = reader.get(address(2999));
    assert.equal(reader.get(address(2999)), record);
  }
});
