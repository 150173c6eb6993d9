'use strict';

// The lookup measurements of the bench's table, made on each database and address list: the
// members that look up one address, each as a ratio of `get` (and `get` of JSON.parse of the
// same records' text, and of the core's own lookup of the address text). `onePath` is a path of
// one field that every record of the database has, such as ['country', 'iso_code'].

const CORE_LOOKUP = 'lookup of the address text (core)';

let sink = 0;
const count = (value) => {
  sink += value === null ? 1 : 0;
};

// Record text as JSON.stringify writes it; Buffers and BigInts (none in the bench's databases)
// as their nearest JSON.
function jsonText(value) {
  return JSON.stringify(value, (_, v) => (typeof v === 'bigint' ? v.toString() : v && v.type === 'Buffer' ? v.data : v));
}

function batches(addresses, size) {
  const out = [];
  for (let i = 0; i < addresses.length; i += size) out.push(addresses.slice(i, i + size));
  return out;
}

function lookupMeasurements(onePath) {
  const pathText = onePath.map((step) => JSON.stringify(step).replace(/"/g, "'")).join(',');
  return [
    {
      name: 'JSON.parse of the record text',
      prepare: ({ reader, addresses }) => {
        const texts = addresses.map((a) => jsonText(reader.get(a)));
        return { operations: texts.length, pass: () => texts.forEach((t) => count(JSON.parse(t))) };
      },
    },
    {
      name: 'get',
      compare: [
        ['JSON.parse', 'JSON.parse of the record text'],
        ["the core's lookup of the text", CORE_LOOKUP],
      ],
      prepare: ({ reader, addresses }) => ({
        operations: addresses.length,
        pass: () => addresses.forEach((a) => count(reader.get(a))),
      }),
    },
    {
      name: 'getMany (batches of 1000)',
      compare: [['get', 'get']],
      prepare: ({ reader, addresses }) => {
        const list = batches(addresses, 1000);
        return { operations: addresses.length, pass: () => list.forEach((b) => count(reader.getMany(b))) };
      },
    },
    {
      // The same list through a reader with a record cache: what a cache of this size gives
      // (or costs) on these addresses.
      name: 'get (cache of 10000)',
      compare: [['uncached get', 'get']],
      prepare: ({ ipdex, file, addresses }) => {
        const cached = ipdex.openReader(file, 'mmap', 10000);
        return {
          operations: addresses.length,
          pass: () => addresses.forEach((a) => count(cached.get(a))),
          cleanup: () => cached.close(),
        };
      },
    },
    {
      name: 'getWithPrefixLength',
      compare: [['get', 'get']],
      prepare: ({ reader, addresses }) => ({
        operations: addresses.length,
        pass: () => addresses.forEach((a) => count(reader.getWithPrefixLength(a)[0])),
      }),
    },
    {
      name: `getPath([${pathText}])`,
      compare: [['get', 'get']],
      prepare: ({ reader, addresses }) => ({
        operations: addresses.length,
        pass: () => addresses.forEach((a) => count(reader.getPath(a, onePath))),
      }),
    },
    {
      name: 'bound get',
      compare: [['get', 'get']],
      prepare: ({ reader, addresses }) => {
        const get = reader.bindGet();
        return { operations: addresses.length, pass: () => addresses.forEach((a) => count(get(a))) };
      },
    },
    {
      // The floor of a member call that finds the record and decodes none of it.
      name: 'getPath of a key no record has',
      compare: [['get', 'get']],
      prepare: ({ reader, addresses }) => {
        const absent = ['\u0000 no such key'];
        return { operations: addresses.length, pass: () => addresses.forEach((a) => count(reader.getPath(a, absent))) };
      },
    },
  ];
}

module.exports = { lookupMeasurements, jsonText, batches, CORE_LOOKUP, sink: () => sink };
