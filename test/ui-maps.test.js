'use strict';

// The page's maps are drawn in a thread of their own: lookups are answered while one is drawn,
// one is drawn at a time with a short queue behind it, a reload while a map waits draws the new
// database, and a thread that fails or overruns answers its requests and gives way to another.
// The drawings are held at a gate the test opens, so nothing here depends on timing.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const http = require('node:http');
const path = require('node:path');

const ipdex = require('../index.js');
const { pngOf } = require('../lib/map/render.js');
const { QUEUED_MAPS } = require('../lib/http/map-drawer.js');
const { mapDatabase } = require('./helpers/map-db.js');
const { ask } = require('./helpers/http.js');
const { servingUi, mapGate, mapsWaiting } = require('./helpers/ui-server.js');

const pngText = (reader, options) => pngOf(ipdex.map(reader, options)).toString();
const native = require('node-gyp-build')(path.join(__dirname, '..'));

test('a shared database opens by its serial while a reader holds it, and not after', () => {
  const reader = new ipdex.NativeReader(mapDatabase());
  const serial = reader.shareDatabase();
  assert.equal(reader.shareDatabase(), serial);
  const shared = native.openSharedReader(serial);
  assert.deepEqual(shared.get('20.1.0.1'), { c: 'B' });
  assert.equal(shared.mapPixels('20.0.0.0/8', 2, null).serial, serial);
  reader.load(mapDatabase({ changes: [['20.1.0.0/16', { c: 'Y' }]] }));
  assert.notEqual(reader.shareDatabase(), serial);
  // The reader on another side keeps it open; once it closes too, the serial opens nothing.
  const again = native.openSharedReader(serial);
  assert.deepEqual(again.get('20.1.0.1'), { c: 'B' });
  again.close();
  shared.close();
  const gone = { code: 'InvalidArg', message: /No reader holds the database of that serial/ };
  assert.throws(() => native.openSharedReader(serial), gone);
  for (const bad of [0, -1, 1.5, '1', undefined]) assert.throws(() => native.openSharedReader(bad), { code: 'InvalidArg' });
  reader.close();
  assert.throws(() => reader.shareDatabase(), { code: 'InvalidArg', message: /closed/ });
});

test('lookups are answered while a map is drawn, and the map is the one drawn in this thread', async () => {
  const reader = new ipdex.NativeReader(mapDatabase());
  const gate = mapGate();
  await servingUi(reader, { mapGate: gate.words }, async (port) => {
    let mapAnswered = false;
    const pending = ask(port, 'GET', '/v1/map.png?block=20.0.0.0/8&size=64&path=c').then((answer) => {
      mapAnswered = true;
      return answer;
    });
    await gate.reached(1);
    const lookup = await ask(port, 'GET', '/v1/lookup/20.1.0.1');
    assert.equal(lookup.status, 200);
    assert.match(lookup.body, /"record":\{"c":"B"\}/);
    assert.equal((await ask(port, 'GET', '/ui/record?ip=20.1.0.1')).status, 200);
    assert.equal(mapAnswered, false);
    gate.open();
    const drawn = await pending;
    assert.equal(drawn.status, 200);
    assert.equal(drawn.body, pngText(reader, { block: '20.0.0.0/8', size: 64, path: ['c'] }));
    // The legend and the pixel's block come from the thread's map too.
    const page = await ask(port, 'GET', '/?block=20.0.0.0/8&size=64&path=c');
    assert.match(page.body, /data-side="64"/);
    assert.match(page.body, /&#34;A&#34;/);
    const pixel = JSON.parse((await ask(port, 'GET', '/ui/record?block=20.0.0.0/8&size=64&path=c&x=0&y=0')).body);
    assert.equal(pixel.range, '20.0.0.0/20');
  });
  reader.close();
});

test('one map is drawn at a time; a full queue is refused with 503 and Retry-After', async () => {
  const reader = new ipdex.NativeReader(mapDatabase());
  const gate = mapGate();
  await servingUi(reader, { mapGate: gate.words }, async (port, ui) => {
    const url = (size) => `/v1/map.png?block=20.0.0.0/8&size=${size}`;
    const first = ask(port, 'GET', url(1));
    await gate.reached(1);
    // One more than the queue holds: exactly one of them is refused, at once.
    const sizes = Array.from({ length: QUEUED_MAPS + 1 }, (_, i) => 2 ** (i + 1));
    const answers = sizes.map((size) => ask(port, 'GET', url(size)).then((answer) => ({ size, answer })));
    const { size: refusedSize, answer: refused } = await Promise.race(answers);
    assert.equal(refused.status, 503);
    assert.equal(refused.headers['retry-after'], '2');
    assert.match(refused.headers['content-type'], /application\/json/);
    assert.match(JSON.parse(refused.body).error, /too many maps/);
    // A query being drawn or waiting is joined, not refused.
    const waitingSize = sizes.find((size) => size !== refusedSize);
    const again = [ask(port, 'GET', url(1)), ask(port, 'GET', url(waitingSize))];
    await mapsWaiting(ui, 1 + QUEUED_MAPS + 2);
    assert.equal(Atomics.load(gate.words, 1), 1, 'one drawing at a time');
    gate.open();
    const drawn = await Promise.all(answers);
    for (const { size, answer } of drawn) assert.equal(answer.status, size === refusedSize ? 503 : 200, `size ${size}`);
    const [firstAgain, waitingAgain] = await Promise.all(again);
    assert.equal(firstAgain.body, (await first).body);
    assert.equal(waitingAgain.body, drawn.find(({ size }) => size === waitingSize).answer.body);
    assert.equal(ui.mapsDrawn, 1 + QUEUED_MAPS);
  });
  reader.close();
});

test('a request that goes stops waiting: its map is still kept if being drawn, not drawn if waiting', async () => {
  const reader = new ipdex.NativeReader(mapDatabase());
  const gate = mapGate();
  await servingUi(reader, { mapGate: gate.words }, async (port, ui) => {
    const url = (size) => `/v1/map.png?block=20.0.0.0/8&size=${size}`;
    const requests = [8, 16].map((size) => {
      const req = http.get({ host: '127.0.0.1', port, path: url(size), agent: false });
      req.on('error', () => {});
      return req;
    });
    await mapsWaiting(ui, 2);
    assert.equal(ui.mapsQueued, 1);
    for (const req of requests) req.destroy();
    const settled = async (done) => {
      while (!done()) await new Promise((resolve) => setImmediate(resolve));
    };
    await settled(() => ui.mapsWaiting === 0);
    assert.equal(ui.mapsQueued, 0);
    gate.open();
    await settled(() => ui.mapsDrawn === 1);
    assert.equal((await ask(port, 'GET', url(8))).body, pngText(reader, { block: '20.0.0.0/8', size: 8 }));
    assert.equal((await ask(port, 'GET', url(16))).status, 200);
    assert.equal(ui.mapsDrawn, 2);
  });
  reader.close();
});

test('a reload while a map is drawn: that map is of the old database, the one waiting of the new', async () => {
  const reader = new ipdex.NativeReader(mapDatabase());
  const gate = mapGate();
  await servingUi(reader, { mapGate: gate.words }, async (port, ui) => {
    const url = (size) => `/v1/map.png?block=20.0.0.0/8&size=${size}&path=c`;
    const options = (size) => ({ block: '20.0.0.0/8', size, path: ['c'] });
    const before = pngText(reader, options(16));
    const drawing = ask(port, 'GET', url(16));
    await gate.reached(1);
    // Asked of the old database, which no reader holds by the time its turn comes.
    const waiting = ask(port, 'GET', url(32));
    const page = ask(port, 'GET', '/?block=20.0.0.0/8&size=32&path=c');
    await mapsWaiting(ui, 3);
    reader.load(mapDatabase({ changes: [['20.1.0.0/16', { c: 'Y' }]] }));
    gate.open();
    assert.equal((await drawing).body, before);
    assert.equal((await waiting).body, pngText(reader, options(32)));
    assert.match((await page).body, /&#34;Y&#34;/);
    // The old one's map is drawn again for the database of now; the new one's is kept.
    const after = pngText(reader, options(16));
    assert.notEqual(after, before);
    assert.equal((await ask(port, 'GET', url(16))).body, after);
    assert.equal((await ask(port, 'GET', url(32))).status, 200);
    assert.equal(ui.mapsDrawn, 3);
    // Closed while a map waits: its requests are told so.
    gate.shut();
    const held = ask(port, 'GET', url(64));
    await gate.reached(4);
    const closing = [ask(port, 'GET', url(128)), ask(port, 'GET', '/?block=20.0.0.0/8&size=128&path=c')];
    await mapsWaiting(ui, 3);
    reader.close();
    gate.open();
    assert.equal((await held).status, 200);
    for (const closed of await Promise.all(closing)) {
      assert.equal(closed.status, 503);
      assert.match(JSON.parse(closed.body).error, /no database is open/);
    }
  });
});

test('a thread that fails or overruns answers with JSON, and the next map is drawn', async () => {
  const reader = new ipdex.NativeReader(mapDatabase());
  const gate = mapGate();
  await servingUi(reader, { mapGate: gate.words, requestTimeout: 300 }, async (port) => {
    const url = (size) => `/v1/map.png?block=20.0.0.0/8&size=${size}`;
    const crashing = ask(port, 'GET', url(4));
    await gate.reached(1);
    gate.fail();
    const crashed = await crashing;
    assert.equal(crashed.status, 500);
    assert.deepEqual(JSON.parse(crashed.body), { error: 'the map could not be drawn' });
    // Held past the request timeout: 503, and the thread is ended while it waits.
    gate.shut();
    const overrun = await ask(port, 'GET', url(8));
    assert.equal(overrun.status, 503);
    assert.equal(overrun.headers['retry-after'], '2');
    assert.match(JSON.parse(overrun.body).error, /took too long/);
    gate.open();
    for (const size of [4, 8]) {
      const answer = await ask(port, 'GET', url(size));
      assert.equal(answer.status, 200);
      assert.equal(answer.body, pngText(reader, { block: '20.0.0.0/8', size }));
    }
  });
  reader.close();
});

test('the map thread ends with the server and never holds the process', () => {
  const root = path.join(__dirname, '..');
  const script = `
    const { createServer } = require(${JSON.stringify(path.join(root, 'http.js'))});
    const { NativeReader } = require(${JSON.stringify(path.join(root, 'index.js'))});
    const { mapDatabase } = require(${JSON.stringify(path.join(__dirname, 'helpers', 'map-db.js'))});
    const reader = new NativeReader(mapDatabase());
    const server = createServer({ reader, ui: true });
    server.listen(0, '127.0.0.1', () => {
      require('node:http').get({ host: '127.0.0.1', port: server.address().port, path: '/v1/map.png?block=20.0.0.0/8&size=8', agent: false }, (res) => {
        res.resume();
        res.on('end', () => { console.log(res.statusCode); server.close(); });
      });
    });`;
  const run = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 30_000 });
  assert.equal(run.signal, null, 'the process did not end by itself');
  assert.equal(run.status, 0, run.stderr);
  assert.equal(run.stdout.trim(), '200');
});
