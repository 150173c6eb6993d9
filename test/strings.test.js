'use strict';

// Strings reach JavaScript exactly as the host decodes UTF-8, whichever creation path the
// module takes for them (ASCII, other well-formed text, ill-formed bytes).
const test = require('node:test');
const assert = require('node:assert/strict');
const w = require('./helpers/mmdb-writer');
const { writeTemp } = require('./helpers/tmp');
const ipdex = require('..');

function seeded(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = Math.imul(a ^ (a >>> 15), a | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

test('string values and keys decode as the host decodes their UTF-8 bytes', () => {
  const rand = seeded(3);
  const samples = [];
  for (let i = 0; i < 2000; i++) {
    const bytes = Buffer.alloc(Math.floor(rand() * 40));
    for (let j = 0; j < bytes.length; j++) {
      const r = rand();
      bytes[j] = r < 0.3 ? Math.floor(rand() * 128) : r < 0.6 ? 0x80 + Math.floor(rand() * 64) : Math.floor(rand() * 256);
    }
    samples.push(bytes);
  }
  for (const text of ['Zürich', 'Город', '東京', '😀x', 'a\u0000b', '\uFFFF', 'é'.repeat(300), '€'.repeat(100)]) {
    samples.push(Buffer.from(text));
  }
  // Surrogate code points, values past U+10FFFF, overlong forms and a cut-off sequence.
  samples.push(
    Buffer.from([0xed, 0xa0, 0x80]),
    Buffer.from([0xf4, 0x90, 0x80, 0x80]),
    Buffer.from([0xc0, 0x80]),
    Buffer.from([0xe0, 0x80, 0x80]),
    Buffer.from([0xf0, 0x9f, 0x98]),
  );
  const keyed = w.map(samples.slice(0, 300).map((bytes, i) => [w.string(Buffer.concat([bytes, Buffer.from(`#${i}`)])), i]));
  const db = w.writeDatabase({
    ipVersion: 4,
    networks: [
      ['1.0.0.0/8', samples.map((bytes) => w.string(bytes))],
      ['2.0.0.0/8', keyed],
    ],
  });
  const reader = ipdex.openReader(writeTemp(db.buffer));
  const values = reader.get('1.2.3.4');
  samples.forEach((bytes, i) => assert.equal(values[i], bytes.toString('utf8'), `sample ${i}: ${bytes.toString('hex')}`));
  const keys = Object.keys(reader.get('2.2.3.4'));
  const expected = samples.slice(0, 300).map((bytes, i) => Buffer.concat([bytes, Buffer.from(`#${i}`)]).toString('utf8'));
  assert.deepEqual(new Set(keys), new Set(expected));
});
