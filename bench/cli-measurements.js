'use strict';

// Measurements of what the command line adds on top of the reader: the step walk and merge of
// `ipdex diff` over texts already made (what native JSON pages will hand it), the JSON texts of
// lookups, and the native summary of `ipdex inspect`.

const { toJson } = require('../lib/cli/common');
const { diffChanges, mergeHalves } = require('../lib/cli/diff-walk');
const { lookupJson } = require('../lib/cli/json-records');

// Every network, unassigned ones included, in pages of [network, text|null].
function textPages(reader) {
  const cursor = reader.networkCursor(null, false, true);
  const pages = [];
  for (let page = cursor.nextPage(4096); page.length > 0; page = cursor.nextPage(4096)) {
    pages.push(page.map(([network, record]) => [network, record === null ? null : toJson(record, '', '')]));
  }
  cursor.close();
  return pages;
}

// The same pages with one record in 97 changed: texts equal in content but not in identity,
// as two files give them.
function changedCopy(pages) {
  let n = 0;
  return pages.map((page) =>
    page.map(([network, text]) => [network, text === null ? null : ++n % 97 === 0 ? `${text} ` : ` ${text}`.slice(1)]),
  );
}

const cliMeasurements = [
  {
    name: 'diff step walk + merge (texts given)',
    unit: 'networks per second',
    prepare: ({ reader }) => {
      const before = textPages(reader);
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
    name: 'lookup JSON texts (batches of 4096)',
    unit: 'lookups per second',
    compare: [['getMany', 'getMany (batches of 1000)']],
    prepare: ({ reader, addresses }) => {
      const batches = [];
      for (let i = 0; i < addresses.length; i += 4096) batches.push(addresses.slice(i, i + 4096));
      return { operations: addresses.length, pass: () => batches.forEach((batch) => lookupJson(reader, batch)) };
    },
  },
  {
    name: 'inspect (whole database)',
    unit: 'networks per second',
    prepare: ({ reader }) => ({ operations: reader.inspect().networks, pass: () => reader.inspect() }),
  },
];

module.exports = { cliMeasurements };
