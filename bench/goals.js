'use strict';

// The goals of the bench's ratios, each a ratio to reach at least: by measurement (its `goal`
// key, else its name), what it is measured against (the compare entry's label), and the kind of
// records of the database it holds for (databases.js: `one-string`, `flat`, `nested`; `all` for
// every database, those of `--db FILE` too). The table's and `--all`'s measurements take them
// from here, so that each ratio carries its goal in the JSON lines and the chart.
//
// `get` builds a one-string record at 0.85 of the rate at which the core parses the address
// text and walks the tree, a flat record at least as fast as JSON.parse of its text and a
// nested one twice as fast; a batch of getMany saves a fixed share of the per-call cost; a
// one-field path spares decoding and building the rest of a nested record. The others are
// `--all`'s, set on the nested database: getJson against get + JSON.stringify, a cache of
// 10,000 on a repeated-address mix, the walks against JSON.parse of the networks' records, and
// opening a large file as fast as a 1 MB one.
const GOALS = {
  get: {
    'JSON.parse': { flat: 1, nested: 2 },
    "the core's lookup of the text": { 'one-string': 0.85 },
  },
  'getMany (batches of 1000)': { get: { all: 1.3 } },
  getPath: { get: { nested: 5 } },
  getJson: { 'get + JSON.stringify': { nested: 2.5 } },
  'get (cache 10000, repeated mix)': { uncached: { nested: 5 } },
  'walk all networks (whole records)': { 'JSON.parse': { nested: 1.5 } },
  'walk all networks (record cache on)': { 'JSON.parse': { nested: 5 } },
  'open (mmap) + close': { 'the 1 MB file': { all: 1 } },
};

// The measurement with its `compare` entries ([label, other]) given the goals that hold for
// `records`, as a third element.
function withGoals(measurement, records) {
  const goals = GOALS[measurement.goal ?? measurement.name];
  if (!goals || !measurement.compare) return measurement;
  const compare = measurement.compare.map(([label, other]) => {
    const byKind = goals[label] ?? {};
    const target = byKind[records] ?? byKind.all;
    return target === undefined ? [label, other] : [label, other, target];
  });
  return { ...measurement, compare };
}

module.exports = { GOALS, withGoals };
