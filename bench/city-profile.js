'use strict';

// The statistics of a database's records that city-profile.json gives for a real nested
// city-level database (a copy of the figures the project keeps beside the repo), measured the
// same way on any database, and the comparison the bench prints between the two. Counts are
// over the distinct records (distinct by content, as their JSON text), key paths written as
// `city.names.en`, `subdivisions[].iso_code`; a path's `recordsHolding` counts its occurrences
// (an array's elements each once).
//   profileOf(reader)                the statistics of the database a reader has open
//   compareWithProfile(stats)        lines comparing them with city-profile.json
//   jsonParseComparison(rate, runtime)  JSON.parse of a database's record texts against the profile's
const PROFILE = require('./city-profile.json');
const { mulberry32 } = require('../test/helpers/random');

// JSON.parse of the real database's record texts, one address per network, under Node 24.24
// on the bench machine (the project's note on where `get` spends its time on that database).
const PROFILE_JSON_PARSE = { perSecond: 262000, runtime: 'node 24' };

const SHARING_BUCKETS = [
  ['1', 1, 1],
  ['2', 2, 2],
  ['3-4', 3, 4],
  ['5-16', 5, 16],
  ['17-256', 17, 256],
  ['>256', 257, Infinity],
];

function quantile(sorted, q) {
  return sorted.length === 0 ? 0 : sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

// Walks the record's values, calling visit(path, value) for each (the record itself as '').
function visitValues(value, path, visit) {
  visit(path, value);
  if (Array.isArray(value)) {
    for (const item of value) visitValues(item, `${path}[]`, visit);
  } else if (value !== null && typeof value === 'object') {
    for (const [key, inner] of Object.entries(value)) visitValues(inner, path === '' ? key : `${path}.${key}`, visit);
  }
}

function profileOf(reader) {
  const networksOf = new Map();
  let networks = 0;
  const cursor = reader.networkCursor();
  try {
    for (let page = cursor.nextJsonPage(4096); page.length > 0; page = cursor.nextJsonPage(4096)) {
      for (const [, text] of page) {
        networks++;
        networksOf.set(text, (networksOf.get(text) ?? 0) + 1);
      }
    }
  } finally {
    cursor.close();
  }
  const sharing = Object.fromEntries(SHARING_BUCKETS.map(([label]) => [label, 0]));
  const paths = new Map();
  const lengths = [];
  const leavesPerRecord = [];
  let nonAscii = 0;
  let maps = 0;
  let mostMaps = 0;
  for (const [text, count] of networksOf) {
    sharing[SHARING_BUCKETS.find(([, low, high]) => count >= low && count <= high)[0]]++;
    let recordMaps = 0;
    let leaves = 0;
    visitValues(JSON.parse(text), '', (path, value) => {
      const key = path === '' ? '(record)' : path;
      let entry = paths.get(key);
      if (entry === undefined) paths.set(key, (entry = { recordsHolding: 0, values: new Set() }));
      entry.recordsHolding++;
      entry.values.add(path === '' ? text : JSON.stringify(value));
      if (value !== null && typeof value === 'object') {
        if (!Array.isArray(value)) recordMaps++;
        return;
      }
      leaves++;
      if (typeof value === 'string') {
        lengths.push(Buffer.byteLength(value));
        if (/[^\x00-\x7f]/.test(value)) nonAscii++;
      }
    });
    maps += recordMaps;
    mostMaps = Math.max(mostMaps, recordMaps);
    leavesPerRecord.push(leaves);
  }
  lengths.sort((a, b) => a - b);
  leavesPerRecord.sort((a, b) => a - b);
  const records = networksOf.size;
  const rand = mulberry32(200000);
  let found = 0;
  for (let i = 0; i < 200000; i++) {
    const n = Math.floor(rand() * 2 ** 32);
    if (reader.get(`${n >>> 24}.${(n >>> 16) & 255}.${(n >>> 8) & 255}.${n & 255}`) !== null) found++;
  }
  return {
    networks,
    uniformIPv4WithRecord: found / 200000,
    distinctRecords: records,
    distinctRecordsByNetworksUsingThem: sharing,
    perDistinctRecord: {
      maps: { mean: maps / records, max: mostMaps },
      leaves: {
        mean: leavesPerRecord.reduce((a, b) => a + b, 0) / records,
        p50: quantile(leavesPerRecord, 0.5),
        max: leavesPerRecord[leavesPerRecord.length - 1],
      },
    },
    strings: {
      count: lengths.length,
      nonAsciiShare: nonAscii / lengths.length,
      bytes: { p50: quantile(lengths, 0.5), p90: quantile(lengths, 0.9), max: lengths[lengths.length - 1] },
    },
    keyPaths: Object.fromEntries(
      [...paths].map(([path, { recordsHolding, values }]) => [path, { recordsHolding, distinctValues: values.size }]),
    ),
  };
}

// The figures the synthetic database is held to, as [label, the profile's, this database's].
function comparedFigures(stats) {
  const rows = [
    ['networks', PROFILE.networks, stats.networks],
    ['distinct records', PROFILE.distinctRecords, stats.distinctRecords],
    ['uniform IPv4 addresses with a record', PROFILE.lookups.uniformIPv4WithRecord, stats.uniformIPv4WithRecord],
  ];
  for (const [bucket, count] of Object.entries(PROFILE.distinctRecordsByNetworksUsingThem)) {
    rows.push([`records used by ${bucket} networks`, count, stats.distinctRecordsByNetworksUsingThem[bucket] ?? 0]);
  }
  rows.push(
    ['maps a record, mean', PROFILE.perDistinctRecord.maps.mean, stats.perDistinctRecord.maps.mean],
    ['leaves a record, mean', PROFILE.perDistinctRecord.leaves.mean, stats.perDistinctRecord.leaves.mean],
    ['strings', PROFILE.strings.count, stats.strings.count],
    ['non-ASCII share of strings', PROFILE.strings.nonAsciiShare, stats.strings.nonAsciiShare],
    ['string bytes, median', PROFILE.strings.bytes.p50, stats.strings.bytes.p50],
    ['string bytes, 90th percentile', PROFILE.strings.bytes.p90, stats.strings.bytes.p90],
    ['string bytes, longest', PROFILE.strings.bytes.max, stats.strings.bytes.max],
  );
  for (const [path, { recordsHolding, distinctValues }] of Object.entries(PROFILE.keyPaths)) {
    const mine = stats.keyPaths[path] ?? { recordsHolding: 0, distinctValues: 0 };
    // Names per language are the records holding each names.* path.
    if (path !== '(record)') rows.push([`${path}: held`, recordsHolding, mine.recordsHolding]);
    rows.push([`${path}: distinct`, distinctValues, mine.distinctValues]);
  }
  return rows;
}

// Lines comparing the database's statistics with the profile's: each figure, the ratio, and a
// mark where it is off by more than 10%.
function compareWithProfile(stats) {
  const rows = comparedFigures(stats);
  const format = (n) => (Number.isInteger(n) ? n.toLocaleString('en-US') : n.toFixed(2));
  const off = rows.filter(([, theirs, mine]) => Math.abs(mine / theirs - 1) > 0.1);
  const lines = [
    `The nested synthetic database against the real one's profile (bench/city-profile.json): ${rows.length - off.length} of ${rows.length} figures within 10%`,
    `  ${'figure'.padEnd(46)} ${'profile'.padStart(12)} ${'synthetic'.padStart(12)} ${'ratio'.padStart(6)}`,
  ];
  for (const [label, theirs, mine] of rows) {
    const ratio = mine / theirs;
    const mark = Math.abs(ratio - 1) > 0.1 ? '  <- off by more than 10%' : '';
    lines.push(`  ${label.padEnd(46)} ${format(theirs).padStart(12)} ${format(mine).padStart(12)} ${ratio.toFixed(2).padStart(6)}${mark}`);
  }
  return { lines, off: off.length, total: rows.length };
}

// The JSON.parse rate of the database's record texts against the profile's, within 15% being
// the aim (comparable only under the profile's runtime).
function jsonParseComparison(perSecond, runtime) {
  const ratio = perSecond / PROFILE_JSON_PARSE.perSecond;
  const comparable = runtime.startsWith(PROFILE_JSON_PARSE.runtime);
  const verdict = !comparable ? ' (another runtime: not comparable)' : Math.abs(ratio - 1) > 0.15 ? '  <- off by more than 15%' : ' (within 15%)';
  return `${ratio.toFixed(2)} of the profile's ${PROFILE_JSON_PARSE.perSecond.toLocaleString('en-US')}/s under ${PROFILE_JSON_PARSE.runtime}${verdict}`;
}

module.exports = { profileOf, compareWithProfile, jsonParseComparison, PROFILE, PROFILE_JSON_PARSE };
