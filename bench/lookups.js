'use strict';

// The lookup measurements of the bench's table, made on each database and address list: the
// members that look up one address, each as a ratio of `get` (and `get` of JSON.parse of the
// same records' text, and of the core's own lookup of the address text). `onePath` is a path of
// one field that every record of the database has, such as ['country', 'iso_code'].

const { withGoals } = require('./goals');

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

// What a program does with a record once it has it, to show a faster lookup that makes objects
// slower to use: `read` reads a few properties (up to three top-level keys of the first record
// and the one-field path), `stringify` writes the record as JSON. Both return a number, for
// the caller to keep.
function recordUse(sample, onePath) {
  const keys = sample !== null && typeof sample === 'object' ? Object.keys(sample).slice(0, 3) : [];
  const read = (record) => {
    let n = 0;
    for (const key of keys) if (record[key] !== undefined) n++;
    let value = record;
    for (const step of onePath) value = value == null ? value : value[step];
    return value === undefined ? n : n + 1;
  };
  const stringify = (record) => jsonText(record).length;
  return { read, stringify };
}

function batches(addresses, size) {
  const out = [];
  for (let i = 0; i < addresses.length; i += size) out.push(addresses.slice(i, i + size));
  return out;
}

// get followed by a use of the record, beside JSON.parse of the record's text followed by the
// same use: what a program pays for its records, their making and their use together.
function useMeasurements(onePath) {
  const uses = [
    ['a read of a few properties', 'read', 'the read'],
    ['JSON.stringify of it', 'stringify', 'JSON.stringify'],
  ];
  return uses.flatMap(([what, use, short]) => {
    const parsed = `JSON.parse of the record text, then ${what}`;
    return [
      {
        name: parsed,
        prepare: ({ reader, addresses }) => {
          const texts = addresses.map((a) => jsonText(reader.get(a)));
          const apply = recordUse(reader.get(addresses[0]), onePath)[use];
          return { operations: texts.length, pass: () => texts.forEach((t) => count(apply(JSON.parse(t)))) };
        },
      },
      {
        name: `get, then ${what}`,
        compare: [
          ['get', 'get'],
          [`JSON.parse and ${short}`, parsed],
        ],
        prepare: ({ reader, addresses }) => {
          const apply = recordUse(reader.get(addresses[0]), onePath)[use];
          return { operations: addresses.length, pass: () => addresses.forEach((a) => count(apply(reader.get(a)))) };
        },
      },
    ];
  });
}

// `records`: the kind of the database's records (databases.js), or undefined for another
// database; the measurements carry the goals of goals.js that hold for it.
function lookupMeasurements(onePath, records) {
  const pathText = onePath.map((step) => JSON.stringify(step).replace(/"/g, "'")).join(',');
  const list = [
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
    ...useMeasurements(onePath),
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
      goal: 'getPath',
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
  return list.map((measurement) => withGoals(measurement, records));
}

module.exports = { lookupMeasurements, jsonText, recordUse, batches, CORE_LOOKUP, sink: () => sink };
