'use strict';

// The bench's address lists and its statistics of a database's records (what the synthetic
// nested database is held to against a real one's profile).
const test = require('node:test');
const assert = require('node:assert/strict');
const ipdex = require('..');
const { writeDatabase, parseCidr } = require('./helpers/mmdb-writer');
const { mulberry32 } = require('./helpers/random');
const { addressIn } = require('../bench/addresses');
const { profileOf, compareWithProfile, PROFILE } = require('../bench/city-profile');

test('an address drawn in a network lies in it, its host bits drawn', () => {
  const rand = mulberry32(3);
  for (const network of ['1.2.3.0/24', '10.0.0.7/32', '0.0.0.0/0', '128.0.0.0/1', '2001:db8::/32', '2001:db8:1:2::/64', '2a00::/12']) {
    const { words, prefix, bits } = parseCidr(network);
    const drawn = new Set();
    for (let i = 0; i < 40; i++) {
      const address = addressIn(network, rand);
      drawn.add(address);
      assert.deepEqual(parseCidr(`${address}/${prefix}`, { allowHostBits: true }).words, words, `${address} in ${network}`);
    }
    assert.equal(drawn.size > 30, prefix < bits, `${network}: ${drawn.size} distinct addresses`);
  }
});

test('the statistics count distinct records, sharing, key paths and strings', () => {
  const germany = { country: { iso_code: 'DE', names: { en: 'Germany', ru: 'Германия' } } };
  const france = { country: { iso_code: 'FR', names: { en: 'France' } }, subdivisions: [{ iso_code: 'IDF' }, { iso_code: '75' }] };
  const db = writeDatabase({
    networks: [
      ['1.0.0.0/24', germany],
      ['1.0.2.0/24', { ...germany }],
      ['1.0.4.0/24', germany],
      ['2001:db8::/32', france],
    ],
  });
  const reader = new ipdex.NativeReader(db.buffer);
  const stats = profileOf(reader);
  reader.close();
  assert.equal(stats.networks, 4);
  assert.equal(stats.distinctRecords, 2);
  assert.deepEqual(stats.distinctRecordsByNetworksUsingThem, { 1: 1, 2: 0, '3-4': 1, '5-16': 0, '17-256': 0, '>256': 0 });
  assert.deepEqual(stats.perDistinctRecord, { maps: { mean: 4, max: 5 }, leaves: { mean: 3.5, p50: 4, max: 4 } });
  assert.deepEqual(stats.strings, { count: 7, nonAsciiShare: 1 / 7, bytes: { p50: 3, p90: 16, max: 16 } });
  assert.deepEqual(stats.keyPaths['country.iso_code'], { recordsHolding: 2, distinctValues: 2 });
  assert.deepEqual(stats.keyPaths['country.names.ru'], { recordsHolding: 1, distinctValues: 1 });
  assert.deepEqual(stats.keyPaths['subdivisions[]'], { recordsHolding: 2, distinctValues: 2 });
  assert.deepEqual(stats.keyPaths['subdivisions[].iso_code'], { recordsHolding: 2, distinctValues: 2 });
  assert.equal(stats.uniformIPv4WithRecord, 0);
});

test('the comparison with the profile marks the figures off by more than 10%', () => {
  const same = { ...PROFILE, uniformIPv4WithRecord: PROFILE.lookups.uniformIPv4WithRecord };
  assert.equal(compareWithProfile(same).off, 0);
  const keyPaths = { ...PROFILE.keyPaths, 'city.names.de': { recordsHolding: 150000, distinctValues: 10137 } };
  const { off, lines } = compareWithProfile({ ...same, distinctRecords: 600000, keyPaths });
  assert.equal(off, 2);
  assert.deepEqual(
    lines.filter((line) => line.includes('<- off')).map((line) => line.trim().split(/ {2,}/)[0]),
    ['distinct records', 'city.names.de: held'],
  );
});
