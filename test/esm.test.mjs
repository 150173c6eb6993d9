// The ES module entry: the package's exports map sends `import` to index.mjs and `require` to
// index.js, and both give the same loaded module, so readers made through one work with the
// members reached through the other.

import test from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

import ipdex, {
  openReader,
  openReaderAsync,
  nativeVersion,
  NativeReader,
  NativeNetworkCursor,
  networks,
  watchReader,
  map,
} from 'ipdex';
import * as namespace from 'ipdex';

const require = createRequire(import.meta.url);
const cjs = require('ipdex');
const sample = fileURLToPath(import.meta.resolve('ipdex/sample/sample.mmdb'));

test('import and require resolve to the two entries of the exports map', () => {
  assert.match(import.meta.resolve('ipdex'), /\/index\.mjs$/);
  assert.match(require.resolve('ipdex'), /\/index\.js$/);
  assert.equal(require.resolve('ipdex/sample/sample.mmdb'), sample);
});

test('named, default and namespace imports are the CommonJS exports themselves', () => {
  const named = { openReader, openReaderAsync, nativeVersion, NativeReader, NativeNetworkCursor, networks, watchReader, map };
  assert.deepEqual(Object.keys(named).sort(), Object.keys(cjs).sort());
  for (const [name, value] of Object.entries(named)) {
    assert.equal(typeof value, 'function', name);
    assert.equal(value, cjs[name], name);
    assert.equal(namespace[name], value, name);
  }
  assert.equal(ipdex, cjs);
  assert.equal(namespace.default, cjs);
});

test('a reader opened through import works with the CommonJS classes and helpers', async () => {
  const reader = openReader(sample);
  assert.ok(reader instanceof cjs.NativeReader);
  assert.equal(reader.get('203.0.113.7').city.names.en, 'Docport');
  assert.equal(nativeVersion(), '0.5.0');
  const viaRequire = [...cjs.networks(reader, { network: '192.0.2.0/24', path: ['city', 'names', 'en'] })];
  const viaImport = [...networks(reader, { network: '192.0.2.0/24', path: ['city', 'names', 'en'] })];
  assert.deepEqual(viaImport, viaRequire);
  assert.deepEqual(viaImport, [
    ['192.0.2.0/25', 'Exampleton'],
    ['192.0.2.128/25', 'Sampleford'],
  ]);
  const opened = await openReaderAsync(sample, 'memory');
  assert.ok(opened instanceof NativeReader);
  assert.deepEqual(opened.metadata(), reader.metadata());
  reader.close();
  opened.close();
});

test('ipdex/http and ipdex/update resolve to their two entries, which share one module', async () => {
  const entries = [
    ['http', ['createHandler', 'createServer']],
    ['update', ['UpdateError', 'rollbackDatabase', 'updateDatabase']],
  ];
  for (const [entry, names] of entries) {
    assert.match(import.meta.resolve(`ipdex/${entry}`), new RegExp(`/${entry}\\.mjs$`));
    assert.match(require.resolve(`ipdex/${entry}`), new RegExp(`/${entry}\\.js$`));
    const imported = await import(`ipdex/${entry}`);
    const required = require(`ipdex/${entry}`);
    assert.deepEqual(Object.keys(required).sort(), names);
    for (const name of names) assert.equal(imported[name], required[name], name);
    assert.equal(imported.default, required);
  }
});
