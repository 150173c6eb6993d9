'use strict';

// The measurements `npm run bench -- --all` makes. Each `prepare` returns the pass to time and the
// number of operations one pass performs; `compare` lists ratios printed against others (their
// goals are in goals.js).
const { jsonText, batches } = require('./lookups');

// A repeated-address mix: lookups drawn with a skew from a small pool, as a server sees them.
function repeatedMix(addresses, rand) {
  const pool = addresses.slice(0, Math.min(2000, addresses.length));
  return addresses.map(() => pool[Math.floor(pool.length * rand() * rand())]);
}

// Walks every network with pages of 1000; returns the count and the peak RSS growth seen.
function walk(reader, path) {
  const cursor = reader.networkCursor(undefined, false, false, false, path ?? undefined);
  const start = process.memoryUsage.rss();
  let peak = start;
  let count = 0;
  for (let page = cursor.nextPage(1000); page.length > 0; page = cursor.nextPage(1000)) {
    count += page.length;
    if ((count & 0xffff) < 1000) peak = Math.max(peak, process.memoryUsage.rss());
  }
  cursor.close();
  return { count, peakGrowth: peak - start };
}

// Walks every network with pages of 1000, as text: records stringified from nextPage, or the
// text nextJsonPage writes. Returns the count.
function textWalk(reader, jsonPages) {
  const cursor = reader.networkCursor();
  let count = 0;
  for (;;) {
    const page = jsonPages ? cursor.nextJsonPage(1000) : cursor.nextPage(1000);
    if (page.length === 0) break;
    count += page.length;
    if (!jsonPages) for (const entry of page) entry[1] = JSON.stringify(entry[1]);
    sink += page[page.length - 1][1].length;
  }
  cursor.close();
  return count;
}

// How many networks share each record a page decodes: what a record cache saves a walk.
function sharing(reader) {
  const cursor = reader.networkCursor();
  let networks = 0;
  let records = 0;
  for (let page = cursor.nextPage(1000); page.length > 0; page = cursor.nextPage(1000)) {
    networks += page.length;
    records += new Set(page.map(([, record]) => record)).size;
  }
  cursor.close();
  return networks / records;
}

// Opening and closing a database of one network whose record is `extra` plus { a: 1 }.
function openSmallFile(label, extra) {
  return {
    name: `open (mmap) + close (${label})`,
    unit: 'opens per second',
    prepare: ({ ipdex }) => {
      const { writeDatabase } = require('../test/helpers/mmdb-writer');
      const fs = require('node:fs');
      const os = require('node:os');
      const path = require('node:path');
      const small = path.join(os.tmpdir(), `ipdex-bench-${label.replace(/ /g, '-')}-${process.pid}.mmdb`);
      const record = { a: 1, ...extra };
      fs.writeFileSync(small, writeDatabase({ ipVersion: 6, networks: [['1.2.3.0/24', record]] }).buffer);
      return {
        operations: 200,
        pass: () => {
          for (let i = 0; i < 200; i++) ipdex.openReader(small).close();
        },
        cleanup: () => fs.rmSync(small, { force: true }),
      };
    },
  };
}

let sink = 0;
const count = (value) => {
  sink += value === null ? 1 : 0;
};

const measurements = [
  openSmallFile('tiny file', {}),
  // Larger than the pages the kernel maps around the first fault at the end of the file (the
  // metadata), so it opens at the rate any larger file does when opening does not depend on size.
  openSmallFile('1 MB file', { pad: Buffer.alloc(1 << 20) }),
  {
    name: 'open (mmap) + close',
    unit: 'opens per second',
    compare: [['the 1 MB file', 'open (mmap) + close (1 MB file)'], ['the tiny file', 'open (mmap) + close (tiny file)']],
    prepare: ({ ipdex, file }) => ({
      operations: 200,
      pass: () => {
        for (let i = 0; i < 200; i++) ipdex.openReader(file).close();
      },
    }),
  },
  {
    name: 'JSON.parse of record text',
    prepare: ({ reader, addresses }) => {
      const texts = addresses.map((a) => jsonText(reader.get(a)));
      return { operations: texts.length, pass: () => texts.forEach((t) => count(JSON.parse(t))) };
    },
  },
  {
    name: 'get (no cache)',
    goal: 'get',
    compare: [['JSON.parse', 'JSON.parse of record text']],
    prepare: ({ reader, addresses }) => ({
      operations: addresses.length,
      pass: () => addresses.forEach((a) => count(reader.get(a))),
    }),
  },
  {
    name: 'get + JSON.stringify (no cache)',
    prepare: ({ reader, addresses }) => ({
      operations: addresses.length,
      pass: () => addresses.forEach((a) => count(JSON.stringify(reader.get(a)))),
    }),
  },
  {
    name: 'getJson',
    compare: [['get + JSON.stringify', 'get + JSON.stringify (no cache)']],
    prepare: ({ reader, addresses }) => ({
      operations: addresses.length,
      pass: () => addresses.forEach((a) => count(reader.getJson(a))),
    }),
  },
  {
    name: 'get (no cache, repeated mix)',
    prepare: ({ reader, addresses, mulberry32 }) => {
      const mix = repeatedMix(addresses, mulberry32(11));
      return { operations: mix.length, pass: () => mix.forEach((a) => count(reader.get(a))) };
    },
  },
  {
    name: 'get (cache 10000, repeated mix)',
    compare: [['uncached', 'get (no cache, repeated mix)']],
    prepare: ({ ipdex, file, addresses, mulberry32 }) => {
      const mix = repeatedMix(addresses, mulberry32(11));
      const cached = ipdex.openReader(file, 'mmap', 10000);
      return {
        operations: mix.length,
        pass: () => mix.forEach((a) => count(cached.get(a))),
        cleanup: () => cached.close(),
      };
    },
  },
  {
    name: 'bound get (no cache)',
    compare: [['get', 'get (no cache)']],
    prepare: ({ reader, addresses }) => {
      const get = reader.bindGet();
      return { operations: addresses.length, pass: () => addresses.forEach((a) => count(get(a))) };
    },
  },
  {
    name: 'getMany (batches of 1000)',
    compare: [['get', 'get (no cache)']],
    prepare: ({ reader, addresses }) => {
      const list = batches(addresses, 1000);
      return { operations: addresses.length, pass: () => list.forEach((b) => count(reader.getMany(b))) };
    },
  },
  {
    name: "getPath(['country','iso_code'])",
    goal: 'getPath',
    compare: [['get', 'get (no cache)']],
    prepare: ({ reader, addresses }) => {
      const path = ['country', 'iso_code'];
      return { operations: addresses.length, pass: () => addresses.forEach((a) => count(reader.getPath(a, path))) };
    },
  },
  {
    name: 'getCompiledPath (same path)',
    compare: [['get', 'get (no cache)']],
    prepare: ({ reader, addresses }) => {
      const id = reader.compilePath(['country', 'iso_code']);
      return { operations: addresses.length, pass: () => addresses.forEach((a) => count(reader.getCompiledPath(a, id))) };
    },
  },
  {
    name: 'getManyCompiledPath (batches of 1000)',
    compare: [['get', 'get (no cache)']],
    prepare: ({ reader, addresses }) => {
      const id = reader.compilePath(['country', 'iso_code']);
      const list = batches(addresses, 1000);
      return { operations: addresses.length, pass: () => list.forEach((b) => count(reader.getManyCompiledPath(b, id))) };
    },
  },
  {
    name: 'getPaths (3 paths)',
    compare: [['get', 'get (no cache)']],
    prepare: ({ reader, addresses }) => {
      const paths = [['country', 'iso_code'], ['city', 'names', 'en'], ['location', 'latitude']];
      return { operations: addresses.length, pass: () => addresses.forEach((a) => count(reader.getPaths(a, paths))) };
    },
  },
  {
    name: 'JSON.parse of network record text',
    prepare: ({ reader }) => {
      const cursor = reader.networkCursor();
      const texts = [];
      while (texts.length < 50000) {
        const page = cursor.nextPage(1000);
        if (page.length === 0) break;
        for (const [, record] of page) texts.push(jsonText(record));
      }
      cursor.close();
      return { operations: texts.length, pass: () => texts.forEach((t) => count(JSON.parse(t))) };
    },
  },
  {
    name: 'walk all networks (whole records)',
    unit: 'networks per second',
    compare: [['JSON.parse', 'JSON.parse of network record text']],
    prepare: ({ reader }) => {
      const { count: networks, peakGrowth } = walk(reader, null);
      return {
        operations: networks,
        pass: () => walk(reader, null),
        note: `peak RSS growth ${(peakGrowth / 1e6).toFixed(1)} MB`,
      };
    },
  },
  {
    name: 'walk all networks (record cache on)',
    unit: 'networks per second',
    compare: [['JSON.parse', 'JSON.parse of network record text']],
    prepare: ({ ipdex, file }) => {
      const cached = ipdex.openReader(file, 'mmap', 10000);
      const { count: networks } = walk(cached, null);
      return {
        operations: networks,
        pass: () => walk(cached, null),
        cleanup: () => cached.close(),
        note: `${sharing(cached).toFixed(1)} networks per record decoded`,
      };
    },
  },
  {
    name: 'walk all networks (stringify records)',
    unit: 'networks per second',
    prepare: ({ reader }) => ({ operations: textWalk(reader, false), pass: () => textWalk(reader, false) }),
  },
  {
    name: 'walk all networks (JSON pages)',
    unit: 'networks per second',
    compare: [['stringified records', 'walk all networks (stringify records)']],
    prepare: ({ reader }) => ({ operations: textWalk(reader, true), pass: () => textWalk(reader, true) }),
  },
  {
    name: 'walk all networks (one-field path)',
    unit: 'networks per second',
    prepare: ({ reader }) => {
      const path = ['country', 'iso_code'];
      const { count: networks, peakGrowth } = walk(reader, path);
      return {
        operations: networks,
        pass: () => walk(reader, path),
        note: `peak RSS growth ${(peakGrowth / 1e6).toFixed(1)} MB`,
      };
    },
  },
  {
    // Records as the reader gives them, each checked and encoded by the writer, then laid out.
    name: 'write a database (insert + toBuffer)',
    unit: 'networks per second',
    compare: [['JSON.parse', 'JSON.parse of network record text']],
    prepare: ({ reader }) => {
      const { createWriter } = require('../writer.js');
      const cursor = reader.networkCursor();
      const entries = [];
      while (entries.length < 100000) {
        const page = cursor.nextPage(1000);
        if (page.length === 0) break;
        entries.push(...page);
      }
      cursor.close();
      return {
        operations: entries.length,
        pass: () => {
          const writer = createWriter({ databaseType: 'bench', buildEpoch: 0 });
          for (const [network, record] of entries) writer.insert(network, record);
          count(writer.toBuffer().length > 0 ? 1 : null);
        },
      };
    },
  },
  ...require('./cli-measurements').cliMeasurements,
];

module.exports = { measurements, sink: () => sink };
