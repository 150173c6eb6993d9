'use strict';

// The page's routes over HTTP (the browser tests drive the page itself): off by default, the map
// drawn once per database and query, errors as JSON, the page without its script.

const test = require('node:test');
const assert = require('node:assert/strict');
const ipdex = require('../index.js');
const { createServer } = require('../http.js');
const { servingUi } = require('./helpers/ui-server.js');
const { mapDatabase } = require('./helpers/map-db.js');
const { ask } = require('./helpers/http.js');

async function serving(options, body) {
  const server = createServer(options);
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  try {
    await body(server.address().port);
  } finally {
    await new Promise((resolve) => server.close(resolve));
  }
}

test('without ui the page is not there; with it the lookup routes still answer', async () => {
  const reader = new ipdex.NativeReader(mapDatabase());
  await serving({ reader }, async (port) => {
    for (const route of ['/', '/v1/map.png', '/ui/app.js']) assert.equal((await ask(port, 'GET', route)).status, 404, route);
  });
  await serving({ reader, ui: true }, async (port) => {
    const lookup = await ask(port, 'GET', '/v1/lookup/20.1.0.1');
    assert.equal(lookup.status, 200);
    assert.match(lookup.body, /"record":\{"c":"B"\}/);
    assert.equal((await ask(port, 'GET', '/nowhere')).status, 404);
    // The page's answers are counted with the handler's.
    assert.equal((await ask(port, 'GET', '/ui/app.js')).status, 200);
    assert.match((await ask(port, 'GET', '/metrics')).body, /ipdex_http_requests_total\{route="\/ui\/app\.js",method="GET",status="200"\} 1/);
  });
  // The page believes the proxies the handler trusts.
  await serving({ reader, ui: true, trustProxy: '127.0.0.1' }, async (port) => {
    const record = await ask(port, 'GET', '/ui/record', { headers: { 'x-forwarded-for': '20.1.0.1' } });
    assert.match(record.body, /"ip":"20\.1\.0\.1"/);
  });
  reader.close();
});

test('the map is drawn once per database and query and follows a reload', async () => {
  const reader = new ipdex.NativeReader(mapDatabase());
  await servingUi(reader, {}, async (port, ui) => {
    const url = '/v1/map.png?block=20.0.0.0/8&size=16&path=c';
    const first = await ask(port, 'GET', url);
    assert.equal(first.status, 200);
    assert.equal(first.headers['content-type'], 'image/png');
    assert.match(first.headers['content-security-policy'], /default-src 'none'/);
    assert.equal(ui.mapsDrawn, 1);
    // The page and the pixel lookups of the same query use the same map.
    assert.equal((await ask(port, 'GET', url)).body, first.body);
    assert.equal((await ask(port, 'GET', '/?block=20.0.0.0/8&size=16&path=c')).status, 200);
    assert.equal((await ask(port, 'GET', '/ui/record?block=20.0.0.0/8&size=16&path=c&x=1&y=1')).status, 200);
    assert.equal(ui.mapsDrawn, 1);
    await ask(port, 'GET', '/v1/map.png?block=20.0.0.0/8&size=32&path=c');
    assert.equal(ui.mapsDrawn, 2);
    // Another database of the same metadata and tree shape, other records: drawn again.
    const before = reader.metadata();
    reader.load(mapDatabase({ changes: [['20.1.0.0/16', { c: 'Y' }]] }));
    assert.deepEqual(reader.metadata(), before);
    const after = await ask(port, 'GET', url);
    assert.equal(ui.mapsDrawn, 3);
    assert.notEqual(after.body, first.body);
  });
  reader.close();
});

test('bad queries are JSON errors; only GET and HEAD; the page answers its forms', async () => {
  const reader = new ipdex.NativeReader(mapDatabase());
  await serving({ reader, ui: true }, async (port) => {
    const cases = [
      ['/v1/map.png?block=nonsense', 400, /block must be a CIDR block/],
      ['/v1/map.png?block=::/0', 400, /IPv4 only/],
      ['/v1/map.png?size=2048', 400, /size must be a whole number up to 1024/],
      ['/v1/map.png?size=3', 400, /power of two/],
      ['/ui/record?ip=nonsense', 400, /nonsense/],
      ['/ui/record?x=99&y=0&size=16', 400, /outside the map/],
    ];
    for (const [url, status, message] of cases) {
      const answer = await ask(port, 'GET', url);
      assert.equal(answer.status, status, url);
      assert.match(JSON.parse(answer.body).error, message, url);
    }
    const posted = await ask(port, 'POST', '/v1/map.png');
    assert.equal(posted.status, 405);
    assert.equal(posted.headers.allow, 'GET, HEAD');
    const head = await ask(port, 'HEAD', '/');
    assert.equal(head.status, 200);
    assert.equal(head.body, '');
    // The forms without the script: an address, and a click at (0, 0) of a 16 x 16 map of 20/8.
    const page = await ask(port, 'GET', '/?ip=20.1.2.3');
    assert.match(page.body, /<b>20\.1\.2\.3<\/b> in <b>20\.1\.0\.0\/16<\/b>/);
    assert.match(page.body, /<span class="key">c<\/span>: <span class="leaf">&#34;B&#34;<\/span>/);
    const clicked = await ask(port, 'GET', '/?block=20.0.0.0/8&size=16&path=c&map.x=0&map.y=0');
    assert.match(clicked.body, /pixel 20\.0\.0\.0\/16, its first address: <b>20\.0\.0\.0<\/b>/);
    assert.match(clicked.body, /&#34;A&#34;/);
    // What the page shows of a file is escaped.
    const escaped = await ask(port, 'GET', '/?ip=%3Cscript%3E');
    assert.doesNotMatch(escaped.body, /<script>/);
  });
  reader.close();
});
