'use strict';

// ipdex/http in this process: the routes of createHandler and createServer over real
// connections, the errors and limits, X-Forwarded-For behind trusted proxies, CORS, the
// timeouts, the metrics, and the handler inside another server. The answers' equality with the
// command line's output is in cli-serve.test.js.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const { Writable } = require('node:stream');

const ipdex = require('../index.js');
const { createHandler, createServer } = require('../http.js');
const { writeDatabase, uint64, recordAt } = require('./helpers/mmdb-writer.js');
const { writeTemp, tempDir } = require('./helpers/tmp.js');
const { BAD_DATA_MESSAGE } = require('./helpers/errors.js');
const { ask, raw, parseRaw } = require('./helpers/http.js');

const database = writeDatabase({
  ipVersion: 6,
  networks: [
    ['127.0.0.0/8', { name: 'loopback' }],
    ['1.2.3.0/24', { name: 'one', big: uint64(2n ** 64n - 1n), tags: ['a', 'b'] }],
    ['1.2.4.0/24', recordAt(1 << 20)],
    ['203.0.113.0/24', { name: 'client' }],
    ['2001:db8::/32', { name: 'six' }],
  ],
  metadata: { build_epoch: 1700000123 },
});
const file = writeTemp(database.buffer, 'http.mmdb');

async function listen(t, options = {}) {
  const reader = options.reader ?? ipdex.openReader(file);
  const server = createServer({ reader, ...options });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => {
    server.closeAllConnections();
    server.close();
  });
  return { server, reader, port: server.address().port };
}

const ONE = '{"name":"one","big":18446744073709551615,"tags":["a","b"]}';
const line = (ip, prefixLength, record) => `{"ip":"${ip}","prefixLength":${prefixLength},"record":${record}}\n`;

test('the routes answer JSON with its length, and HEAD the same headers without a body', async (t) => {
  const { port } = await listen(t, { maxBatch: 3 });
  const cases = [
    ['GET', '/v1/lookup/1.2.3.4', line('1.2.3.4', 24, ONE)],
    ['GET', '/v1/lookup/2001%3Adb8%3A%3A1', line('2001:db8::1', 32, '{"name":"six"}')],
    ['GET', '/v1/lookup/9.9.9.9', line('9.9.9.9', ipdex.openReader(file).getWithPrefixLength('9.9.9.9')[1], 'null')],
    ['GET', '/v1/lookup/1.2.3.4?path=tags.-1', '{"ip":"1.2.3.4","value":"b"}\n'],
    ['GET', '/v1/lookup/1.2.3.4?x=1&path=%5B%22name%22%5D', '{"ip":"1.2.3.4","value":"one"}\n'],
    ['GET', '/v1/lookup/1.2.3.4?path=nothing', '{"ip":"1.2.3.4","value":null}\n'],
    ['GET', '/v1/lookup', line('127.0.0.1', 8, '{"name":"loopback"}')],
    ['GET', '/healthz', /^\{"status":"ok","databaseAgeSeconds":\d+\}\n$/],
  ];
  for (const [method, path, expected] of cases) {
    const answer = await ask(port, method, path);
    assert.equal(answer.status, 200, path);
    if (expected instanceof RegExp) assert.match(answer.body, expected, path);
    else assert.equal(answer.body, expected, path);
    assert.equal(answer.headers['content-type'], 'application/json; charset=utf-8', path);
    assert.equal(answer.headers['content-length'], String(Buffer.byteLength(answer.body)), path);
    assert.equal(answer.headers['access-control-allow-origin'], undefined, 'no CORS by default');
    const head = await ask(port, 'HEAD', path);
    assert.deepEqual([head.status, head.body, head.headers['content-length']], [200, '', answer.headers['content-length']]);
  }
  const metadata = await ask(port, 'GET', '/v1/metadata');
  assert.equal(metadata.status, 200);
  assert.equal(JSON.parse(metadata.body).buildEpoch, 1700000123);

  // A batch, in order, with errors in place of the addresses that fail; at most maxBatch.
  const batch = await ask(port, 'POST', '/v1/lookup', { body: '["1.2.3.9","nope","2001:db8::2"]' });
  assert.equal(batch.status, 200);
  assert.equal(
    batch.body,
    `[${line('1.2.3.9', 24, ONE).trimEnd()},{"ip":"nope","error":"Invalid IP address: nope"},` +
      `${line('2001:db8::2', 32, '{"name":"six"}').trimEnd()}]\n`,
  );
  const paths = await ask(port, 'POST', '/v1/lookup?path=name', { body: '["1.2.3.9","1.2.4.1","9.9.9.9"]' });
  assert.deepEqual(JSON.parse(paths.body), [
    { ip: '1.2.3.9', value: 'one' },
    { ip: '1.2.4.1', error: BAD_DATA_MESSAGE },
    { ip: '9.9.9.9', value: null },
  ]);
  assert.equal((await ask(port, 'POST', '/v1/lookup', { body: '[]' })).body, '[]\n');
});

test('bad requests get a JSON error with the fitting status and no stack or file path', async (t) => {
  const { port } = await listen(t, { maxBatch: 3, maxBody: 200, maxUrl: 100 });
  const cases = [
    ['GET', '/v1/lookup/nope', undefined, 400, 'Invalid IP address: nope'],
    ['GET', '/v1/lookup/1.2.3.0%2F24', undefined, 400, 'Invalid IP address: 1.2.3.0/24'],
    ['GET', '/v1/lookup/%zz', undefined, 400, 'invalid percent-encoding in the URL'],
    ['GET', '/v1/lookup/1.2.3.4?path=%5Bx', undefined, 400, 'invalid path: [x is not a JSON array'],
    ['GET', '/v1/lookup/1.2.3.4?path=tags.99999999999999999999', undefined, 400, 'path indexes must be finite safe integers'],
    ['GET', '/v1/lookup/1.2.3.4?path=name.0', undefined, 400, 'path name.0 does not fit the record of 1.2.3.4: name is a string, not an array'],
    ['GET', '/v1/lookup/1.2.4.1', undefined, 500, BAD_DATA_MESSAGE],
    ['POST', '/v1/lookup', 'nope', 400, 'the body is not valid JSON'],
    ['POST', '/v1/lookup', '{"ip":"1.2.3.4"}', 400, 'the body must be a JSON array of address strings'],
    ['POST', '/v1/lookup', '["1.2.3.4",5]', 400, 'the body must be a JSON array of address strings'],
    ['POST', '/v1/lookup?path=%5B1.5%5D', '["1.2.3.4"]', 400, 'invalid path: [1.5] must be an array of strings and integers'],
    ['POST', '/v1/lookup', '["a","b","c","d"]', 413, 'a batch holds at most 3 addresses'],
    ['POST', '/v1/lookup', JSON.stringify(['1.2.3.4'.repeat(40)]), 413, 'the body is larger than 200 bytes'],
    ['GET', `/v1/lookup/${'1'.repeat(100)}`, undefined, 414, 'the URL is longer than 100 bytes'],
    ['DELETE', '/v1/lookup', undefined, 405, 'method DELETE is not allowed here', 'GET, HEAD, POST'],
    ['POST', '/v1/lookup/1.2.3.4', '[]', 405, 'method POST is not allowed here', 'GET, HEAD'],
    ['PUT', '/healthz', '', 405, 'method PUT is not allowed here', 'GET, HEAD'],
    ['OPTIONS', '/v1/metadata', undefined, 405, 'method OPTIONS is not allowed here', 'GET, HEAD'],
    ['POST', '/metrics', '', 405, 'method POST is not allowed here', 'GET, HEAD'],
    ['GET', '/v1/lookups', undefined, 404, 'no such route'],
    ['GET', '/', undefined, 404, 'no such route'],
  ];
  for (const [method, path, body, status, message, allow] of cases) {
    const answer = await ask(port, method, path, { body });
    const label = `${method} ${path}`;
    assert.equal(answer.status, status, label);
    assert.equal(answer.headers['content-type'], 'application/json; charset=utf-8', label);
    assert.deepEqual(JSON.parse(answer.body), { error: message }, label);
    assert.equal(answer.headers.allow, allow, label);
    assert.ok(!answer.body.includes(tempDir()) && !/\bat .*:\d+/.test(answer.body), label);
  }

  // What the HTTP parser refuses is answered in JSON too, and the connection closed.
  const refused = [
    [`GET /v1/lookup/${'1'.repeat(20000)} HTTP/1.1\r\nHost: x\r\n\r\n`, 414, 'the URL is too long'],
    [`GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: ${'a'.repeat(20000)}\r\n\r\n`, 431, 'the request headers are too large'],
    ['NOT HTTP AT ALL\r\n\r\n', 400, 'the request is not valid HTTP'],
    ['GET /healthz HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n', 400, 'the request is not valid HTTP'],
  ];
  for (const [request, status, message] of refused) {
    const answer = parseRaw(await raw(port, request));
    assert.equal(answer.status, status, message);
    assert.match(answer.head, /connection: close/i);
    assert.deepEqual(JSON.parse(answer.body), { error: message });
  }
});

test('a body over the limit is refused before it is read', async (t) => {
  const { port } = await listen(t, { maxBody: 100 });
  const post = 'POST /v1/lookup HTTP/1.1\r\nHost: x\r\n';
  const tooLarge = { error: 'the body is larger than 100 bytes' };
  // By its declared length, with nothing of it sent.
  const declared = parseRaw(await raw(port, `${post}Content-Length: 1000000\r\n\r\n`));
  assert.deepEqual([declared.status, JSON.parse(declared.body)], [413, tooLarge]);
  // With "Expect: 100-continue", before the client is told to send it.
  const expected = parseRaw(await raw(port, `${post}Content-Length: 1000\r\nExpect: 100-continue\r\n\r\n`));
  assert.deepEqual([expected.status, JSON.parse(expected.body)], [413, tooLarge]);
  // Chunked: as soon as the chunks go past the limit; the rest is never waited for.
  const chunk = `40\r\n["${'1'.repeat(60)}"]\r\n`;
  const chunked = parseRaw(await raw(port, `${post}Transfer-Encoding: chunked\r\n\r\n`, chunk, chunk));
  assert.deepEqual([chunked.status, JSON.parse(chunked.body)], [413, tooLarge]);
  assert.match(chunked.head, /connection: close/i);
  // A body within the limit that announces itself gets "100 Continue" and its answer.
  const small = await raw(port, `${post}Content-Length: 11\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n`, 50, '["1.2.3.4"]');
  assert.match(small, /^HTTP\/1.1 100 Continue\r\n\r\nHTTP\/1.1 200 OK/);
});

test('X-Forwarded-For is believed only from trusted proxies, right-most untrusted entry first', async (t) => {
  const trusting = await listen(t, { trustProxy: '127.0.0.1, 10.0.0.0/8, 2001:db8:ff::/48' });
  const distrusting = await listen(t, { trustProxy: ['192.0.2.1'] });
  const plain = await listen(t);
  // Blocks of IPv4-mapped addresses are their IPv4 blocks: the peer 127.0.0.1 is trusted.
  const mapped = await listen(t, { trustProxy: '::ffff:127.0.0.0/104, ::FFFF:a00:0/104' });
  const cases = [
    [trusting.port, undefined, '127.0.0.1'],
    [trusting.port, '203.0.113.7', '203.0.113.7'],
    [trusting.port, '198.51.100.1, 203.0.113.7, 10.1.2.3', '203.0.113.7'],
    [trusting.port, '203.0.113.9,10.0.0.1,2001:db8:ff::1', '203.0.113.9'],
    [trusting.port, '10.0.0.1, 10.0.0.2', '10.0.0.1'],
    [trusting.port, '[2001:db8::5]:443, 10.0.0.2', '2001:db8::5'],
    [trusting.port, '203.0.113.8:5000', '203.0.113.8'],
    // Mapped entries, as dual-stack proxies write them, are IPv4 addresses, trusted or not.
    [trusting.port, '::ffff:203.0.113.7', '203.0.113.7'],
    [trusting.port, '[::ffff:203.0.113.7]:443, 10.0.0.2', '203.0.113.7'],
    [trusting.port, '203.0.113.9, ::ffff:10.0.0.1, 0:0:0:0:0:ffff:a00:2', '203.0.113.9'],
    // Empty entries name no one and are passed over.
    [trusting.port, '203.0.113.7,', '203.0.113.7'],
    [trusting.port, '203.0.113.7, , 10.0.0.1', '203.0.113.7'],
    [trusting.port, ' , ', '127.0.0.1'],
    [mapped.port, '203.0.113.7, 10.1.1.1', '203.0.113.7'],
    [distrusting.port, '203.0.113.7', '127.0.0.1'],
    [plain.port, '203.0.113.7', '127.0.0.1'],
  ];
  for (const [port, forwarded, ip] of cases) {
    const headers = forwarded === undefined ? {} : { 'x-forwarded-for': forwarded };
    const answer = await ask(port, 'GET', '/v1/lookup?path=name', { headers });
    assert.deepEqual([answer.status, JSON.parse(answer.body).ip], [200, ip], forwarded);
  }
  // Whatever the right-most untrusted entry holds is looked up, and fails as any bad address.
  const forged = await ask(trusting.port, 'GET', '/v1/lookup', { headers: { 'x-forwarded-for': 'me, 10.0.0.1' } });
  assert.deepEqual([forged.status, JSON.parse(forged.body)], [400, { error: 'Invalid IP address: me' }]);
  for (const bad of ['nope', '10.0.0.0/33', ['1.2.3.4', 5], '::ffff:10.0.0.0/8', '::ffff:10.0.0.0/129']) {
    assert.throws(() => createHandler({ reader: trusting.reader, trustProxy: bad }), { code: 'InvalidArg' });
  }
});

test('CORS headers only for the origins allowed, with preflight answers', async (t) => {
  const one = await listen(t, { cors: 'https://a.example, https://b.example' });
  const any = await listen(t, { cors: '*' });
  const originOf = async (port, method, origin) => {
    const answer = await ask(port, method, '/v1/lookup/1.2.3.4', { headers: { origin } });
    return [answer.status, answer.headers['access-control-allow-origin'], answer.headers.vary];
  };
  assert.deepEqual(await originOf(one.port, 'GET', 'https://b.example'), [200, 'https://b.example', 'origin']);
  assert.deepEqual(await originOf(one.port, 'GET', 'https://evil.example'), [200, undefined, 'origin']);
  assert.deepEqual(await originOf(any.port, 'GET', 'https://evil.example'), [200, '*', undefined]);
  const preflight = await ask(one.port, 'OPTIONS', '/v1/lookup', { headers: { origin: 'https://a.example' } });
  assert.equal(preflight.status, 204);
  assert.equal(preflight.headers['access-control-allow-origin'], 'https://a.example');
  assert.equal(preflight.headers['access-control-allow-methods'], 'GET, HEAD, POST');
  assert.equal((await ask(any.port, 'OPTIONS', '/nope')).status, 404);
});

test('slow and idle clients are cut by the header, request and keep-alive timeouts', async (t) => {
  const { port } = await listen(t, { headersTimeout: 200, requestTimeout: 400, keepAliveTimeout: 200 });
  // Each of these connections would stay open for ever if the server waited; it closes them.
  const headers = parseRaw(await raw(port, 'GET /healthz HTTP/1.1\r\nHost: x\r\n'));
  assert.deepEqual([headers.status, JSON.parse(headers.body)], [408, { error: 'the request took too long to arrive' }]);
  const body = parseRaw(await raw(port, 'POST /v1/lookup HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n["1.2'));
  assert.equal(body.status, 408);
  const silent = await raw(port);
  assert.ok(silent === '' || parseRaw(silent).status === 408, silent);
  const idle = await raw(port, 'GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n');
  assert.match(idle, /^HTTP\/1.1 200 OK[^]*keep-alive: timeout=\d[^]*\{"status":"ok",[^}]*\}\n$/i);
});

test('metrics count requests, lookups and reloads; a failed reload keeps the database', async (t) => {
  const { server, reader, port } = await listen(t);
  const handler = server.handler;
  await ask(port, 'GET', '/v1/lookup/1.2.3.4');
  await ask(port, 'GET', '/v1/lookup/nope');
  await ask(port, 'POST', '/v1/lookup', { body: '["1.2.3.4","2001:db8::1"]' });
  handler.reload(file);
  const broken = writeTemp(Buffer.from('not a database'), 'broken.mmdb');
  assert.throws(() => handler.reload(broken), { code: 'GenericFailure' });
  assert.equal(reader.get('1.2.3.4').name, 'one');
  const answer = await ask(port, 'GET', '/metrics');
  assert.equal(answer.status, 200);
  assert.match(answer.headers['content-type'], /^text\/plain/);
  for (const sample of [
    'ipdex_http_requests_total{route="/v1/lookup/{ip}",method="GET",status="200"} 1',
    'ipdex_http_requests_total{route="/v1/lookup/{ip}",method="GET",status="400"} 1',
    'ipdex_http_requests_total{route="/v1/lookup",method="POST",status="200"} 1',
    'ipdex_http_request_duration_seconds_count{route="/v1/lookup/{ip}",method="GET"} 2',
    'ipdex_lookups_total 4',
    'ipdex_reloads_total 1',
    'ipdex_reload_failures_total 1',
    'ipdex_database_build_epoch_seconds 1700000123',
  ]) {
    assert.ok(answer.body.split('\n').includes(sample), sample);
  }
});

test('a closed reader answers 503, on the health check too', async (t) => {
  const { reader, port } = await listen(t);
  reader.close();
  for (const path of ['/healthz', '/v1/lookup/1.2.3.4', '/v1/lookup', '/v1/metadata']) {
    const answer = await ask(port, 'GET', path);
    assert.deepEqual([answer.status, JSON.parse(answer.body)], [503, { error: 'no database is open' }], path);
  }
  const batch = await ask(port, 'POST', '/v1/lookup', { body: '["1.2.3.4"]' });
  assert.equal(batch.status, 503);
  assert.match((await ask(port, 'GET', '/metrics')).body, /ipdex_lookups_total/);
});

test('the handler inside another server: next() for other routes, a parsed body, the access log', async (t) => {
  const lines = [];
  const handler = createHandler({ reader: ipdex.openReader(file), accessLog: (text) => lines.push(text) });
  const server = http.createServer((req, res) => {
    // What a framework's body parser leaves behind.
    if (req.headers['x-parsed'] === 'yes') req.body = ['1.2.3.4'];
    handler(req, res, () => res.writeHead(200).end('theirs'));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => server.close());
  const port = server.address().port;
  assert.equal((await ask(port, 'GET', '/elsewhere')).body, 'theirs');
  const parsed = await ask(port, 'POST', '/v1/lookup?path=name', { headers: { 'x-parsed': 'yes' } });
  assert.equal(parsed.body, '[{"ip":"1.2.3.4","value":"one"}]\n');
  assert.equal(lines.length, 1);
  const entry = JSON.parse(lines[0]);
  assert.deepEqual(
    [entry.method, entry.url, entry.status, entry.bytes, entry.remote],
    ['POST', '/v1/lookup?path=name', 200, parsed.body.length, '127.0.0.1'],
  );
  assert.ok(lines[0].endsWith('}\n') && typeof entry.ms === 'number' && !Number.isNaN(Date.parse(entry.time)));

  const bad = [{}, { reader: {} }, { reader: handler, maxBatch: 0 }, { reader: ipdex.openReader(file), maxBody: 1.5 }];
  for (const options of bad) assert.throws(() => createHandler(options), { code: 'InvalidArg' });
  assert.throws(() => createHandler({ reader: ipdex.openReader(file), port: 1 }), { message: 'Unknown option: port' });
  assert.ok(fs.existsSync(file));
});

test('a sink that fails changes no answer and ends nothing: /metrics a 500, log failures counted and said once', async (t) => {
  const failing = (reason) => () => {
    throw new Error(reason);
  };
  const brokenStream = () => new Writable({ write: (chunk, encoding, done) => done(new Error('disk full')) });
  const closedStream = () => new Writable({ write: (chunk, encoding, done) => done() }).end();
  const cases = [
    ['metricsText gives a number', { metricsText: () => 12345 }, 500],
    ['metricsText gives nothing', { metricsText: () => undefined }, 500],
    ['metricsText throws', { metricsText: failing('no figures') }, 500],
    ['metricsText rejects', { metricsText: () => Promise.reject(new Error('no figures')) }, 500],
    ['accessLog throws', { accessLog: failing('log full') }, 200],
    ['accessLog rejects', { accessLog: async () => failing('log full')() }, 200],
    ['accessLog stream fails its writes', { accessLog: brokenStream() }, 200],
    ['accessLog stream already ended', { accessLog: closedStream() }, 200],
  ];
  const said = [];
  const write = process.stderr.write;
  process.stderr.write = (text, ...rest) => (String(text).startsWith('ipdex/http:') ? said.push(text) : write.call(process.stderr, text, ...rest));
  t.after(() => (process.stderr.write = write));
  for (const [label, options, metricsStatus] of cases) {
    said.length = 0;
    const { port } = await listen(t, options);
    const one = await ask(port, 'GET', '/v1/lookup/1.2.3.4');
    assert.deepEqual([one.status, one.body], [200, line('1.2.3.4', 24, ONE)], label);
    const batch = await ask(port, 'POST', '/v1/lookup?path=name', { body: '["1.2.3.4"]' });
    assert.deepEqual([batch.status, batch.body], [200, '[{"ip":"1.2.3.4","value":"one"}]\n'], label);
    const metrics = await ask(port, 'GET', '/metrics');
    assert.equal(metrics.status, metricsStatus, label);
    if (metricsStatus === 500) {
      assert.deepEqual(JSON.parse(metrics.body), { error: 'the metrics could not be collected' }, label);
    } else {
      assert.ok(metrics.body.split('\n').includes('ipdex_access_log_failures_total 2'), label);
      // Said once, whatever the number of entries lost.
      assert.equal(said.length, 1, label);
      assert.match(said[0], /^ipdex\/http: the access log failed \((log full|disk full|write after end)\); answers go on/, label);
    }
  }
});

test('what node:http answers on its own is JSON, counted and logged; absolute targets, repeated paths, bodies on GET', async (t) => {
  const lines = [];
  const { port } = await listen(t, { maxBody: 100, keepAliveTimeout: 700, accessLog: (text) => lines.push(JSON.parse(text)) });
  const get = (target, headers = 'Host: x\r\n') => `GET ${target} HTTP/1.1\r\n${headers}Connection: close\r\n\r\n`;
  const error = (message) => JSON.stringify({ error: message }) + '\n';
  const healthy = /^\{"status":"ok","databaseAgeSeconds":\d+\}\n$/;
  const cases = [
    [get('/healthz', 'Host: x\r\nExpect: foo\r\n'), 417, error('the only expectation taken is "Expect: 100-continue"')],
    [get('/healthz', ''), 400, error('an HTTP/1.1 request needs a Host header')],
    ['NOT HTTP AT ALL\r\n\r\n', 400, error('the request is not valid HTTP')],
    [get('http://example.com/v1/lookup/1.2.3.4?path=name'), 200, '{"ip":"1.2.3.4","value":"one"}\n'],
    [get('HTTPS://example.com:443/healthz'), 200, healthy],
    [get('http://example.com'), 404, error('no such route')],
    [get('/v1/lookup/1.2.3.4?path=name&path=tags'), 400, error('the path parameter is given more than once')],
    [get('/v1/lookup/1.2.3.4', 'Host: x\r\nContent-Length: 3000000\r\n'), 413, error('the body is larger than 100 bytes')],
    [`GET /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nConnection: close\r\n\r\nabcde`, 200, healthy],
  ];
  for (const [request, status, body] of cases) {
    const answer = parseRaw(await raw(port, request));
    assert.equal(answer.status, status, request);
    if (body instanceof RegExp) assert.match(answer.body, body, request);
    else assert.equal(answer.body, body, request);
    assert.match(answer.head, /content-type: application\/json/i, request);
  }
  const post = await raw(port, 'POST /v1/lookup?path=a&path=b HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\n[]');
  assert.equal(parseRaw(post).body, error('the path parameter is given more than once'));
  // A GET body of no declared length is not read: the answer closes its connection, which
  // would otherwise wait for the rest.
  const chunked = parseRaw(await raw(port, 'GET /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n', '5\r\nabcde\r\n'));
  assert.equal(chunked.status, 200);
  assert.match(chunked.head, /connection: close/i);
  // 700 ms are kept as a whole second, which is what is advertised.
  const kept = parseRaw(await raw(port, 'GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n'));
  assert.match(kept.head, /^keep-alive: timeout=1$/im);

  const logged = lines.map((entry) => [entry.method, entry.url, entry.status]);
  for (const entry of [['GET', '/healthz', 417], ['GET', '/healthz', 400], [null, null, 400], ['GET', 'http://example.com', 404]]) {
    assert.ok(logged.some((seen) => JSON.stringify(seen) === JSON.stringify(entry)), JSON.stringify(entry));
  }
  const metrics = (await ask(port, 'GET', '/metrics')).body.split('\n');
  for (const sample of [
    'ipdex_http_requests_total{route="other",method="GET",status="417"} 1',
    'ipdex_http_requests_total{route="other",method="GET",status="400"} 1',
    'ipdex_http_requests_total{route="other",method="unknown",status="400"} 1',
    'ipdex_http_requests_total{route="/v1/lookup/{ip}",method="GET",status="200"} 1',
  ]) {
    assert.ok(metrics.includes(sample), sample);
  }
});
