'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { tableChart, chartRows, runsOfJsonLines } = require('../bench/chart');
const { lookupMeasurements } = require('../bench/lookups');
const { DATABASES } = require('../bench/databases');
const { GOALS } = require('../bench/goals');
const { measurements } = require('../bench/measurements');

// Bars as drawn: [left, width] of each bar's rect, in the order of the rows.
const bars = (svg) => [...svg.matchAll(/<rect x="([\d.]+)" y="[\d.]+" width="([\d.]+)" height="9"/g)].map((m) => [Number(m[1]), Number(m[2])]);
// The x of the parity line: the grid line drawn in black.
const parityX = (svg) => Number(/<path d="M([\d.]+) [\d.]+V[\d.]+" stroke="#000"/.exec(svg)[1]);

test('the chart of a small table: bars on a log axis, parity, whiskers, targets, escaping', () => {
  // Two runtimes' JSON lines, as `npm run bench -- --node 20,24 --json` prints them.
  const lines = [
    { name: 'runtime', runtime: 'node 20' },
    { case: 'flat records (db <a>), uniform IPv4', name: 'get', ratios: { 'JSON.parse': 0.5 } },
    { case: 'flat records (db <a>), uniform IPv4', name: 'getMany', ratios: { get: 2 }, targets: { get: 1.5 } },
    { case: 'nested records, per network', name: 'get', ratios: { 'JSON.parse': 1 } },
    // Drawn against JSON.parse and the same read only.
    { case: 'nested records, per network', name: 'get, then a read', ratios: { get: 0.9, 'JSON.parse and the read': 1.2 } },
  ];
  const second = [
    { runtime: 'node 24', case: 'flat records (db <a>), uniform IPv4', name: 'get', ratios: { 'JSON.parse': 0.25 } },
    { runtime: 'node 24', case: 'flat records (db <a>), uniform IPv4', name: 'getMany', ratios: { get: 2 }, targets: { get: 1.5 } },
  ];
  // As `npm run bench -- ... --json > run.jsonl` writes it: npm's header comes first.
  const header = '\n> ipdex@0.5.0 bench\n> node bench/run.js --node 20,24 --json\n\n';
  const text = header + [...lines, ...second].map((line) => JSON.stringify(line)).join('\n');
  const runs = runsOfJsonLines(text);
  assert.deepEqual(runs.map(({ label, lines: l }) => [label, l.length]), [['node 20', 5], ['node 24', 2]]);
  const rows = chartRows(runs);
  assert.deepEqual(rows.map((r) => [r.case, r.name, r.values, r.target]), [
    ['flat records (db <a>), uniform IPv4', 'get', [0.5, 0.25], undefined],
    ['flat records (db <a>), uniform IPv4', 'getMany', [2, 2], 1.5],
    ['nested records, per network', 'get', [1], undefined],
    ['nested records, per network', 'get, then a read', [1.2], undefined],
  ]);

  const svg = tableChart(rows, { title: 'a & b' });
  assert.doesNotMatch(svg, /<script|NaN|undefined|on\w+=/);
  assert.match(svg, /^<svg xmlns="http:\/\/www.w3.org\/2000\/svg"/);
  assert.match(svg, /a &amp; b/);
  assert.match(svg, />db &lt;a&gt;</);
  assert.doesNotMatch(svg, /<a>/);

  // Bars start at the axis and end at the median of their runtimes: 0.375, 2 and 1. On a log
  // axis, 1 lies at parity, and 2 as far right of it as 0.5 lies left.
  const [first, many, one] = bars(svg);
  assert.equal(bars(svg).length, 4);
  const parity = parityX(svg);
  assert.ok(Math.abs(first[0] + first[1] - parity) > 1);
  assert.ok(Math.abs(one[0] + one[1] - parity) < 0.2, 'a ratio of 1 ends at the parity line');
  const span = many[0] + many[1] - parity;
  const half = parity - (first[0] + first[1]);
  // 0.375 = 0.5 * 0.75: further left of parity than 0.5 is, by log(0.75)'s share.
  assert.ok(Math.abs(half - span * (Math.log(1 / 0.375) / Math.log(2))) < 0.5, `${half} ${span}`);

  // One whisker (the row whose runtimes differ) and one goal line, at 1.5, with its value.
  assert.equal([...svg.matchAll(/stroke="#222"/g)].length, 1);
  const goals = [...svg.matchAll(/<path d="M([\d.]+) [\d.]+v13" stroke="#d62728"/g)];
  assert.equal(goals.length, 1, 'the goal is drawn, once');
  const expected = parity + span * (Math.log(1.5) / Math.log(2));
  assert.ok(Math.abs(Number(goals[0][1]) - expected) < 0.5);
  assert.match(svg, />goal 1\.5</);
});

test('a chart of nothing is still a well-formed picture', () => {
  const svg = tableChart([], {});
  assert.doesNotMatch(svg, /NaN|Infinity/);
  assert.match(svg, /<\/svg>\n$/);
});

test("the table's goals stand on the measurements of the records they are for", () => {
  // [kind of records, { measurement name: { against: goal } }]: what each kind carries, and
  // nothing else (an unknown database, as with --db FILE, carries only the goals of every kind).
  const cases = [
    ['one-string', { get: { "the core's lookup of the text": 0.85 }, 'getMany (batches of 1000)': { get: 1.3 } }],
    ['flat', { get: { 'JSON.parse': 1 }, 'getMany (batches of 1000)': { get: 1.3 } }],
    ['nested', { get: { 'JSON.parse': 2 }, 'getMany (batches of 1000)': { get: 1.3 }, "getPath(['country','iso_code'])": { get: 5 } }],
    [undefined, { 'getMany (batches of 1000)': { get: 1.3 } }],
  ];
  for (const [records, expected] of cases) {
    const goals = {};
    for (const { name, compare = [] } of lookupMeasurements(['country', 'iso_code'], records)) {
      for (const [label, , target] of compare) if (target !== undefined) (goals[name] ??= {})[label] = target;
    }
    assert.deepEqual(goals, expected, String(records));
  }
  // Each of the bench's databases names a kind that has goals.
  for (const [name, { records }] of Object.entries(DATABASES)) assert.ok(['one-string', 'flat', 'nested'].includes(records), name);
});

test('every goal names a measurement and a ratio that one of them makes', () => {
  // A measurement renamed, or a compare label changed, would leave its goal behind unseen.
  const made = new Set();
  for (const m of [...lookupMeasurements(['a']), ...measurements]) {
    for (const [label] of m.compare ?? []) made.add(JSON.stringify([m.goal ?? m.name, label]));
  }
  for (const [key, byLabel] of Object.entries(GOALS)) {
    for (const label of Object.keys(byLabel)) assert.ok(made.has(JSON.stringify([key, label])), `${key} / ${label}`);
  }
});
