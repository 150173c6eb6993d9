'use strict';
// Records must be as fast to use as objects a script makes: V8 keeps them in its fast layout,
// and records of one structure share one layout (its hidden class), on every road that builds
// them (the record program on first sight, the structure's constructor once it is frequent,
// the pair, batches, pages, and the plain builder where code generation is refused). A road
// that made dictionary-mode objects would pass every value test and still make each property
// read and JSON.stringify slower; this checks the layout itself, through V8's own test
// functions in a child process.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { writeDatabase, pointer, label } = require('./helpers/mmdb-writer.js');
const { writeTemp } = require('./helpers/tmp.js');

const place = { code: 'XA', names: { de: 'Beispiel', en: 'Example' } };
const flat = (i) => ({ city: `City ${i}`, country_code: 'XA', latitude: i / 3, postcode: String(i) });
const nested = (i) => ({ city: { names: { en: `City ${i}` } }, country: pointer('place'), location: { latitude: i / 3 } });

function database() {
  const networks = [];
  for (let i = 0; i < 100; i++) {
    networks.push([`10.0.${i}.0/24`, flat(i)]);
    networks.push([`10.1.${i}.0/24`, nested(i)]);
  }
  return writeTemp(writeDatabase({ ipVersion: 4, networks, extraData: [label('place', place)] }).buffer);
}

// Runs in the child: every object of each record fast, and objects at one place in records of
// one structure of one layout; prints what fails.
const CHILD = `
const ipdex = require(${JSON.stringify(path.join(__dirname, '..'))});
const reader = ipdex.openReader(process.argv[1]);
const problems = [];
function check(road, records) {
  const first = records[0];
  records.forEach((record, n) => {
    const walk = (a, b, where) => {
      if (!%HasFastProperties(a)) problems.push(road + ': record ' + n + where + ' is not in the fast layout');
      if (!%HaveSameMap(a, b)) problems.push(road + ': record ' + n + where + ' has another layout than the first');
      for (const key of Object.keys(a)) {
        if (a[key] !== null && typeof a[key] === 'object') walk(a[key], b[key], where + '.' + key);
      }
    };
    walk(record, first, '');
  });
}
for (const block of [0, 1]) {
  const addresses = Array.from({ length: 100 }, (_, i) => '10.' + block + '.' + i + '.1');
  const kind = block ? 'nested' : 'flat';
  // The first records meet their structure for the first time; later ones its constructor.
  check(kind + ' get', addresses.map((a) => reader.get(a)));
  check(kind + ' get, again', addresses.map((a) => reader.get(a)));
  check(kind + ' getWithPrefixLength', addresses.map((a) => reader.getWithPrefixLength(a)[0]));
  check(kind + ' getMany', reader.getMany(addresses));
  const cursor = reader.networkCursor('10.' + block + '.0.0/16');
  check(kind + ' nextPage', cursor.nextPage(100).map(([, record]) => record));
  cursor.close();
}
console.log(JSON.stringify(problems));
`;

test('records are in the fast layout, one layout per structure, on every road', () => {
  const file = database();
  const cases = [
    ['code generation allowed', []],
    ['code generation refused (the plain builder)', ['--disallow-code-generation-from-strings']],
  ];
  for (const [name, flags] of cases) {
    const run = spawnSync(process.execPath, ['--allow-natives-syntax', ...flags, '-e', CHILD, file], {
      encoding: 'utf8',
    });
    assert.equal(run.status, 0, `${name}: ${run.stderr}`);
    const problems = JSON.parse(run.stdout);
    assert.deepEqual(problems.slice(0, 10), [], `${name}: ${problems.length} problems`);
  }
});
