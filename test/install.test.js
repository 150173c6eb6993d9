'use strict';

// The install step's decision to build again: a local build (build/Release) older than a source
// it is built from is stale; a newer one, a missing one, and prebuilt binaries are left alone.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { staleLocalBuild } = require('../tools/install.js');
const { tempDir } = require('./helpers/tmp.js');

const BINARY = path.join('build', 'Release', 'ipdex.node');
const SOURCES = [path.join('src', 'format', 'decoder.cpp'), path.join('src', 'napi', 'binding.h'), 'binding.gyp'];

// A package folder with the sources and `files` (relative path -> seconds since the epoch).
function packageFolder(files) {
  const dir = fs.mkdtempSync(path.join(tempDir(), 'install-'));
  for (const [file, seconds] of Object.entries({ ...Object.fromEntries(SOURCES.map((s) => [s, 1000])), ...files })) {
    fs.mkdirSync(path.dirname(path.join(dir, file)), { recursive: true });
    fs.writeFileSync(path.join(dir, file), '');
    fs.utimesSync(path.join(dir, file), seconds, seconds);
  }
  return dir;
}

test('only a local build older than one of its sources is stale', () => {
  const prebuild = path.join('prebuilds', `linux-${process.arch}`, 'node.napi.glibc.node');
  const cases = [
    ['no local build, an old prebuild', { [prebuild]: 10 }, false],
    ['a build newer than every source', { [BINARY]: 2000 }, false],
    ['a build as old as the newest source', { [BINARY]: 1000 }, false],
    ['a source deep in src/ changed after the build', { [BINARY]: 2000, [SOURCES[0]]: 3000 }, true],
    ['a header changed after the build', { [BINARY]: 2000, [SOURCES[1]]: 3000 }, true],
    ['binding.gyp changed after the build', { [BINARY]: 2000, 'binding.gyp': 3000 }, true],
    ['a source list script changed after the build', { [BINARY]: 2000, 'tools/gyp-sources.js': 3000 }, true],
    ['only files beside the sources changed', { [BINARY]: 2000, 'README.md': 3000, 'lib/watch.js': 3000 }, false],
  ];
  for (const [what, files, stale] of cases) assert.equal(staleLocalBuild(packageFolder(files)), stale, what);
});
