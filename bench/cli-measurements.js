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
    name: 'inspect (whole database)',
    unit: 'networks per second',
    prepare: ({ reader }) => ({ operations: reader.inspect().networks, pass: () => reader.inspect() }),
  },
];

module.exports = { cliMeasurements };
