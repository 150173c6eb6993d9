'use strict';

// The measurements `npm run bench` makes, in order. Each returns {name, per_second, passes}
// (or null to skip); `compare` lists ratios printed against earlier measurements.

function jsonText(value) {
  return JSON.stringify(value, (_, v) =>
    typeof v === 'bigint' ? v.toString() : v && v.type === 'Buffer' ? v.data : v,
  );
}

// A repeated-address mix: lookups drawn with a skew from a small pool, as a server sees them.
function repeatedMix(addresses, rand, count) {
  const pool = addresses.slice(0, Math.min(2000, addresses.length));
  const mix = [];
  for (let i = 0; i < count; i++) mix.push(pool[Math.floor(pool.length * rand() * rand())]);
  return mix;
}

const measurements = [
  {
    name: 'open (mmap) + close',
    run({ ipdex, file, passes, measure }) {
      return measure('open (mmap) + close', passes, 200, () => {
        for (let i = 0; i < 200; i++) ipdex.openReader(file).close();
      });
    },
  },
  {
    name: 'JSON.parse of record text',
    run({ reader, addresses, passes, measure }) {
      const texts = addresses.map((a) => jsonText(reader.get(a)));
      let sink = 0;
      const result = measure('JSON.parse of record text', passes, texts.length, () => {
        for (const text of texts) sink += JSON.parse(text) === null ? 1 : 0;
      });
      return sink >= 0 ? result : null;
    },
  },
  {
    name: 'get (no cache)',
    compare: [['JSON.parse', 'JSON.parse of record text', 2]],
    run({ reader, addresses, passes, measure }) {
      let sink = 0;
      return measure('get (no cache)', passes, addresses.length, () => {
        for (const a of addresses) sink += reader.get(a) === null ? 1 : 0;
      });
    },
  },
  {
    name: 'get (no cache, repeated mix)',
    run({ reader, addresses, passes, measure, mulberry32 }) {
      const mix = repeatedMix(addresses, mulberry32(11), addresses.length);
      let sink = 0;
      return measure('get (no cache, repeated mix)', passes, mix.length, () => {
        for (const a of mix) sink += reader.get(a) === null ? 1 : 0;
      });
    },
  },
  {
    name: 'get (cache 10000, repeated mix)',
    compare: [['uncached', 'get (no cache, repeated mix)', 5]],
    run({ ipdex, file, addresses, passes, measure, mulberry32 }) {
      const mix = repeatedMix(addresses, mulberry32(11), addresses.length);
      const cached = ipdex.openReader(file, 'mmap', 10000);
      let sink = 0;
      const result = measure('get (cache 10000, repeated mix)', passes, mix.length, () => {
        for (const a of mix) sink += cached.get(a) === null ? 1 : 0;
      });
      cached.close();
      return result;
    },
  },
  {
    name: 'bound get (no cache)',
    compare: [['get', 'get (no cache)']],
    run({ reader, addresses, passes, measure }) {
      const get = reader.bindGet();
      let sink = 0;
      return measure('bound get (no cache)', passes, addresses.length, () => {
        for (const a of addresses) sink += get(a) === null ? 1 : 0;
      });
    },
  },
  {
    name: 'getMany (batches of 1000)',
    compare: [['get', 'get (no cache)', 1.3]],
    run({ reader, addresses, passes, measure }) {
      const batches = [];
      for (let i = 0; i < addresses.length; i += 1000) batches.push(addresses.slice(i, i + 1000));
      let sink = 0;
      return measure('getMany (batches of 1000)', passes, addresses.length, () => {
        for (const batch of batches) sink += reader.getMany(batch).length;
      });
    },
  },
  {
    name: "getPath(['country','iso_code'])",
    compare: [['get', 'get (no cache)', 5]],
    run({ reader, addresses, passes, measure }) {
      const path = ['country', 'iso_code'];
      let sink = 0;
      return measure("getPath(['country','iso_code'])", passes, addresses.length, () => {
        for (const a of addresses) sink += reader.getPath(a, path) === null ? 1 : 0;
      });
    },
  },
  {
    name: 'getCompiledPath (same path)',
    compare: [['get', 'get (no cache)']],
    run({ reader, addresses, passes, measure }) {
      const id = reader.compilePath(['country', 'iso_code']);
      let sink = 0;
      return measure('getCompiledPath (same path)', passes, addresses.length, () => {
        for (const a of addresses) sink += reader.getCompiledPath(a, id) === null ? 1 : 0;
      });
    },
  },
  {
    name: 'getManyCompiledPath (batches of 1000)',
    compare: [['get', 'get (no cache)']],
    run({ reader, addresses, passes, measure }) {
      const id = reader.compilePath(['country', 'iso_code']);
      const batches = [];
      for (let i = 0; i < addresses.length; i += 1000) batches.push(addresses.slice(i, i + 1000));
      let sink = 0;
      return measure('getManyCompiledPath (batches of 1000)', passes, addresses.length, () => {
        for (const batch of batches) sink += reader.getManyCompiledPath(batch, id).length;
      });
    },
  },
  {
    name: 'getPaths (3 paths)',
    compare: [['get', 'get (no cache)']],
    run({ reader, addresses, passes, measure }) {
      const paths = [['country', 'iso_code'], ['city', 'names', 'en'], ['location', 'latitude']];
      let sink = 0;
      return measure('getPaths (3 paths)', passes, addresses.length, () => {
        for (const a of addresses) sink += reader.getPaths(a, paths).length;
      });
    },
  },
  {
    name: 'walk all networks (whole records)',
    unit: 'networks per second',
    run({ reader, passes, measure }) {
      const count = walk(reader, null);
      return measure('walk all networks (whole records)', Math.min(passes, 3), count, () => walk(reader, null));
    },
  },
  {
    name: 'walk all networks (one-field path)',
    unit: 'networks per second',
    run({ reader, passes, measure }) {
      const path = ['country', 'iso_code'];
      const count = walk(reader, path);
      return measure('walk all networks (one-field path)', Math.min(passes, 3), count, () => walk(reader, path));
    },
  },
];

function walk(reader, path) {
  const cursor = reader.networkCursor(undefined, false, false, false, path ?? undefined);
  let count = 0;
  for (let page = cursor.nextPage(1000); page.length > 0; page = cursor.nextPage(1000)) count += page.length;
  cursor.close();
  return count;
}

module.exports = { measurements };
