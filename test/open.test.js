'use strict';

// Opening: the open modes, every way a file or a block of bytes can fail to open, which marker
// is used, and that a failed open leaves no file descriptor open and nothing mapped.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');

const { NativeReader, openReader } = require('../index.js');
const {
  writeDatabase, map, array, string, uint32, metadataEntries, OMIT,
} = require('./helpers/mmdb-writer.js');
const { writeTemp, tempDir } = require('./helpers/tmp.js');

const { BAD_DATA } = require('./helpers/errors.js');
const GZIP = {
  name: 'Error',
  message: 'Looks like you are passing in a file in gzip format, please use mmdb database instead.',
  code: 'GenericFailure',
};
const MISSING = { name: 'Error', message: 'No such file or directory (os error 2)', code: 'GenericFailure' };
const NUL_PATH = {
  name: 'Error',
  message: 'file name contained an unexpected NUL byte',
  code: 'GenericFailure',
};

const MODES = [undefined, null, 'mmap', 'auto', 'memory', 'buffer'];
const MAPPED_MODES = new Set([undefined, null, 'mmap', 'auto']);

const RECORD = { country: 'AQ' };
const NETWORKS = [['1.2.3.0/24', RECORD]];
const good = writeDatabase({ ipVersion: 4, recordSize: 28, networks: NETWORKS });
const goodFile = writeTemp(good.buffer, 'good.mmdb');

function build(options) {
  return writeDatabase({ ipVersion: 4, recordSize: 28, networks: NETWORKS, ...options }).buffer;
}

// A metadata map in which one required key appears twice.
function duplicatedKeyMetadata(key, value) {
  const entries = metadataEntries({}, { ip_version: 4, node_count: good.nodeCount, record_size: 28 });
  return map([...entries, [key, value]]);
}

// Fixtures that are not databases; each is opened from a file in every mode and from bytes.
const NOT_DATABASES = [
  ['an empty file', Buffer.alloc(0)],
  ['a one-byte file', Buffer.from([0x1f])],
  ['text', Buffer.from('just some text, no marker at all\n')],
  ['a database without its marker', build({ marker: false })],
  ['a marker with nothing after it', build({ metadata: Buffer.alloc(0) })],
  ['record_size 30', build({ metadata: { record_size: 30 } })],
  ['record_size 0', build({ metadata: { record_size: 0 } })],
  ['ip_version 5', build({ metadata: { ip_version: 5 } })],
  ['binary_format_major_version 3', build({ metadata: { binary_format_major_version: 3 } })],
  ['node_count 0', build({ metadata: { node_count: 0 } })],
  ['build_epoch 2^63', build({ metadata: { build_epoch: 2n ** 63n } })],
  ['build_epoch 2^64 - 1', build({ metadata: { build_epoch: 2n ** 64n - 1n } })],
  ['languages missing', build({ metadata: { languages: OMIT } })],
  ['node_count missing', build({ metadata: { node_count: OMIT } })],
  ['ip_version twice', build({ metadata: duplicatedKeyMetadata('ip_version', 4) })],
  ['description twice', build({ metadata: duplicatedKeyMetadata('description', { en: 'again' }) })],
  ['ip_version as a string', build({ metadata: { ip_version: string('4') } })],
  ['record_size as a uint32', build({ metadata: { record_size: uint32(28) } })],
  ['languages as a string', build({ metadata: { languages: string('en') } })],
  ['description values not strings', build({ metadata: { description: { en: 5 } } })],
  ['the metadata not a map', build({ metadata: array(['not', 'a', 'map']) })],
  ['the metadata cut short', build({ truncate: -3 })],
  // The tree, as node_count and record_size give it, reaching past the marker.
  ['a tree larger than the file', build({ metadata: { node_count: (n) => n * 1000 } })],
];

function openFailures(file, expected) {
  for (const mode of MODES) assert.throws(() => openReader(file, mode), expected, `mode ${mode}`);
}

function openFromBytesFailures(bytes, expected) {
  assert.throws(() => new NativeReader(bytes), expected, 'constructor');
  const reader = openReader(goodFile);
  assert.throws(() => reader.load(bytes), expected, 'load');
  assert.deepEqual(reader.get('1.2.3.4'), RECORD);
  reader.close();
}

function openFileDescriptors() {
  return fs.readdirSync('/proc/self/fd').length;
}

function mappingsOf(file) {
  return fs
    .readFileSync('/proc/self/maps', 'utf8')
    .split('\n')
    .filter((line) => line.endsWith(` ${file}`) || line.endsWith(` ${file} (deleted)`)).length;
}

test('every mode opens a good database, mapped ones map it and memory ones read it', () => {
  for (const mode of MODES) {
    const reader = openReader(goodFile, mode);
    assert.deepEqual(reader.get('1.2.3.4'), RECORD, `mode ${mode}`);
    assert.equal(mappingsOf(goodFile), MAPPED_MODES.has(mode) ? 1 : 0, `mappings in mode ${mode}`);
    reader.close();
    assert.equal(mappingsOf(goodFile), 0, `mappings after close in mode ${mode}`);
  }
});

test('modes are matched exactly', () => {
  for (const mode of ['MMAP', 'Memory', ' mmap', 'mmap ', 'memory\0', 'file', '']) {
    assert.throws(
      () => openReader(goodFile, mode),
      { name: 'Error', message: `Unsupported open mode: ${mode}`, code: 'InvalidArg' },
      JSON.stringify(mode),
    );
  }
  // The mode is judged before the file is looked at.
  assert.throws(() => openReader(path.join(tempDir(), 'absent.mmdb'), 'MMAP'), {
    message: 'Unsupported open mode: MMAP',
    code: 'InvalidArg',
  });
});

test('a missing file fails with the system text for ENOENT in every mode', () => {
  openFailures(path.join(tempDir(), 'absent.mmdb'), MISSING);
  openFailures(path.join(tempDir(), 'no-such-dir', 'x.mmdb'), MISSING);
});

test('a path with a NUL byte fails in every mode', () => {
  openFailures(`${goodFile}\0.extra`, NUL_PATH);
  openFailures('\0', NUL_PATH);
});

test('a directory fails with the system text', () => {
  const dir = tempDir();
  for (const mode of MODES) {
    assert.throws(() => openReader(dir, mode), (error) => {
      assert.equal(Object.getPrototypeOf(error), Error.prototype);
      assert.equal(error.code, 'GenericFailure');
      if (MAPPED_MODES.has(mode)) {
        assert.match(error.message, /^(memory map error: )?[^\n]+ \(os error \d+\)$/);
      } else {
        assert.equal(error.message, 'Is a directory (os error 21)');
      }
      return true;
    });
  }
});

test('gzip input is refused in every mode and from bytes', () => {
  const gzipped = zlib.gzipSync(good.buffer);
  openFailures(writeTemp(gzipped), GZIP);
  openFromBytesFailures(gzipped, GZIP);
  // The two signature bytes alone are enough.
  const signature = Buffer.from([0x1f, 0x8b]);
  openFailures(writeTemp(signature), GZIP);
  openFromBytesFailures(signature, GZIP);
  // A gzip signature after the first byte is not one.
  const shifted = Buffer.concat([Buffer.from([0x00]), gzipped]);
  openFailures(writeTemp(shifted), BAD_DATA);
});

test('input that is not a valid database fails with the fixed bad-data text', () => {
  for (const [label, bytes] of NOT_DATABASES) {
    const file = writeTemp(bytes);
    for (const mode of MODES) assert.throws(() => openReader(file, mode), BAD_DATA, `${label}, mode ${mode}`);
    assert.throws(() => new NativeReader(bytes), BAD_DATA, `${label}, constructor`);
  }
  const reader = openReader(goodFile);
  for (const [label, bytes] of NOT_DATABASES) {
    assert.throws(() => reader.load(bytes), BAD_DATA, `${label}, load`);
  }
  assert.deepEqual(reader.get('1.2.3.4'), RECORD);
  reader.close();
});

test('the boundaries next to the refused values open', () => {
  const cases = [
    ['build_epoch 2^63 - 1', build({ metadata: { build_epoch: 2n ** 63n - 1n } })],
    ['an extra metadata key', build({ metadata: { extra_key: { nested: [1, 2, 3] } } })],
    ['an extra key twice', build({ metadata: duplicatedKeyMetadata('extra_key', 1) })],
    ['minor version 65535', build({ metadata: { binary_format_minor_version: 65535 } })],
  ];
  // The largest tree that still ends before the marker: the data section shrinks to nothing.
  const nodeByteSize = 7;
  const spare = Math.floor(good.dataSectionSize / nodeByteSize);
  cases.push(['a tree that just fits', build({ metadata: { node_count: (n) => n + spare } })]);
  for (const [label, bytes] of cases) {
    const file = writeTemp(bytes);
    for (const mode of MODES) assert.equal(openReader(file, mode).closed, false, `${label}, ${mode}`);
    assert.equal(new NativeReader(bytes).closed, false, label);
  }
  // One more node and it no longer fits.
  const tooLarge = build({ metadata: { node_count: (n) => n + spare + 1 } });
  assert.throws(() => new NativeReader(tooLarge), BAD_DATA);
});

test('the last metadata marker wins', () => {
  const bytes = build({
    decoyMetadata: { database_type: 'decoy', ip_version: 6 },
    metadata: { database_type: 'real' },
  });
  for (const mode of MODES) {
    const reader = openReader(writeTemp(bytes), mode);
    assert.equal(reader.metadata().databaseType, 'real');
    assert.deepEqual(reader.get('1.2.3.4'), RECORD);
  }
  // A last marker whose metadata is broken is not rescued by an earlier good one.
  const brokenLast = build({ decoyMetadata: { database_type: 'decoy' }, metadata: { ip_version: 5 } });
  assert.throws(() => new NativeReader(brokenLast), BAD_DATA);
});

test('the marker is found however far from the end the metadata reaches', () => {
  const long = 'x'.repeat(300 * 1024);
  const bytes = build({ metadata: { description: { en: long } } });
  for (const mode of MODES) {
    const reader = openReader(writeTemp(bytes), mode);
    assert.equal(reader.metadata().description.en, long);
  }
});

test('failed opens leave no file descriptor open and nothing mapped', () => {
  const files = [
    ...NOT_DATABASES.map(([, bytes]) => writeTemp(bytes)),
    writeTemp(zlib.gzipSync(good.buffer)),
    tempDir(),
  ];
  const before = openFileDescriptors();
  for (let round = 0; round < 5; round++) {
    for (const file of files) {
      for (const mode of MODES) assert.throws(() => openReader(file, mode));
    }
  }
  assert.equal(openFileDescriptors(), before);
  for (const file of files) assert.equal(mappingsOf(file), 0, file);
  // Successful opens keep no descriptor either: the map outlives it.
  const file = writeTemp(good.buffer);
  const readers = MODES.map((mode) => openReader(file, mode));
  assert.equal(openFileDescriptors(), before);
  assert.equal(mappingsOf(file), MODES.filter((mode) => MAPPED_MODES.has(mode)).length);
  for (const reader of readers) reader.close();
  assert.equal(mappingsOf(file), 0);
});
