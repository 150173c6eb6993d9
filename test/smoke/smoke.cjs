'use strict';

// The module's public surface in one run, for runtimes other than the Node the test suite runs
// on: `node test/smoke/smoke.cjs`, `bun test/smoke/smoke.cjs`, `deno run -A test/smoke/smoke.cjs`
// (a .cjs file, so Deno loads the native module through `require`). It prints one JSON object
// of named answers; the runtime matrix runs it under Node and the other runtimes and compares
// the answers. It exits 1 when a case meant to answer threw, a case meant to fail did not, or an
// answer differs from what the writer says the database holds, so that a runtime failing the
// same way as Node does not pass unseen.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { pathToFileURL } = require('node:url');

const { comparable, describeError } = require('./comparable.cjs');
const W = require('../helpers/mmdb-writer.js');
const { writeTemp } = require('../helpers/tmp.js');

const modulePath = path.join(__dirname, '..', '..', 'index.js');
const ipdex = require(modulePath);
const { openReader, openReaderAsync, NativeReader, NativeNetworkCursor, networks } = ipdex;

// One record of every value type, with text outside ASCII in keys and values.
const KITCHEN_SINK = {
  name: 'Zürich – 東京 🙂',
  'clé': 'valeur',
  double: W.double(-123.456e-7),
  negativeZero: W.double(-0),
  notANumber: W.double(NaN),
  infinity: W.double(-Infinity),
  float: W.float(1.1),
  uint16: W.uint16(65535),
  uint32: W.uint32(4294967295),
  uint64: W.uint64(18446744073709551615n),
  uint64Zero: W.uint64(0),
  uint128: W.uint128((1n << 128n) - 1n),
  int32: W.int32(-2147483648),
  yes: true,
  no: false,
  bytes: Buffer.from([0, 1, 0x7f, 0x80, 0xff]),
  noBytes: Buffer.alloc(0),
  list: ['a', 1, [W.uint16(2), { deep: { deeper: ['ß'] } }], []],
  nested: { level1: { level2: { level3: { leaf: 'ü', empty: {} } } } },
};
const SHARED = { name: 'Shared', codes: ['x', 'y'] };

const fixture = W.writeDatabase({
  ipVersion: 6,
  recordSize: 28,
  aliases: true,
  sharePointers: true,
  networks: [
    ['1.2.3.0/24', KITCHEN_SINK],
    ['1.2.4.0/22', SHARED],
    ['1.2.8.0/24', SHARED],
    ['10.0.0.0/8', { name: 'Ten', list: [] }],
    ['2001:db8::/32', { name: 'Doc', nested: { deep: [1.5, true] } }],
    ['2001:db8:ff::/48', {}],
  ],
  metadata: {
    database_type: 'ipdex-Smoke',
    description: { en: 'smoke', de: 'Rauch', ja: '煙' },
    languages: ['en', 'de', 'ja'],
  },
});
const ipv4Fixture = W.writeDatabase({
  ipVersion: 4,
  recordSize: 24,
  networks: [
    ['1.2.3.0/24', { name: 'four' }],
    ['5.6.0.0/16', { n: W.uint32(7) }],
    ['9.0.0.0/8', 'a record that is a string'],
    ['9.1.0.0/16', []],
  ],
});
const file = writeTemp(fixture.buffer, 'smoke.mmdb');
const ipv4File = writeTemp(ipv4Fixture.buffer, 'smoke-v4.mmdb');
const sampleFile = path.join(__dirname, '..', '..', 'sample', 'sample.mmdb');

const ADDRESSES = [
  '1.2.3.4',
  '1.2.5.200',
  '::ffff:1.2.3.4',
  '2002:102:304::1',
  '10.9.9.9',
  '2001:db8::1',
  '2001:db8:ff::5',
  '9.9.9.9',
  '::1',
];

const answers = {};
const faults = [];

// A case meant to answer: its value, or the error it threw (counted as a fault).
async function answer(name, fn) {
  try {
    answers[name] = comparable(await fn());
  } catch (error) {
    answers[name] = { unexpectedError: describeError(error) };
    faults.push({ name, detail: String(error && error.stack) });
  }
}

// A case meant to fail: the error it threw, or what it answered instead (counted as a fault).
async function failure(name, fn) {
  try {
    answers[name] = { unexpectedAnswer: comparable(await fn()) };
    faults.push({ name, detail: 'answered instead of failing' });
  } catch (error) {
    answers[name] = describeError(error);
  }
}

function drainCursor(cursor, pageSize) {
  const pages = [];
  for (let page = cursor.nextPage(pageSize); page.length > 0; page = cursor.nextPage(pageSize)) pages.push(page);
  pages.push(cursor.nextPage(pageSize)); // stays empty once the walk is over
  cursor.close();
  return pages;
}

function runWorker(addresses) {
  const { Worker } = require('node:worker_threads');
  return new Promise((resolve, reject) => {
    const worker = new Worker(path.join(__dirname, 'worker.cjs'), {
      workerData: { module: modulePath, file, addresses },
    });
    let message;
    worker.once('message', (value) => {
      message = JSON.parse(value);
    });
    worker.once('error', reject);
    worker.once('exit', (code) => {
      if (code !== 0) reject(new Error(`worker exited with code ${code}`));
      else resolve(message);
    });
  });
}

function hasWorkerThreads() {
  try {
    return typeof require('node:worker_threads').Worker === 'function';
  } catch {
    return false;
  }
}

async function main() {
  await answer('quickStart', () => {
    const reader = openReader(sampleFile);
    const result = {
      city: reader.get('203.0.113.7').city.names.en,
      country: reader.getPath('198.51.100.1', ['country', 'iso_code']),
      cities: [...networks(reader, { path: ['city', 'names', 'en'] })],
      record: reader.get('2001:db8:cafe::1'),
    };
    reader.close();
    return result;
  });
  await answer('esmEntry', async () => {
    const esm = await import(pathToFileURL(path.join(__dirname, '..', '..', 'index.mjs')).href);
    const named = ['openReader', 'openReaderAsync', 'NativeReader', 'NativeNetworkCursor', 'networks', 'watchReader'];
    return { sameDefault: esm.default === ipdex, sameNamed: named.every((key) => esm[key] === ipdex[key]) };
  });
  await answer('nativeVersion', () => ipdex.nativeVersion());

  const reader = openReader(file);
  await answer('get', () => ADDRESSES.map((ip) => reader.get(ip)));
  await answer('getAgreesWithWriter', () => {
    for (const ip of ADDRESSES) {
      const { value, prefixLength } = fixture.lookup(ip);
      const record = value === null ? null : fixture.hostValue(value);
      assert.deepEqual(reader.getWithPrefixLength(ip), [record, prefixLength], ip);
    }
    return true;
  });
  await answer('getWithPrefixLength', () => ADDRESSES.map((ip) => reader.getWithPrefixLength(ip)));
  await answer('boundGet', () => ADDRESSES.map(reader.bindGet()));
  await answer('getMany', () => reader.getMany(ADDRESSES));
  await answer('getManyEmpty', () => reader.getMany([]));

  await answer('paths', () => {
    const ip = '1.2.3.4';
    return {
      leaf: reader.getPath(ip, ['nested', 'level1', 'level2', 'level3', 'leaf']),
      nonAsciiKey: reader.getPath(ip, ['clé']),
      lastIndex: reader.getPath(ip, ['list', -1]),
      deepIndex: reader.getPath(ip, ['list', 2, 1, 'deep', 'deeper', 0]),
      whole: reader.getPath('2001:db8::9', []),
      missingKey: reader.getPath(ip, ['absent']),
      pastTheEnd: reader.getPath(ip, ['list', 9]),
      noRecord: reader.getPath('9.9.9.9', ['name']),
      bigints: reader.getPaths(ip, [['uint64'], ['uint64Zero'], ['uint128']]),
      bytes: reader.getPath(ip, ['bytes']),
    };
  });
  await answer('compiledPaths', () => {
    const name = reader.compilePath(['name']);
    const codes = reader.compilePath(['codes', 0]);
    const result = {
      ids: [name, codes],
      one: reader.getCompiledPath('1.2.4.1', name),
      many: reader.getManyCompiledPath(ADDRESSES, name),
      codes: reader.getManyCompiledPath(['1.2.4.1', '1.2.8.1', '1.2.3.4'], codes),
    };
    reader.releasePath(codes);
    result.idAfterRelease = reader.compilePath(['name']);
    return result;
  });
  await answer('batchPaths', () => ({
    getPaths: reader.getPaths('1.2.3.4', [['name'], ['float'], ['list', 0], ['nope']]),
    getManyPath: reader.getManyPath(ADDRESSES, ['name']),
    getManyPaths: reader.getManyPaths(['1.2.3.4', '2001:db8::1', '9.9.9.9'], [['name'], ['nested', 'deep', -1]]),
  }));

  await answer('cursorWhole', () => drainCursor(reader.networkCursor(), 3));
  await answer('cursorAgreesWithWriter', () => {
    assert.deepEqual(drainCursor(reader.networkCursor(), 1000)[0], fixture.hostNetworks);
    return true;
  });
  await answer('cursorOptions', () => ({
    aliases: drainCursor(reader.networkCursor(null, true, false, false, ['name']), 100),
    unassigned: drainCursor(reader.networkCursor('1.2.0.0/20', false, true, false), 2),
    skipEmpty: drainCursor(reader.networkCursor('::/0', false, false, true, ['name']), 100),
    inside: drainCursor(reader.networkCursor('1.2.3.128/25'), 10),
    ipv6Block: drainCursor(reader.networkCursor('2001:db8::/32', false, false, false, []), 10),
  }));
  await answer('cursorOutlivesReader', () => {
    const own = openReader(file, 'memory');
    const cursor = own.networkCursor('1.2.0.0/16');
    const first = cursor.nextPage(1);
    own.close();
    return { first, rest: drainCursor(cursor, 10), closed: own.closed };
  });
  await answer('networksHelper', () => {
    const early = [];
    for (const entry of networks(reader, { network: '1.2.0.0/16', pageSize: 1 })) {
      early.push(entry);
      if (early.length === 2) break;
    }
    return {
      early,
      paged: [...networks(reader, { pageSize: 2, skipEmptyRecords: true, path: ['name'] })],
      aliased: [...networks(reader, { network: '::/0', reportAliases: true, path: ['name'] })],
    };
  });

  await answer('jsonText', () => {
    // The native text against the command line's serializer of the records get builds.
    const { toJson } = require(path.join(__dirname, '..', '..', 'lib', 'cli', 'common.js'));
    for (const ip of ADDRESSES) {
      const record = reader.get(ip);
      assert.equal(reader.getJson(ip), record === null ? null : toJson(record, '', ''), ip);
    }
    const cursor = reader.networkCursor();
    const pages = [];
    for (let page = cursor.nextJsonPage(3); page.length > 0; page = cursor.nextJsonPage(3)) pages.push(page);
    const exportCursor = reader.networkCursor();
    const [count, lines] = exportCursor.nextExportChunk(100, false, 'record');
    exportCursor.close();
    return {
      single: ADDRESSES.map((ip) => reader.getJson(ip)),
      many: reader.getManyJson(ADDRESSES, true),
      lines: reader.getManyJsonLines(ADDRESSES).toString('utf8'),
      pages,
      exported: { count, lines: lines.toString('utf8') },
      inspect: reader.inspect(),
    };
  });
  await answer('writer', () => {
    const { createWriter } = require(path.join(__dirname, '..', '..', 'writer.js'));
    const writer = createWriter({ databaseType: 'smoke', buildEpoch: 0, types: { float: 'float' } });
    writer.insert('1.2.0.0/16', { name: 'Zürich – 東京 🙂', float: 1.5, big: 2n ** 100n, bytes: Buffer.from([0, 255]) });
    writer.insertRange('2001:db8::', '2001:db8::ff', { list: [1, -2, 3.5, true, {}] });
    const bytes = writer.toBuffer();
    const written = new NativeReader(bytes);
    return {
      bytes: require('node:crypto').createHash('sha256').update(bytes).digest('hex'),
      answers: ['1.2.3.4', '::ffff:1.2.3.4', '2001:db8::7f'].map((ip) => written.getWithPrefixLength(ip)),
    };
  });

  await answer('metadata', () => ({
    fixture: reader.metadata(),
    ipv4: openReader(ipv4File).metadata(),
    sample: openReader(sampleFile).metadata(),
  }));

  await answer('cache', () => {
    const cached = openReader(file, 'memory', 2);
    const first = cached.get('1.2.4.1');
    const same = cached.get('1.2.4.1') === first;
    cached.getMany(['1.2.3.4', '2001:db8::1', '1.2.4.1']);
    const stats = cached.cacheStats();
    cached.clearCache();
    return { same, stats, afterClear: cached.cacheStats(), uncached: reader.cacheStats() };
  });
  await answer('readerFromBuffer', () => {
    const bytes = Buffer.from(fixture.buffer);
    const own = new NativeReader(bytes, 4);
    bytes.fill(0); // the reader holds its own copy
    const before = own.get('1.2.3.4');
    const loaded = own.load(ipv4Fixture.buffer);
    const afterLoad = own.getMany(['1.2.3.4', '5.6.7.8', '9.9.9.9', '9.1.2.3']);
    const ipv4Walk = drainCursor(own.networkCursor(), 10);
    own.reloadFromFile(sampleFile, 'memory');
    const afterReload = own.getPath('203.0.113.7', ['city', 'names', 'en']);
    const closes = [own.close(), own.close()];
    return { before, loaded, afterLoad, ipv4Walk, afterReload, closes, closed: own.closed };
  });
  await answer('openReaderAsync', async () => {
    const own = await openReaderAsync(file, 'mmap', 3);
    const result = { get: own.get('2001:db8::1'), closed: own.closed };
    own.close();
    return result;
  });
  await answer('watchReader', async () => {
    // A new file renamed over the watched one, as the README tells to publish a database.
    const watched = path.join(path.dirname(file), 'watched.mmdb');
    fs.writeFileSync(watched, ipv4Fixture.buffer);
    const own = openReader(watched);
    const before = own.get('1.2.3.4');
    const reloaded = new Promise((resolve, reject) => {
      // Persistent: nothing else holds the process while it waits for the reload.
      const watch = ipdex.watchReader(own, watched, {
        persistent: true,
        debounceMs: 50,
        onReload: () => resolve(watch),
        onError: reject,
      });
      setTimeout(() => reject(new Error('no reload within 5 s of the rename')), 5000).unref();
    });
    fs.writeFileSync(`${watched}.new`, fixture.buffer);
    fs.renameSync(`${watched}.new`, watched);
    const watch = await reloaded;
    const after = own.get('1.2.3.4').name;
    // The watch ends by itself once its reader is closed, without a change of the file.
    own.close();
    const deadline = Date.now() + 5000;
    while (!watch.closed && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 20));
    return { before, after, closed: watch.closed };
  });
  await answer('watchHoldsProcess', () => {
    // A child of this same runtime prints "held" only if its event loop is still alive 300 ms
    // on; the timer that prints it does not hold the process itself.
    const script = path.join(path.dirname(file), 'watch-child.cjs');
    fs.writeFileSync(
      script,
      `const { openReader, watchReader } = require(${JSON.stringify(modulePath)});
      const reader = openReader(${JSON.stringify(file)});
      watchReader(reader, ${JSON.stringify(file)}, process.argv[2] === 'default' ? {} : { persistent: true });
      if (process.argv[2] === 'closed') reader.close();
      else setTimeout(() => { console.log('held'); reader.close(); }, 300).unref();`,
    );
    const runtimeArgs = typeof Deno === 'object' ? ['run', '-A', script] : [script];
    return ['closed', 'persistent', 'default'].map((mode) => {
      const child = spawnSync(process.execPath, [...runtimeArgs, mode], { encoding: 'utf8', timeout: 20_000 });
      return { mode, status: child.status, stdout: child.stdout };
    });
  });
  await answer('openModes', () =>
    ['mmap', 'auto', 'memory', 'buffer', undefined, null].map((mode) => openReader(file, mode).get('1.2.4.1')),
  );

  const closed = openReader(file);
  const closedBound = closed.bindGet();
  closed.close();
  const ipv4Reader = openReader(ipv4File);
  const FAILURES = {
    badAddress: () => reader.get('not an address'),
    leadingZero: () => reader.get('01.2.3.4'),
    spaceAround: () => reader.get(' 1.2.3.4'),
    prefixLength: () => reader.get('1.2.3.4/24'),
    notAString: () => reader.get(5),
    badAddressInBatch: () => reader.getMany(['1.2.3.4', 'nope']),
    notAnArray: () => reader.getMany('1.2.3.4'),
    ipv6OnIpv4: () => ipv4Reader.get('2001:db8::1'),
    closedGet: () => closed.get('1.2.3.4'),
    closedBound: () => closedBound('1.2.3.4'),
    closedMetadata: () => closed.metadata(),
    closedCompilePath: () => closed.compilePath(['name']),
    closedCursor: () => closed.networkCursor(),
    boundNoArgument: () => reader.bindGet()(),
    fractionalIndex: () => reader.getPath('1.2.3.4', ['list', 1.5]),
    objectInPath: () => reader.getPath('1.2.3.4', [{}]),
    indexIntoString: () => reader.getPath('1.2.3.4', ['name', 0]),
    unknownPathId: () => reader.getCompiledPath('1.2.3.4', 999),
    badCidr: () => reader.networkCursor('1.2.3.0/33'),
    ipv6BlockOnIpv4: () => ipv4Reader.networkCursor('2001:db8::/32'),
    zeroPageSize: () => reader.networkCursor().nextPage(0),
    networksUnknownOption: () => networks(reader, { bogus: true }),
    networksBadPageSize: () => networks(reader, { pageSize: 0 }),
    missingFile: () => openReader(path.join(path.dirname(file), 'missing.mmdb')),
    missingFileAsync: () => openReaderAsync(path.join(path.dirname(file), 'missing.mmdb'), 'mmap'),
    badMode: () => openReader(file, 'bogus'),
    notADatabase: () => new NativeReader(Buffer.from('not a database at all')),
    gzip: () => new NativeReader(Buffer.concat([W.GZIP_MAGIC, Buffer.alloc(64)])),
    nulInFileName: () => openReader(`${file}\0x`),
    newCursor: () => new NativeNetworkCursor(),
    cacheSizeAsString: () => openReader(file, 'mmap', '5'),
    modeAsNumber: () => openReader(file, 1),
    booleanAsNumber: () => reader.networkCursor(null, 1),
    getterThrows: () => {
      const thrown = new RangeError('from a getter');
      const pathWithGetter = [];
      Object.defineProperty(pathWithGetter, 0, { enumerable: true, get: () => { throw thrown; } });
      try {
        return reader.getPath('1.2.3.4', pathWithGetter);
      } catch (error) {
        if (error !== thrown) throw new Error(`another error reached the caller: ${error && error.message}`);
        throw error;
      }
    },
  };
  for (const [name, fn] of Object.entries(FAILURES)) await failure(name, fn);
  await answer('readerAfterFailures', () => reader.get('1.2.4.1'));

  if (hasWorkerThreads()) {
    await answer('workers', async () => {
      const results = await Promise.all([runWorker(ADDRESSES), runWorker(ADDRESSES.slice(3))]);
      return { results, mainAfter: reader.get('1.2.3.4').name };
    });
  } else {
    answers.workers = 'no worker_threads in this runtime';
  }

  // The names of the faulty cases travel with the answers, so that the matrix can tell a
  // runtime's known deviation from a new one.
  answers.$faults = faults.map((fault) => fault.name);
  process.stdout.write(`${JSON.stringify(answers, null, 1)}\n`);
  if (faults.length > 0) {
    const details = faults.map((fault) => `${fault.name}: ${fault.detail}`).join('\n');
    process.stderr.write(`smoke: ${faults.length} fault(s):\n${details}\n`);
    process.exitCode = 1;
  }
}

main().catch((error) => {
  process.stderr.write(`smoke: ${error && error.stack}\n`);
  process.exitCode = 1;
});
