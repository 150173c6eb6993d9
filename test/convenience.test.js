'use strict';

// The JavaScript helpers over the native members: networks() against the cursor it wraps
// (same entries for every option and page size, the cursor closed however the loop ends, bad
// arguments refused at the call), and watchReader() against real file replacements (reload on
// a rename, through a symbolic link, debounced bursts, broken files and failures reported and
// never thrown, the watch ending with its reader and holding a process only when asked to).

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const ipdex = require('../index.js');
const { writeDatabase, EMPTY, recordAt } = require('./helpers/mmdb-writer.js');
const { tempDir } = require('./helpers/tmp.js');

const { networks, watchReader, openReader, NativeReader } = ipdex;

const { BAD_DATA_MESSAGE: BAD_DATA } = require('./helpers/errors.js');

const SHARED = { city: 'Shared', names: ['a', 'b'] };
const db = writeDatabase({
  ipVersion: 6,
  aliases: true,
  networks: [
    ['1.0.0.0/24', { city: 'One', codes: ['x', 'y', 'z'] }],
    ['1.0.1.0/24', SHARED],
    ['1.0.2.0/23', {}],
    ['1.0.4.0/22', SHARED],
    ['1.0.6.0/24', EMPTY],
    ['10.0.0.0/8', { city: 'Ten' }],
    ['2001:db8::/32', { city: 'Doc', codes: ['p'] }],
    ['2001:db8:1::/48', []],
  ],
});

// Every entry a native cursor made with the same arguments reports, drained page by page.
function drain(reader, args) {
  const cursor = reader.networkCursor(...args);
  const out = [];
  for (let page = cursor.nextPage(3); page.length > 0; page = cursor.nextPage(3)) out.push(...page);
  cursor.close();
  return out;
}

// A reader whose cursors record what is asked of them.
function spyReader(reader) {
  const log = { cursors: 0, pageSizes: [], closes: 0 };
  return {
    log,
    networkCursor(...args) {
      const cursor = reader.networkCursor(...args);
      log.cursors++;
      return {
        nextPage(size) {
          log.pageSizes.push(size);
          return cursor.nextPage(size);
        },
        close() {
          log.closes++;
          cursor.close();
        },
      };
    },
  };
}

test('networks() yields exactly what the cursor reports, for every option and page size', () => {
  const reader = new NativeReader(db.buffer);
  const cases = [
    [{}, []],
    [{ network: '1.0.0.0/16' }, ['1.0.0.0/16']],
    [{ network: '1.0.0.0/16', reportUnassigned: true }, ['1.0.0.0/16', null, true]],
    [{ skipEmptyRecords: true }, [null, null, null, true]],
    [{ reportAliases: true, network: '::ffff:0:0/96' }, ['::ffff:0:0/96', true]],
    [{ network: '1.0.0.0/16', path: ['codes', -1] }, ['1.0.0.0/16', null, null, null, ['codes', -1]]],
    [{ network: '2001:db8::/32', skipEmptyRecords: true, path: ['city'] }, ['2001:db8::/32', null, null, true, ['city']]],
  ];
  for (const [options, args] of cases) {
    const expected = drain(reader, args);
    assert.ok(expected.length > 0, JSON.stringify(options));
    for (const pageSize of [1, 2, 1000]) {
      assert.deepEqual([...networks(reader, { ...options, pageSize })], expected, `${JSON.stringify(options)} ${pageSize}`);
    }
  }
  // The writer's own reference walk agrees with the default walk.
  assert.deepEqual(
    [...networks(reader)].map(([network]) => network),
    db.networks.map(([network]) => network),
  );
});

test('networks() fetches one page at a time and closes the cursor however the loop ends', () => {
  const reader = new NativeReader(db.buffer);
  const total = [...networks(reader)].length;

  // Run to the end: a short last page ends the walk without one more native call.
  let spy = spyReader(reader);
  assert.equal([...networks(spy, { pageSize: 4 })].length, total);
  assert.equal(spy.log.closes, 1);
  assert.equal(spy.log.pageSizes.length, Math.ceil(total / 4) + (total % 4 === 0 ? 1 : 0));
  assert.ok(spy.log.pageSizes.every((size) => size === 4));

  // Leave early with break: closed at once, no page read beyond the one in use.
  spy = spyReader(reader);
  for (const [network] of networks(spy, { pageSize: 2 })) {
    if (network === '1.0.1.0/24') break;
  }
  assert.deepEqual(spy.log, { cursors: 1, pageSizes: [2], closes: 1 });

  // An exception in the loop body closes it too, and so does a destructuring that stops early.
  spy = spyReader(reader);
  assert.throws(() => {
    for (const entry of networks(spy)) throw new Error(`stop at ${entry[0]}`);
  }, /stop at 1\.0\.0\.0\/24/);
  assert.equal(spy.log.closes, 1);
  spy = spyReader(reader);
  const [first, second] = networks(spy);
  assert.deepEqual([first[0], second[0]], ['1.0.0.0/24', '1.0.1.0/24']);
  assert.equal(spy.log.closes, 1);

  // A cursor that is never iterated is made at the call, so its errors come from the call.
  spy = spyReader(reader);
  const idle = networks(spy);
  assert.equal(spy.log.cursors, 1);
  assert.deepEqual(idle.return(), { value: undefined, done: true });
  assert.equal(spy.log.closes, 1);
  assert.deepEqual(idle.next(), { value: undefined, done: true });
  assert.equal(spy.log.closes, 1);
});

test('networks() passes a failing page on and closes the cursor', () => {
  const broken = writeDatabase({
    ipVersion: 4,
    networks: [
      ['1.0.0.0/24', { ok: true }],
      ['2.0.0.0/24', recordAt(1 << 20)],
      ['3.0.0.0/24', { ok: true }],
    ],
  });
  const spy = spyReader(new NativeReader(broken.buffer));
  const iterator = networks(spy, { pageSize: 1 });
  assert.deepEqual(iterator.next(), { value: ['1.0.0.0/24', { ok: true }], done: false });
  assert.throws(() => iterator.next(), { message: BAD_DATA, code: 'GenericFailure' });
  assert.equal(spy.log.closes, 1);
  assert.deepEqual(iterator.next(), { value: undefined, done: true });
});

test('networks() refuses bad arguments at the call', () => {
  const reader = new NativeReader(db.buffer);
  const cases = [
    [{ network: '1.0.0.0/33' }, { message: "Invalid network CIDR '1.0.0.0/33': invalid address: 1.0.0.0/33", code: 'InvalidArg' }],
    [{ path: [1.5] }, { message: 'path indexes must be finite safe integers', code: 'InvalidArg' }],
    [{ reportAliases: 1 }, { code: 'BooleanExpected' }],
    [{ cidr: '1.0.0.0/8' }, { message: 'Unknown option: cidr', code: 'InvalidArg' }],
    ...[0, -1, 1.5, '10', 2 ** 32, NaN].map((pageSize) => [
      { pageSize },
      { message: 'pageSize must be an integer from 1 to 4294967295', code: 'InvalidArg' },
    ]),
  ];
  for (const [options, expected] of cases) {
    assert.throws(() => networks(reader, options), expected, JSON.stringify(options));
  }
  assert.throws(() => networks(reader, 'all'), { message: 'options must be an object' });
  reader.close();
  assert.throws(() => networks(reader), { message: 'Attempt to read from a closed MaxMind DB.', code: 'InvalidArg' });
});

// ---------------------------------------------------------------------------------------------
// watchReader

function database(city) {
  return writeDatabase({ ipVersion: 4, networks: [['1.2.3.0/24', { city }]] }).buffer;
}

function folder() {
  return fs.mkdtempSync(path.join(tempDir(), 'watch-'));
}

// Publishing a file the safe way: write it under another name, then rename it over the target.
function publish(file, bytes) {
  const next = `${file}.next`;
  fs.writeFileSync(next, bytes);
  fs.renameSync(next, file);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function until(predicate, what) {
  const deadline = Date.now() + 5000;
  while (!predicate()) {
    if (Date.now() > deadline) assert.fail(`timed out waiting for ${what}`);
    await sleep(10);
  }
}

function watchWithLog(reader, file, options = {}) {
  const log = { reloads: [], errors: [] };
  const watch = watchReader(reader, file, {
    debounceMs: 50,
    onReload: (r) => log.reloads.push(r.get('1.2.3.4').city),
    onError: (error) => log.errors.push(error),
    ...options,
  });
  return { watch, log };
}

test('a replaced file is reloaded; a broken replacement is reported and the old data stays', async (t) => {
  const dir = folder();
  const file = path.join(dir, 'db.mmdb');
  fs.writeFileSync(file, database('First'));
  const reader = openReader(file);
  const { watch, log } = watchWithLog(reader, file);
  t.after(() => watch.close());
  assert.equal(watch.file, file);

  publish(file, database('Second'));
  await until(() => log.reloads.length === 1, 'the first reload');
  assert.deepEqual(log.reloads, ['Second']);
  assert.equal(reader.get('1.2.3.4').city, 'Second');

  publish(file, Buffer.from('not a database'));
  await until(() => log.errors.length === 1, 'the error');
  assert.equal(log.errors[0].message, BAD_DATA);
  assert.equal(log.errors[0].code, 'GenericFailure');
  fs.rmSync(file);
  await until(() => log.errors.length === 2, 'the second error');
  assert.match(log.errors[1].message, /^No such file or directory \(os error 2\)$/);
  assert.equal(reader.get('1.2.3.4').city, 'Second');

  publish(file, database('Third'));
  await until(() => log.reloads.length === 2, 'the second reload');
  assert.equal(reader.get('1.2.3.4').city, 'Third');
  assert.equal(log.errors.length, 2);
});

test('a path that is a symbolic link: the file it points to renamed over, or the link re-pointed by a rename', async (t) => {
  // current -> data/db-1.mmdb, a relative link into another folder, as deployments make them.
  // Each step changes the files, then the reader answers its city.
  const repoint = (dir, to) => {
    fs.symlinkSync(to, path.join(dir, 'current.next'));
    fs.renameSync(path.join(dir, 'current.next'), path.join(dir, 'current'));
  };
  const cases = [
    ['the target renamed over', [(dir) => publish(path.join(dir, 'data', 'db-1.mmdb'), database('Second'))]],
    [
      'the link re-pointed, then its new target renamed over',
      [
        (dir) => {
          fs.writeFileSync(path.join(dir, 'data', 'db-2.mmdb'), database('Second'));
          repoint(dir, path.join('data', 'db-2.mmdb'));
        },
        (dir) => publish(path.join(dir, 'data', 'db-2.mmdb'), database('Third')),
      ],
    ],
  ];
  for (const [what, steps] of cases) {
    const dir = folder();
    fs.mkdirSync(path.join(dir, 'data'));
    fs.writeFileSync(path.join(dir, 'data', 'db-1.mmdb'), database('First'));
    fs.symlinkSync(path.join('data', 'db-1.mmdb'), path.join(dir, 'current'));
    const reader = openReader(path.join(dir, 'current'));
    const { watch, log } = watchWithLog(reader, path.join(dir, 'current'));
    t.after(() => watch.close());
    const expected = [];
    for (const step of steps) {
      step(dir);
      expected.push(['Second', 'Third'][expected.length]);
      await until(() => log.reloads.length === expected.length, `${what}: reload ${expected.length}`);
    }
    assert.deepEqual(log, { reloads: expected, errors: [] }, what);
    assert.equal(reader.get('1.2.3.4').city, expected.at(-1), what);
  }
});

test('a file written in several steps is reloaded once, from its final content', async (t) => {
  const dir = folder();
  const file = path.join(dir, 'db.mmdb');
  fs.writeFileSync(file, database('First'));
  // Read into memory, so that rewriting the file in place cannot disturb the reader's bytes.
  const reader = openReader(file, 'memory');
  const { watch, log } = watchWithLog(reader, file, { mode: 'memory', debounceMs: 500 });
  t.after(() => watch.close());

  const bytes = database('Second');
  const fd = fs.openSync(file, 'w');
  for (let at = 0; at < bytes.length; at += 64) {
    fs.writeSync(fd, bytes, at, Math.min(64, bytes.length - at));
    await sleep(5);
  }
  fs.closeSync(fd);
  await until(() => log.reloads.length === 1, 'the reload');
  await sleep(600);
  assert.deepEqual(log.reloads, ['Second']);
  assert.deepEqual(log.errors, []);
});

test('other files are ignored; the watch ends with close() or with its reader', async (t) => {
  const dir = folder();
  const file = path.join(dir, 'db.mmdb');
  fs.writeFileSync(file, database('First'));
  const reader = openReader(file);
  const { watch, log } = watchWithLog(reader, file);
  t.after(() => watch.close());

  fs.writeFileSync(path.join(dir, 'notes.txt'), 'hello');
  publish(path.join(dir, 'other.mmdb'), database('Other'));
  await sleep(250);
  assert.deepEqual(log, { reloads: [], errors: [] });

  // No change of the file is needed for the watch to see that its reader is gone.
  reader.close();
  await until(() => watch.closed, 'the watch to end');
  publish(file, database('Second'));
  await sleep(250);
  assert.deepEqual(log, { reloads: [], errors: [] });

  const reader2 = openReader(file);
  const second = watchWithLog(reader2, file);
  t.after(() => second.watch.close());
  second.watch.close();
  second.watch.close();
  publish(file, database('Third'));
  await sleep(250);
  assert.deepEqual(second.log, { reloads: [], errors: [] });
  assert.equal(reader2.get('1.2.3.4').city, 'Second');
});

test('a watch holds its process only while it is live and persistent', () => {
  const dir = folder();
  const file = path.join(dir, 'db.mmdb');
  fs.writeFileSync(file, database('First'));
  // Each child prints "held" only if the event loop is still alive 300 ms on: the timer that
  // prints it does not hold the process itself.
  const child = (options, body) => `
    const { openReader, watchReader } = require(${JSON.stringify(path.join(__dirname, '..', 'index.js'))});
    const reader = openReader(${JSON.stringify(file)});
    const watch = watchReader(reader, ${JSON.stringify(file)}, ${options});
    ${body}`;
  const held = "setTimeout(() => { console.log('held'); reader.close(); }, 300).unref();";
  const cases = [
    ['a persistent watch whose reader is closed at once', child('{ persistent: true }', 'reader.close();'), ''],
    ['a persistent watch, until its reader is closed', child('{ persistent: true }', held), 'held\n'],
    ['a live watch with the default options', child('{}', held), ''],
  ];
  for (const [what, script, stdout] of cases) {
    const result = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 20_000 });
    assert.deepEqual([result.signal, result.status, result.stderr, result.stdout], [null, 0, '', stdout], what);
  }
});

test('failures of the callbacks are reported, never thrown from the watch', async (t) => {
  const dir = folder();
  const file = path.join(dir, 'db.mmdb');
  fs.writeFileSync(file, database('First'));
  const reader = openReader(file);

  const errors = [];
  const watch = watchReader(reader, file, {
    debounceMs: 20,
    onReload: () => {
      throw new Error('handler failed');
    },
    onError: (error) => errors.push(error.message),
  });
  t.after(() => watch.close());
  publish(file, database('Second'));
  await until(() => errors.length === 1, 'the reported handler error');
  assert.deepEqual(errors, ['handler failed']);
  assert.equal(reader.get('1.2.3.4').city, 'Second');

  // Without onError, a failure becomes a process warning.
  const warnings = [];
  const onWarning = (warning) => warnings.push(warning.message);
  process.on('warning', onWarning);
  t.after(() => process.off('warning', onWarning));
  const quiet = watchReader(reader, file, { debounceMs: 20 });
  t.after(() => quiet.close());
  publish(file, Buffer.from('broken'));
  await until(() => warnings.length > 0, 'the warning');
  assert.deepEqual(warnings, [BAD_DATA]);
});

test('watchReader refuses bad arguments at the call', () => {
  const dir = folder();
  const file = path.join(dir, 'db.mmdb');
  fs.writeFileSync(file, database('First'));
  const reader = openReader(file);
  const cases = [
    [[{}, file], 'reader must be a NativeReader'],
    [[reader, ''], 'file must be a non-empty string'],
    [[reader, file, { debounceMs: -1 }], 'debounceMs must be a finite number of at least 0'],
    [[reader, file, { debounceMs: Infinity }], 'debounceMs must be a finite number of at least 0'],
    [[reader, file, { onError: 'log' }], 'onError must be a function'],
    [[reader, file, { persistent: 1 }], 'persistent must be a boolean'],
    [[reader, file, { interval: 5 }], 'Unknown option: interval'],
  ];
  for (const [args, message] of cases) {
    assert.throws(() => watchReader(...args), { message, code: 'InvalidArg' }, message);
  }
  assert.throws(() => watchReader(reader, path.join(dir, 'missing', 'db.mmdb')), { code: 'ENOENT' });
});
