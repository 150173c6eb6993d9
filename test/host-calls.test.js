'use strict';
// Where the host has newer Node-API calls (see src/napi/host_calls.h), records are built through
// them, and IPDEX_NODE_API=8 keeps to the version-8 calls: both must give the same records, key
// for key and in the same order, on every road (code generation refused is the road that passes
// property names, where the newer property keys are used), for keys that objects treat apart.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { writeDatabase, map } = require('./helpers/mmdb-writer.js');
const { writeTemp } = require('./helpers/tmp.js');

const KEYS = ['city', '', '__proto__', 'constructor', '0', '10', '4294967295', '-1', 'ключ', 'é', 'a\u0000b', 'k'.repeat(100)];
const records = [
  map(KEYS.map((key, i) => [key, i])),
  { nested: map(KEYS.map((key, i) => [key, { [key]: `v${i}` }])), list: [map([['__proto__', 1], ['x', 2]])] },
  map([['dup', 1], ['other', 2], ['dup', 3]]),
];

// Each record as the list of its own properties, in order, with their values, and whether its
// prototype is Object.prototype, nested objects alike.
const CHILD = `
const ipdex = require(${JSON.stringify(path.join(__dirname, '..'))});
const reader = ipdex.openReader(process.argv[1]);
const describe = (v) => v === null || typeof v !== 'object' ? v : {
  plain: Array.isArray(v) || Object.getPrototypeOf(v) === Object.prototype,
  own: Reflect.ownKeys(v).map((k) => [k, describe(v[k])]),
};
const addresses = ${JSON.stringify(records.map((_, i) => `10.0.${i}.1`))};
const out = [];
for (let round = 0; round < 80; round++) out.push(addresses.map((a) => describe(reader.get(a))));
out.push(reader.getMany(addresses).map(describe));
console.log(JSON.stringify(out));
`;

test('records are the same with and without the newer host calls, on every road', () => {
  const file = writeTemp(writeDatabase({ ipVersion: 4, networks: records.map((r, i) => [`10.0.${i}.0/24`, r]) }).buffer);
  const runs = [];
  for (const flags of [[], ['--disallow-code-generation-from-strings']]) {
    for (const nodeApi of ['', '8']) {
      const run = spawnSync(process.execPath, [...flags, '-e', CHILD, file], {
        encoding: 'utf8',
        env: { ...process.env, IPDEX_NODE_API: nodeApi },
      });
      assert.equal(run.status, 0, run.stderr);
      runs.push([`${flags.join(' ') || 'code generation allowed'}, IPDEX_NODE_API=${nodeApi}`, JSON.parse(run.stdout)]);
    }
  }
  const [, first] = runs[0];
  // The first record holds every key as an own property (`__proto__` included), in the order
  // an object defined with the same keys has them (array indexes first).
  const want = {};
  KEYS.forEach((key, i) => Object.defineProperty(want, key, { value: i, enumerable: true, writable: true, configurable: true }));
  assert.deepEqual(first[0][0].own, Reflect.ownKeys(want).map((key) => [key, want[key]]));
  for (const [name, result] of runs.slice(1)) assert.deepEqual(result, first, name);
});
