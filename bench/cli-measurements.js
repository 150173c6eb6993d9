'use strict';

// Measurements of what the command line adds on top of the reader: the step walk and merge of
// `ipdex diff` over texts already made (what native JSON pages will hand it), the JSON texts of
// lookups, and the native summary of `ipdex inspect`.

const { diffChanges, mergeHalves } = require('../lib/cli/diff-walk');
const { jsonPages } = require('../lib/cli/json-records');

// Every network, unassigned ones included, in pages of [network, text|null], as diff reads them.
function textPages(ipdex, file) {
  const reader = ipdex.openReader(file, 'mmap', 16384);
  const pages = [...jsonPages(reader, { reportUnassigned: true })];
  reader.close();
  return pages;
}

// The same pages with one network in 97 changed, and texts equal in content but not the same
// strings, as two files give them.
function changedCopy(pages) {
  const copies = new Map();
  const copy = (text) => {
    let made = copies.get(text);
    if (made === undefined) copies.set(text, (made = Buffer.from(text).toString()));
    return made;
  };
  let n = 0;
  return pages.map((page) =>
    page.map(([network, text]) => [network, text === null ? null : ++n % 97 === 0 ? `${text} ` : copy(text)]),
  );
}

// The path of a string at the top level of the first record, e.g. ['country_code'] (a key
// naming a country first), or null.
function firstStringLeaf(reader) {
  for (const page of jsonPages(reader, { pageSize: 1 })) {
    const record = JSON.parse(page[0][1]);
    const keys = Object.keys(record).filter((name) => typeof record[name] === 'string');
    const key = keys.find((name) => name.includes('country')) ?? keys[0];
    return key === undefined ? null : [key];
  }
  return null;
}

const cliMeasurements = [
  {
    name: 'diff step walk + merge (texts given)',
    unit: 'networks per second',
    prepare: ({ ipdex, file }) => {
      const before = textPages(ipdex, file);
      const after = changedCopy(before);
      const entries = before.reduce((sum, page) => sum + page.length, 0);
      const pass = () => {
        let changes = 0;
        for (const change of mergeHalves(diffChanges(before.values(), after.values()))) changes += change.prefix > 0;
        return changes;
      };
      return { operations: 2 * entries, pass, note: `${entries} networks a side, ${pass()} changes` };
    },
  },
  {
    name: 'lookup output lines (batches of 4096)',
    unit: 'lookups per second',
    compare: [['getMany', 'getMany (batches of 1000)']],
    prepare: ({ reader, addresses }) => {
      const batches = [];
      for (let i = 0; i < addresses.length; i += 4096) batches.push(addresses.slice(i, i + 4096));
      return { operations: addresses.length, pass: () => batches.forEach((batch) => reader.getManyJsonLines(batch)) };
    },
  },
  {
    // The figure to quote for DB-IP's city file: `npm run bench -- --all --db-kind dbip-city --only map`.
    name: 'map of the IPv4 space, 1024 a side',
    unit: 'pixels per second',
    prepare: ({ reader }) => {
      const { map } = require('../lib/map/index.js');
      const { pngOf } = require('../lib/map/render.js');
      const path = firstStringLeaf(reader);
      const pass = () => pngOf(map(reader, { size: 1024, path }));
      return { operations: 1024 * 1024, pass, note: `by ${path === null ? 'coverage' : JSON.stringify(path)}, PNG included` };
    },
  },
  {
    name: 'inspect (whole database)',
    unit: 'networks per second',
    prepare: ({ reader }) => ({ operations: reader.inspect().networks, pass: () => reader.inspect() }),
  },
];

module.exports = { cliMeasurements };
