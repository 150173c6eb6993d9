'use strict';

// ipdex update against servers on loopback: a table of servers and files, each run checking the
// exit code, the message, that FILE is byte for byte the old or the new file, and that nothing
// is left beside it (no temporary file, no lock). Then the lock, SIGINT mid-download,
// credentials, proxies, npm packages and the library's errors. Stalls are ended by the tool's
// own timeouts, set small here.

const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');
const zlib = require('node:zlib');

const tar = require('tar');
const { createWriter } = require('../writer.js');
const { writeDatabase, recordAt } = require('./helpers/mmdb-writer.js');
const { updateDatabase, rollbackDatabase } = require('../update.js');
const { BIN, runCommand, assertFailed, startServe } = require('./helpers/cli.js');
const { tempDir } = require('./helpers/tmp.js');

function database({ type = 'Test', epoch = 2000, networks = 100, tag = epoch } = {}) {
  const writer = createWriter({ databaseType: type, buildEpoch: epoch, ipVersion: 4 });
  for (let i = 0; i < networks; i++) writer.insert(`10.${i >> 8}.${i & 255}.0/24`, { n: i, tag });
  return writer.toBuffer();
}

const OLD = database({ epoch: 1000 });
const NEW = database({ epoch: 2000 });
// Opens, and its last network's record lies past the data section: only the whole walk finds it.
const BAD_RECORD = writeDatabase({
  ipVersion: 4,
  networks: [...Array.from({ length: 100 }, (_, i) => [`10.0.${i}.0/24`, { n: i }]), ['10.1.0.0/24', recordAt(100000)]],
  metadata: { build_epoch: 1500, database_type: 'Test' },
}).buffer;
const sha = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

// A tar (gzipped when asked) of the named files, made by the tar package.
function archive(files, gzip) {
  const folder = fs.mkdtempSync(path.join(tempDir(), 'tar-'));
  for (const [name, bytes] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(folder, name)), { recursive: true });
    fs.writeFileSync(path.join(folder, name), bytes);
  }
  const out = path.join(folder, '..', `${path.basename(folder)}.tar`);
  tar.create({ gzip, file: out, cwd: folder, sync: true, portable: true }, Object.keys(files));
  return fs.readFileSync(out);
}

// One server for the whole file; each case sets `route` and reads `seen`.
let route = null;
let seen = [];
const server = http.createServer((req, res) => {
  seen.push({ url: req.url, headers: req.headers });
  route(req, res, seen.length);
});
const listening = new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
let base;
test.before(async () => {
  await listening;
  base = `http://127.0.0.1:${server.address().port}`;
});
test.after(() => server.close());

const send = (res, bytes, headers = {}) => {
  res.writeHead(200, { 'content-length': bytes.length, ...headers });
  res.end(bytes);
};

// The environment of a run: no proxy of this machine, a temporary npm set-up.
function cleanEnv(extra = {}) {
  const env = { ...process.env };
  for (const name of Object.keys(env)) {
    if (/^(https?_proxy|no_proxy|all_proxy|npm_config_.*|ipdex_update_.*)$/i.test(name)) delete env[name];
  }
  return { ...env, ...extra };
}

// Runs `ipdex update ...args` without blocking this process's servers.
function ipdex(args, { env = cleanEnv(), onSpawn } = {}) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, [BIN, 'update', ...args], { env });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => (stdout += chunk));
    child.stderr.on('data', (chunk) => (stderr += chunk));
    child.on('close', (code) => resolve({ code, stdout, stderr, pid: child.pid }));
    onSpawn?.(child);
  });
}

// A fresh folder holding FILE (with `old` in it, unless null).
function folderWith(old) {
  const folder = fs.mkdtempSync(path.join(tempDir(), 'update-'));
  const file = path.join(folder, 'city.mmdb');
  if (old !== null) fs.writeFileSync(file, old);
  return { folder, file };
}

// Nothing beside FILE but what an update keeps: its state and, when asked, its previous file.
function assertClean(folder, label) {
  const left = fs.readdirSync(folder).filter((name) => !['city.mmdb', 'city.mmdb.update.json', 'city.mmdb.previous'].includes(name));
  assert.deepEqual(left, [], `${label}: left beside FILE`);
}

const fresh = (flags) => [...flags, '--retries', '0'];
const GZIP_BOMB = zlib.gzipSync(Buffer.alloc(8 * 1024 * 1024));

// [label, route, flags, { code, message, file: 'old' | 'new' | Buffer, requests }]
const CASES = [
  ['a good file', (req, res) => send(res, NEW), [], { code: 0, message: /^updated .*city\.mmdb: Test built 1970-01-01T00:16:40Z -> 1970-01-01T00:33:20Z, 100 networks, [\d.]+ KiB\n$/, file: 'new' }],
  ['gzip', (req, res) => send(res, zlib.gzipSync(NEW)), [], { code: 0, message: /^updated /, file: 'new' }],
  ['tar.gz with one database', (req, res) => send(res, archive({ 'README.txt': 'x', 'db/city.mmdb': NEW }, true)), [], { code: 0, message: /^updated /, file: 'new' }],
  ['tar with one database', (req, res) => send(res, archive({ 'city.mmdb': NEW }, false)), [], { code: 0, message: /^updated /, file: 'new' }],
  [
    'tar.gz with two databases, no --member',
    (req, res) => send(res, archive({ 'a/city.mmdb': NEW, 'a/asn.mmdb': OLD }, true)),
    [],
    { code: 1, message: /holds 2 databases; name one with --member: a\/(city|asn)\.mmdb, a\/(city|asn)\.mmdb; .* is unchanged/, file: 'old' },
  ],
  ['tar.gz with two databases, --member', (req, res) => send(res, archive({ 'a/asn.mmdb': OLD, 'a/city.mmdb': NEW }, true)), ['--member', 'city.mmdb'], { code: 0, message: /^updated /, file: 'new' }],
  ['tar.gz, a --member it does not hold', (req, res) => send(res, archive({ 'a/city.mmdb': NEW }, true)), ['--member', 'asn.mmdb'], { code: 1, message: /no member asn\.mmdb \(it holds a\/city\.mmdb\)/, file: 'old' }],
  [
    '500 then 200 (retried)',
    (req, res, n) => (n === 1 ? (res.writeHead(500), res.end()) : send(res, NEW)),
    ['--retries', '1'],
    { code: 0, message: /answered HTTP 500 Internal Server Error; trying again in [\d.]+ s\nupdated /, file: 'new', requests: 2 },
  ],
  [
    '429 with Retry-After',
    (req, res, n) => (n === 1 ? (res.writeHead(429, { 'retry-after': '1' }), res.end()) : send(res, NEW)),
    [],
    { code: 0, message: /answered HTTP 429 Too Many Requests; trying again in 1\.0 s\nupdated /, file: 'new', requests: 2 },
  ],
  ['404 (not retried)', (req, res) => (res.writeHead(404), res.end()), [], { code: 1, message: /answered HTTP 404 Not Found; .* is unchanged/, file: 'old', requests: 1 }],
  [
    'a body cut short of its Content-Length',
    (req, res) => {
      res.writeHead(200, { 'content-length': NEW.length });
      res.write(NEW.subarray(0, 100), () => res.destroy());
    },
    fresh([]),
    { code: 1, message: /ended after 100 of \d+ bytes; .* is unchanged/, file: 'old' },
  ],
  ['an HTML page with 200', (req, res) => send(res, Buffer.from('<!DOCTYPE html><html><body>Sign in</body></html>'), { 'content-type': 'text/html' }), [], { code: 1, message: /ipdex update: the download is not a database: it looks like an HTML or XML page; .* is unchanged\n$/, file: 'old' }],
  ['an empty 200', (req, res) => send(res, Buffer.alloc(0)), [], { code: 1, message: /the download is not a database: it is empty; /, file: 'old' }],
  ['a database with a bad record', (req, res) => send(res, BAD_RECORD), [], { code: 1, message: /the download has a bad record after 10\.0\.99\.0\/24: .*; .* is unchanged/, file: 'old' }],
  ['not gzip after the gzip magic', (req, res) => send(res, Buffer.concat([Buffer.from([0x1f, 0x8b]), Buffer.alloc(40, 7)])), [], { code: 1, message: /the download is not valid gzip/, file: 'old' }],
  ['a wrong checksum', (req, res) => send(res, NEW), ['--sha256', 'ab'.repeat(32)], { code: 1, message: new RegExp(`SHA-256 is ${sha(NEW)}, not ${'ab'.repeat(32)}`), file: 'old' }],
  [
    'a checksum file beside the download',
    (req, res) => (req.url.endsWith('.sha256') ? send(res, Buffer.from(`${sha(NEW)}  other.mmdb\n${sha(zlib.gzipSync(NEW))}  city.mmdb.gz\n`)) : send(res, zlib.gzipSync(NEW))),
    ['--sha256-url', 'SELF.sha256'],
    { code: 0, message: /^updated /, file: 'new' },
  ],
  ['a valid database of another type', (req, res) => send(res, database({ type: 'Other', epoch: 3000 })), [], { code: 1, message: /of type Other, the current one of type Test \(allow it with --allow-type-change\)/, file: 'old' }],
  ['another type, allowed', (req, res) => send(res, database({ type: 'Other', epoch: 3000 })), ['--allow-type-change'], { code: 0, message: /: Test built .* -> Other built /, file: database({ type: 'Other', epoch: 3000 }) }],
  ['an older one', (req, res) => send(res, database({ epoch: 500 })), [], { code: 1, message: /built 1970-01-01T00:08:20Z, before the current one \(1970-01-01T00:16:40Z\) \(allow it with --allow-older\)/, file: 'old' }],
  ['a tenth of the networks', (req, res) => send(res, database({ networks: 10, epoch: 3000 })), [], { code: 1, message: /has 10 networks, fewer than half the current one's 100 \(allow it with --allow-shrink\)/, file: 'old' }],
  ['a good file over a current one with a bad record', (req, res) => send(res, NEW), [], { code: 0, message: /^updated /, file: 'new', old: BAD_RECORD }],
  ['the same file again', (req, res) => send(res, OLD), [], { code: 0, message: /city\.mmdb is up to date \(Test built 1970-01-01T00:16:40Z\)\n$/, file: 'old' }],
  ['a server that stalls', () => {}, fresh(['--idle-timeout', '300ms']), { code: 1, message: /sent nothing for 300 ms; .* is unchanged/, file: 'old' }],
  [
    'a server that stalls mid-body',
    (req, res) => {
      res.writeHead(200, { 'content-length': NEW.length });
      res.write(NEW.subarray(0, 50));
    },
    fresh(['--idle-timeout', '300ms']),
    { code: 1, message: /sent nothing for 300 ms/, file: 'old' },
  ],
  // A timer asked to wait past 2^31 - 1 ms fires at once: such timeouts are as good as none.
  ['timeouts of 30 days', (req, res) => setTimeout(() => send(res, NEW), 50), ['--timeout', '30d', '--connect-timeout', '30d', '--idle-timeout', '30d'], { code: 0, message: /^updated /, file: 'new' }],
  ['a redirect loop', (req, res, n) => (res.writeHead(302, { location: `/loop/${n}` }), res.end()), [], { code: 1, message: /more than 5 redirects from /, file: 'old', requests: 6 }],
  ['a redirect, then the file', (req, res, n) => (n === 1 ? (res.writeHead(301, { location: '/moved/city.mmdb' }), res.end()) : send(res, NEW)), [], { code: 0, message: /^updated /, file: 'new', requests: 2 }],
  ['a body declared over --max-bytes', (req, res) => send(res, NEW), ['--max-bytes', '1000'], { code: 1, message: /is \d+ bytes, more than the limit of 1000/, file: 'old' }],
  [
    'a body over --max-bytes with no length',
    (req, res) => {
      res.writeHead(200);
      res.end(NEW);
    },
    ['--max-bytes', '1KiB'],
    { code: 1, message: /sent more than the limit of 1024 bytes/, file: 'old' },
  ],
  ['a gzip bomb over the unpacked limit', (req, res) => send(res, GZIP_BOMB), ['--max-unpacked-bytes', '1MiB'], { code: 1, message: /unpacks to more than the limit of 1048576 bytes/, file: 'old' }],
];

test('ipdex update: servers and files', async (t) => {
  for (const [label, handler, flags, expected] of CASES) {
    await t.test(label, async () => {
      const { folder, file } = folderWith(expected.old ?? OLD);
      route = handler;
      seen = [];
      const url = `${base}/city.mmdb.gz`;
      const args = flags.map((flag) => flag.replace(/^SELF/, url));
      const result = await ipdex(['--db', file, '--url', url, ...args]);
      assert.equal(result.code, expected.code, `${label}: ${result.stderr}`);
      const said = expected.code === 0 ? result.stderr + result.stdout : result.stderr;
      assert.match(said, expected.message, label);
      if (expected.code !== 0) assert.equal(result.stdout, '', label);
      const want = expected.file === 'old' ? (expected.old ?? OLD) : expected.file === 'new' ? NEW : expected.file;
      assert.ok(fs.readFileSync(file).equals(want), `${label}: FILE is not the ${expected.file} file`);
      if (expected.requests !== undefined) assert.equal(seen.length, expected.requests, label);
      assertClean(folder, label);
    });
  }
});

test('ipdex update: an ETag or Last-Modified remembered makes the next check one 304', async () => {
  const { folder, file } = folderWith(null);
  const url = `${base}/city.mmdb`;
  route = (req, res) => {
    if (req.headers['if-none-match'] === '"v2"' || req.headers['if-modified-since'] === 'Sat, 02 Jan 2027 10:00:00 GMT') {
      res.writeHead(304);
      res.end();
    } else send(res, NEW, { etag: '"v2"', 'last-modified': 'Sat, 02 Jan 2027 10:00:00 GMT' });
  };
  seen = [];
  const first = await ipdex(['--db', file, '--url', url, '--json']);
  assert.equal(first.code, 0, first.stderr);
  const reported = JSON.parse(first.stdout);
  assert.deepEqual(
    { ...reported, db: path.basename(reported.db) },
    { updated: true, db: 'city.mmdb', previous: null, databaseType: 'Test', buildEpoch: 2000, networks: 100, sha256: sha(NEW), source: url, replaced: null },
  );
  const state = JSON.parse(fs.readFileSync(`${file}.update.json`, 'utf8'));
  assert.equal(state.etag, '"v2"');
  assert.equal(state.sha256, sha(NEW));

  const second = await ipdex(['--db', file, '--url', url]);
  assert.equal(second.code, 0);
  assert.match(second.stdout, /city\.mmdb is up to date \(Test built 1970-01-01T00:33:20Z\)/);
  assert.equal(seen.length, 2);
  assert.equal(seen[1].headers['if-none-match'], '"v2"');
  assert.equal(seen[1].headers['if-modified-since'], 'Sat, 02 Jan 2027 10:00:00 GMT');

  // FILE changed by hand: what the server said no longer describes it, so no conditional request.
  fs.writeFileSync(file, OLD);
  const third = await ipdex(['--db', file, '--url', url]);
  assert.equal(third.code, 0, third.stderr);
  assert.equal(seen[2].headers['if-none-match'], undefined);
  assert.ok(fs.readFileSync(file).equals(NEW));
  assertClean(folder, '304');
});

test('ipdex update: --keep-previous, then --rollback puts the old file back', async () => {
  const { folder, file } = folderWith(OLD);
  route = (req, res) => send(res, NEW);
  const updated = await ipdex(['--db', file, '--url', `${base}/x`, '--keep-previous']);
  assert.equal(updated.code, 0, updated.stderr);
  assert.ok(fs.readFileSync(file).equals(NEW));
  assert.ok(fs.readFileSync(`${file}.previous`).equals(OLD));
  const back = await ipdex(['--db', file, '--rollback']);
  assert.equal(back.code, 0, back.stderr);
  assert.match(back.stdout, /Test built 1970-01-01T00:33:20Z -> 1970-01-01T00:16:40Z/);
  assert.ok(fs.readFileSync(file).equals(OLD));
  const again = await ipdex(['--db', file, '--rollback']);
  assert.equal(again.code, 1);
  assert.match(again.stderr, /there is no .*city\.mmdb\.previous to put back/);
  assertClean(folder, 'rollback');
});

test('ipdex update: two updates at once, a lock of a live process and of a dead one', async () => {
  const { folder, file } = folderWith(OLD);
  // The first update's download waits until the second has given up.
  let release;
  const held = new Promise((resolve) => (release = resolve));
  let asked;
  const askedOnce = new Promise((resolve) => (asked = resolve));
  route = (req, res) => {
    asked();
    held.then(() => send(res, NEW));
  };
  const first = ipdex(['--db', file, '--url', `${base}/x`]);
  await askedOnce;
  const second = await ipdex(['--db', file, '--url', `${base}/x`, '--lock-timeout', '200ms']);
  assert.equal(second.code, 1);
  assert.match(second.stderr, /city\.mmdb is being updated by process \d+ since .*; gave up waiting after 200 ms; .* is unchanged\n$/);
  release();
  const done = await first;
  assert.equal(done.code, 0, done.stderr);
  assert.ok(fs.readFileSync(file).equals(NEW));

  // A lock left by a process that is gone is taken over.
  const gone = spawn(process.execPath, ['-e', '']);
  await new Promise((resolve) => gone.on('close', resolve));
  fs.writeFileSync(`${file}.lock`, JSON.stringify({ pid: gone.pid, host: os.hostname(), started: 'then' }));
  route = (req, res) => send(res, database({ epoch: 3000 }));
  const takeover = await ipdex(['--db', file, '--url', `${base}/x`, '--lock-timeout', '200ms']);
  assert.equal(takeover.code, 0, takeover.stderr);
  assertClean(folder, 'lock');
});

test('ipdex update: SIGINT and SIGTERM mid-download leave FILE and nothing else', async () => {
  for (const signal of ['SIGINT', 'SIGTERM']) {
    const { folder, file } = folderWith(OLD);
    route = (req, res) => {
      res.writeHead(200, { 'content-length': NEW.length });
      res.write(NEW.subarray(0, 64));
    };
    let child;
    const running = ipdex(['--db', file, '--url', `${base}/x`], { onSpawn: (spawned) => (child = spawned) });
    // The download's temporary file appears once the body starts arriving.
    while (!fs.readdirSync(folder).some((name) => name.endsWith('.tmp') && fs.statSync(path.join(folder, name)).size > 0)) {
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    child.kill(signal);
    const result = await running;
    assert.equal(result.code, 1, signal);
    assert.match(result.stderr, new RegExp(`interrupted by ${signal}; .*city\\.mmdb is unchanged\\n$`));
    assert.ok(fs.readFileSync(file).equals(OLD), signal);
    assertClean(folder, signal);
  }
});

test('ipdex update: credentials are sent to their origin only and never printed or stored', async () => {
  const secrets = ['Bearer-S3CRET-1', 'S3CRET-2', 'S3CRET-3', 'S3CRET-4', 'S3CRET-5', 'S3CRET-6'];
  // A second origin (another port) that the first redirects to.
  const elsewhere = [];
  const cdn = http.createServer((req, res) => {
    elsewhere.push(req.headers);
    send(res, req.url === '/sum' ? Buffer.from(sha(NEW)) : NEW);
  });
  await new Promise((resolve) => cdn.listen(0, '127.0.0.1', resolve));
  try {
    const { folder, file } = folderWith(OLD);
    route = (req, res) => {
      res.writeHead(302, { location: `http://127.0.0.1:${cdn.address().port}/signed` });
      res.end();
    };
    seen = [];
    const url = `${base.replace('//', `//me:${secrets[3]}@`)}/city.mmdb?license_key=${secrets[2]}#${secrets[5]}`;
    const env = cleanEnv({ IPDEX_UPDATE_HEADER: `X-Token: ${secrets[4]}` });
    const sum = `http://127.0.0.1:${cdn.address().port}/sum`;
    const args = ['--db', file, '--url', url, '--sha256-url', sum, '--header', `Authorization: ${secrets[0]}`, '--header', 'X-Other: 1', '--json'];
    const ok = await ipdex(args, { env });
    assert.equal(ok.code, 0, ok.stderr);
    assert.equal(seen[0].headers.authorization, secrets[0]);
    assert.equal(seen[0].headers['x-token'], secrets[4]);
    assert.equal(seen[0].url, `/city.mmdb?license_key=${secrets[2]}`);
    assert.equal(elsewhere.length, 2);
    for (const headers of elsewhere) {
      assert.deepEqual([headers.authorization, headers['x-token'], headers['x-other']], [undefined, undefined, undefined]);
    }
    // --user wins over the URL's user; a failure names the URL without either.
    route = (req, res) => (res.writeHead(403), res.end());
    const refused = await ipdex(['--db', file, '--url', url, '--user', `me:${secrets[1]}`], { env });
    assert.equal(refused.code, 1);
    assert.match(refused.stderr, /\/\/127\.0\.0\.1:\d+\/city\.mmdb\?license_key=\*\*\* answered HTTP 403/);
    assert.equal(seen[1].headers.authorization, `Basic ${Buffer.from(`me:${secrets[1]}`).toString('base64')}`);
    const everything = [ok.stdout, ok.stderr, refused.stdout, refused.stderr, ...fs.readdirSync(folder).map((name) => fs.readFileSync(path.join(folder, name), 'latin1'))].join('\n');
    for (const secret of secrets) assert.ok(!everything.includes(secret), `${secret} was printed or stored`);
    assert.match(everything, /license_key=\*\*\*/);
  } finally {
    cdn.close();
  }
});

// A proxy on loopback: plain requests by absolute URL, and CONNECT tunnels.
function startProxy() {
  const log = [];
  const proxy = http.createServer((req, res) => {
    log.push({ method: req.method, url: req.url, auth: req.headers['proxy-authorization'] });
    const target = new URL(req.url);
    const upstream = http.request({ host: target.hostname, port: target.port, path: target.pathname + target.search, headers: req.headers }, (answer) => {
      res.writeHead(answer.statusCode, answer.headers);
      answer.pipe(res);
    });
    req.pipe(upstream);
  });
  proxy.on('connect', (req, socket, head) => {
    log.push({ method: 'CONNECT', url: req.url, auth: req.headers['proxy-authorization'] });
    const [host, port] = req.url.split(':');
    const upstream = net.connect(Number(port), host, () => {
      socket.write('HTTP/1.1 200 Connection Established\r\n\r\n');
      upstream.write(head);
      upstream.pipe(socket);
      socket.pipe(upstream);
    });
    upstream.on('error', () => socket.destroy());
  });
  return new Promise((resolve) => proxy.listen(0, '127.0.0.1', () => resolve({ proxy, log, url: `http://u:p@127.0.0.1:${proxy.address().port}` })));
}

test('ipdex update: through HTTP_PROXY, HTTPS_PROXY (a CONNECT tunnel) and past NO_PROXY', async () => {
  const { proxy, log, url: proxyUrl } = await startProxy();
  // A certificate of our own for the https server, trusted by the run through NODE_EXTRA_CA_CERTS.
  const keys = fs.mkdtempSync(path.join(tempDir(), 'tls-'));
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=ipdex-test', '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', path.join(keys, 'key.pem'), '-out', path.join(keys, 'cert.pem')], { stdio: 'ignore' });
  const secure = https.createServer({ key: fs.readFileSync(path.join(keys, 'key.pem')), cert: fs.readFileSync(path.join(keys, 'cert.pem')) }, (req, res) => send(res, NEW));
  await new Promise((resolve) => secure.listen(0, '127.0.0.1', resolve));
  try {
    route = (req, res) => send(res, NEW);
    const env = cleanEnv({ HTTP_PROXY: proxyUrl, https_proxy: proxyUrl, NODE_EXTRA_CA_CERTS: path.join(keys, 'cert.pem') });
    const runs = [
      [`${base}/plain.mmdb`, env, { method: 'GET', url: `${base}/plain.mmdb` }],
      [`https://127.0.0.1:${secure.address().port}/tls.mmdb`, env, { method: 'CONNECT', url: `127.0.0.1:${secure.address().port}` }],
      [`${base}/direct.mmdb`, { ...env, NO_PROXY: 'example.org, 127.0.0.1' }, null],
    ];
    for (const [url, runEnv, through] of runs) {
      const { folder, file } = folderWith(OLD);
      log.length = 0;
      const result = await ipdex(['--db', file, '--url', url], { env: runEnv });
      assert.equal(result.code, 0, `${url}: ${result.stderr}`);
      assert.ok(fs.readFileSync(file).equals(NEW), url);
      assert.deepEqual(log, through === null ? [] : [{ ...through, auth: `Basic ${Buffer.from('u:p').toString('base64')}` }], url);
      assertClean(folder, url);
    }
  } finally {
    proxy.close();
    secure.close();
  }
});

// A registry on loopback serving one package in two versions: a packument and the tarballs
// `npm pack` made of folders written here.
async function startRegistry(versions) {
  const work = fs.mkdtempSync(path.join(tempDir(), 'npm-'));
  const tarballs = new Map();
  const registry = http.createServer((req, res) => {
    registry.requests.push(req.url);
    const name = decodeURIComponent(req.url.slice(1));
    if (name === '@ipdex-test/db') {
      const body = JSON.stringify(registry.packument());
      res.writeHead(200, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) });
      res.end(body);
    } else if (tarballs.has(req.url)) send(res, tarballs.get(req.url));
    else (res.writeHead(404, { 'content-type': 'application/json' }), res.end('{"error":"not found"}'));
  });
  registry.requests = [];
  await new Promise((resolve) => registry.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${registry.address().port}`;
  const published = {};
  for (const [version, files] of Object.entries(versions)) {
    const folder = path.join(work, version);
    fs.mkdirSync(folder, { recursive: true });
    fs.writeFileSync(path.join(folder, 'package.json'), JSON.stringify({ name: '@ipdex-test/db', version, scripts: { preinstall: 'touch ran', prepack: 'touch ran' } }));
    for (const [name, bytes] of Object.entries(files)) fs.writeFileSync(path.join(folder, name), bytes);
    const [packed] = JSON.parse(execFileSync('npm', ['pack', '--json', '--ignore-scripts', '--pack-destination', work], { cwd: folder, env: registry.env = npmEnv(work, origin) }));
    const bytes = fs.readFileSync(path.join(work, packed.filename));
    const at = `/tarballs/db-${version}.tgz`;
    tarballs.set(at, bytes);
    published[version] = { name: '@ipdex-test/db', version, dist: { tarball: `${origin}${at}`, integrity: packed.integrity, shasum: packed.shasum } };
  }
  let latest = Object.keys(versions)[0];
  registry.publish = (version) => (latest = version);
  registry.packument = () => ({ name: '@ipdex-test/db', 'dist-tags': { latest }, versions: Object.fromEntries(Object.entries(published).filter(([v]) => v <= latest)) });
  return registry;
}

function npmEnv(work, origin) {
  const userconfig = path.join(work, 'npmrc');
  fs.writeFileSync(userconfig, '');
  return cleanEnv({ npm_config_registry: `${origin}/`, npm_config_cache: path.join(work, 'cache'), npm_config_userconfig: userconfig, npm_config_update_notifier: 'false', npm_config_audit: 'false', npm_config_fund: 'false' });
}

test('ipdex update --npm: a package through npm, unchanged versions costing no download', async () => {
  const registry = await startRegistry({
    '1.0.0': { 'city-ipv4.mmdb': NEW, 'asn.mmdb': OLD },
    '1.1.0': { 'city-ipv4.mmdb': database({ epoch: 3000 }), 'asn.mmdb': OLD },
  });
  try {
    const { folder, file } = folderWith(OLD);
    const ambiguous = await ipdex(['--db', file, '--npm', '@ipdex-test/db'], { env: registry.env });
    assert.equal(ambiguous.code, 1);
    assert.match(ambiguous.stderr, /holds 2 databases; name one with --member: package\/(asn|city-ipv4)\.mmdb, package\/(asn|city-ipv4)\.mmdb/);

    const source = '@ipdex-test/db:city-ipv4.mmdb';
    const first = await ipdex(['--db', file, '--npm', source, '--json'], { env: registry.env });
    assert.equal(first.code, 0, first.stderr);
    assert.equal(JSON.parse(first.stdout).source, `npm:${source}`);
    assert.ok(fs.readFileSync(file).equals(NEW));
    const state = JSON.parse(fs.readFileSync(`${file}.update.json`, 'utf8'));
    assert.equal(state.npm.version, '1.0.0');

    registry.requests.length = 0;
    const same = await ipdex(['--db', file, '--npm', source], { env: registry.env });
    assert.equal(same.code, 0, same.stderr);
    assert.match(same.stdout, /is up to date/);
    assert.ok(registry.requests.every((url) => !url.startsWith('/tarballs/')), 'nothing downloaded');

    registry.publish('1.1.0');
    const newer = await ipdex(['--db', file, '--npm', source], { env: registry.env });
    assert.equal(newer.code, 0, newer.stderr);
    assert.ok(fs.readFileSync(file).equals(database({ epoch: 3000 })));
    assert.ok(!fs.existsSync(path.join(folder, 'ran')) && !fs.existsSync('ran'), 'a script of the package ran');

    const missing = await ipdex(['--db', file, '--npm', '@ipdex-test/none'], { env: registry.env });
    assert.equal(missing.code, 1);
    assert.match(missing.stderr, /^ipdex update: npm view @ipdex-test\/none failed: .*404/);

    // A registry naming an option of npm's as the package: never passed on to npm pack.
    const honest = registry.packument();
    registry.packument = () => ({ ...honest, 'dist-tags': { latest: '1.2.0' }, versions: { '1.2.0': { ...honest.versions['1.1.0'], name: '--userconfig=/dev/null', version: '1.2.0' } } });
    const hostile = await ipdex(['--db', file, '--npm', source], { env: registry.env });
    assert.equal(hostile.code, 1, hostile.stderr);
    assert.match(hostile.stderr, /npm view @ipdex-test\/db answered for another package/);
    assertClean(folder, 'npm');
  } finally {
    registry.close();
  }
});

test('wrong command lines exit 2 with one line', () => {
  const cases = [
    ['update', ['--url', 'http://127.0.0.1:1/x'], 'ipdex update: --db FILE is required (see ipdex update --help)'],
    ['update', ['--db', 'x.mmdb', '--url', 'http://127.0.0.1:1/x', '--npm', 'a'], 'ipdex update: give one of --url, --npm or --rollback (see ipdex update --help)'],
    ['update', ['--db', 'x.mmdb', '--url', 'file:///etc/passwd'], 'ipdex update: url must be an http:// or https:// URL, not file:'],
    ['update', ['--db', 'x.mmdb', '--url', 'http://127.0.0.1:1/x', '--timeout', '5 min'], 'ipdex update: invalid --timeout: 5 min is not a duration such as 30s, 10m or 24h'],
    ['update', ['--db', 'x.mmdb', '--url', 'http://127.0.0.1:1/x', '--max-bytes', '0'], 'ipdex update: invalid --max-bytes: 0 is not a size such as 4GiB, 100MB or 65536'],
    ['update', ['--db', 'x.mmdb', '--url', 'http://127.0.0.1:1/x', '--retries', 'many'], 'ipdex update: invalid --retries: many is not a whole number from 0 to 999'],
    ['update', ['--db', 'x.mmdb', '--url', 'http://127.0.0.1:1/x', '--header', 'Authorization Bearer S3CRET'], 'ipdex update: a header must be "NAME: VALUE" (got one without a valid name)'],
    ['serve', ['--update-every', '1h'], 'ipdex serve: --update-every goes with --update-url or --update-npm'],
    ['serve', ['--update-url', 'http://x/y'], 'ipdex serve: --update-url and --update-npm need --db FILE'],
    ['serve', ['--db', 'x.mmdb', '--update-url', 'ftp://x/y'], 'ipdex serve: url must be an http:// or https:// URL, not ftp:'],
    ['serve', ['--db', 'x.mmdb', '--update-url', 'http://x/y', '--update-every', 'soon'], 'ipdex serve: invalid --update-every: soon is not a duration such as 30s, 10m or 24h'],
  ];
  for (const [command, args, message] of cases) assertFailed(runCommand(command, args), 2, message, args.join(' '));
});

test('updateDatabase: errors by code, a first download, an AbortSignal', async () => {
  route = (req, res) => send(res, NEW);
  const { folder, file } = folderWith(null);
  const result = await updateDatabase({ db: file, url: `${base}/x`, env: cleanEnv() });
  assert.equal(result.updated, true);
  assert.equal(result.replaced, null);
  assert.ok(fs.readFileSync(file).equals(NEW));

  const refusals = [
    [{ db: file }, 'InvalidArg', /give one source: url or npm/],
    [{ db: file, url: 'ftp://x/y' }, 'InvalidArg', /must be an http:\/\/ or https:\/\/ URL/],
    [{ db: file, url: `${base}/x`, sha256: 'xyz' }, 'InvalidArg', /64 hexadecimal digits/],
    [{ db: file, url: `${base}/x`, headers: ['no colon'] }, 'InvalidArg', /NAME: VALUE/],
    [{ db: file, url: `${base}/x`, headers: { 'x-token': 'a\u0001b' } }, 'InvalidArg', /value of header x-token holds a character HTTP does not allow/],
    [{ db: file, url: `${base}/x`, bogus: 1 }, 'InvalidArg', /Unknown option: bogus/],
    [{ db: file, npm: 'not a name' }, 'InvalidArg', /is not a package name/],
    [{ db: file, url: `${base}/x`, signal: AbortSignal.abort() }, 'Aborted', /aborted/],
  ];
  for (const [options, code, message] of refusals) {
    await assert.rejects(updateDatabase(options), (error) => error.code === code && message.test(error.message), `${code} ${message}`);
  }

  // Aborted mid-download.
  const controller = new AbortController();
  route = (req, res) => {
    res.writeHead(200, { 'content-length': NEW.length });
    res.write(NEW.subarray(0, 10), () => controller.abort());
  };
  await assert.rejects(updateDatabase({ db: file, url: `${base}/x`, signal: controller.signal, env: cleanEnv() }), { code: 'Aborted' });
  await assert.rejects(rollbackDatabase({ db: file }), { code: 'NoPrevious' });
  assert.ok(fs.readFileSync(file).equals(NEW));

  // A FILE that is a symbolic link stays one; the file it names is replaced.
  const link = path.join(folder, 'current.mmdb');
  fs.symlinkSync('city.mmdb', link);
  route = (req, res) => send(res, database({ epoch: 3000 }));
  assert.equal((await updateDatabase({ db: link, url: `${base}/x`, env: cleanEnv() })).db, fs.realpathSync(file));
  assert.ok(fs.lstatSync(link).isSymbolicLink());
  assert.ok(fs.readFileSync(file).equals(database({ epoch: 3000 })));
  fs.rmSync(link);
  assertClean(folder, 'library');
});

function get(port, url) {
  return new Promise((resolve, reject) => {
    http
      .get({ host: '127.0.0.1', port, path: url, agent: false }, (res) => {
        let body = '';
        res.setEncoding('utf8').on('data', (chunk) => (body += chunk));
        res.on('end', () => resolve({ status: res.statusCode, body }));
      })
      .on('error', reject);
  });
}

async function until(check) {
  for (;;) {
    const value = await check();
    if (value) return value;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

test('ipdex serve --update-url: two changes and a bad file under continuous requests, none failing', async (t) => {
  for (const workers of ['1', '2']) {
    const { folder, file } = folderWith(OLD);
    let published = NEW;
    let badFetched = 0;
    route = (req, res) => {
      if (published === null) {
        badFetched += 1;
        send(res, Buffer.from('<html>maintenance</html>'));
      } else send(res, published);
    };
    const served = await startServe(t, ['--db', file, '--workers', workers, '--update-url', `${base}/city.mmdb`, '--update-every', '100ms'], { env: cleanEnv() });
    const tags = [];
    const failures = [];
    let running = true;
    const load = (async () => {
      while (running) {
        const answer = await get(served.port, '/v1/lookup/10.0.0.1?path=tag').catch((error) => ({ status: 0, body: error.message }));
        if (answer.status !== 200) failures.push(answer);
        else tags.push(JSON.parse(answer.body).value);
      }
    })();
    const answering = (tag) => until(() => tags.at(-1) === tag);
    await answering(2000);
    published = null;
    await until(() => badFetched > 0 && /update failed, the database in use stays: the download is not a database/.test(served.stderr()));
    published = database({ epoch: 3000 });
    await answering(3000);
    running = false;
    await load;

    assert.deepEqual(failures, [], `workers ${workers}`);
    // Each answer is of the file of its time: the tags only go up.
    assert.deepEqual([...new Set(tags)], tags[0] === 1000 ? [1000, 2000, 3000] : [2000, 3000], `workers ${workers}`);
    assert.ok(fs.readFileSync(file).equals(database({ epoch: 3000 })));
    const metrics = (await get(served.port, '/metrics')).body;
    const value = (pattern) => Number(new RegExp(`^${pattern} (\\S+)$`, 'm').exec(metrics)?.[1]);
    assert.ok(value('ipdex_updates_total\\{result="updated"\\}') >= 2, metrics);
    assert.ok(value('ipdex_updates_total\\{result="failed"\\}') >= 1, metrics);
    assert.ok(value('ipdex_update_last_change_timestamp_seconds') > 0, metrics);
    assert.ok(value('ipdex_update_last_success_timestamp_seconds') >= value('ipdex_update_last_change_timestamp_seconds'), metrics);
    assert.ok(Math.abs(value('ipdex_database_age_seconds') - (Date.now() / 1000 - 3000)) < 60, metrics);
    assert.match((await get(served.port, '/healthz')).body, /^\{"status":"ok","databaseAgeSeconds":\d+\}\n$/);
    served.child.kill('SIGTERM');
    await new Promise((resolve) => served.child.on('exit', resolve));
    assertClean(folder, `serve, workers ${workers}`);
  }
});

// A tar of raw entries, for members the tar package would not write from a folder.
function rawTar(entries) {
  const blocks = [];
  for (const { path: name, type = 'File', body = Buffer.alloc(0), linkpath } of entries) {
    const header = Buffer.alloc(512);
    new tar.Header({ path: name, type, size: type === 'File' ? body.length : 0, mode: 0o644, mtime: new Date(0), linkpath }).encode(header);
    blocks.push(header);
    if (type === 'File') blocks.push(body, Buffer.alloc((512 - (body.length % 512)) % 512));
  }
  return Buffer.concat([...blocks, Buffer.alloc(1024)]);
}

test('updateDatabase: hostile files beside FILE and hostile answers', async (t) => {
  const longAgo = new Date(Date.now() - 3_600_000);
  const shaOf = (file) => sha(fs.readFileSync(file));
  // [label, set up (folder, file), route, { updated } | { code, message }, options]
  const cases = [
    ['a dangling symbolic link as an old lock', (folder, file) => (fs.symlinkSync(path.join(folder, 'none'), `${file}.lock`), fs.lutimesSync(`${file}.lock`, longAgo, longAgo)), null, { updated: true }],
    ['a folder as an old lock', (folder, file) => (fs.mkdirSync(`${file}.lock`), fs.utimesSync(`${file}.lock`, longAgo, longAgo)), null, { code: 'LockFailed', message: /\.lock is in the way/ }],
    ['a pipe as a lock', (folder, file) => execFileSync('mkfifo', [`${file}.lock`]), null, { code: 'Locked', message: /being updated by another process/ }],
    ['a lock naming process -1 since an escape sequence', (folder, file) => fs.writeFileSync(`${file}.lock`, JSON.stringify({ pid: -1, host: os.hostname(), started: '\x1b[2J' })), null, { code: 'Locked', message: /by another process;/ }],
    [
      'a state file with a line break in its ETag and a network count in text',
      (folder, file) => fs.writeFileSync(`${file}.update.json`, JSON.stringify({ sha256: shaOf(file), source: `${base}/x`, etag: '"a"\r\nx-injected: 1', lastModified: { not: 'text' }, networks: '1e15' })),
      null,
      { updated: true, sent: (headers) => headers['if-none-match'] === undefined && headers['x-injected'] === undefined },
    ],
    // The state is written after the swap: failing to write it must not report FILE unchanged.
    ['a folder as the state file', (folder, file) => fs.mkdirSync(`${file}.update.json`), null, { updated: true }],
    ['FILE a dangling symbolic link', (folder, file) => (fs.rmSync(file), fs.mkdirSync(path.join(folder, 'real')), fs.symlinkSync(path.join('real', 'city.mmdb'), file)), null, { updated: true, link: true }],
    ['FILE a folder', (folder, file) => (fs.rmSync(file), fs.mkdirSync(file)), null, { code: 'InvalidArg', message: /city\.mmdb is not a file/, requests: 0 }],
    ['a reason phrase with an escape sequence', null, (req, res) => res.socket.end('HTTP/1.1 404 \x1b[2Jgone\r\ncontent-length: 0\r\n\r\n'), { code: 'HttpStatus', message: /HTTP 404 \\x1b\[2Jgone$/ }],
    [
      'twenty thousand databases in a tar, one named with an escape sequence',
      null,
      (req, res) => send(res, rawTar([{ path: 'a\x1b[2J.mmdb', body: NEW }, ...Array.from({ length: 20000 }, (_, i) => ({ path: `d/${i}.mmdb`, body: NEW.subarray(0, 1) }))])),
      { code: 'AmbiguousMember', message: /^the archive holds 20001 databases; name one with --member: a\\x1b\[2J\.mmdb, d\/0\.mmdb, .*, d\/8\.mmdb and 19991 more$/ },
    ],
    [
      'links, a folder, an absolute path and .. among the members',
      null,
      (req, res) =>
        send(res, rawTar([
          { path: 'link.mmdb', type: 'SymbolicLink', linkpath: '/etc/passwd' },
          { path: 'hard.mmdb', type: 'Link', linkpath: 'link.mmdb' },
          { path: 'dir.mmdb/', type: 'Directory' },
          { path: '/abs/../../../../x/city.mmdb', body: NEW },
        ])),
      { updated: true, member: '/abs/../../../../x/city.mmdb' },
    ],
  ];
  for (const [label, setUp, handler, expected] of cases) {
    await t.test(label, async () => {
      const { folder, file } = folderWith(OLD);
      setUp?.(folder, file);
      route = handler ?? ((req, res) => send(res, NEW));
      seen = [];
      const options = { db: file, url: `${base}/x`, env: cleanEnv(), retries: 0, lockTimeout: 300 };
      if (expected.code !== undefined) {
        await assert.rejects(updateDatabase(options), (error) => error.code === expected.code && expected.message.test(error.message), label);
        if (fs.statSync(file).isFile()) assert.ok(fs.readFileSync(file).equals(OLD), `${label}: FILE changed`);
      } else {
        const result = await updateDatabase(options);
        assert.equal(result.updated, expected.updated, label);
        assert.ok(fs.readFileSync(file).equals(NEW), label);
        if (expected.link) assert.ok(fs.lstatSync(file).isSymbolicLink(), `${label}: the link was replaced`);
        if (expected.member) assert.equal(JSON.parse(fs.readFileSync(`${result.db}.update.json`, 'utf8')).member, expected.member);
        if (expected.sent) assert.ok(expected.sent(seen[0].headers), `${label}: sent ${JSON.stringify(seen[0].headers)}`);
      }
      if (expected.requests !== undefined) assert.equal(seen.length, expected.requests, label);
      assert.deepEqual(fs.readdirSync(folder).filter((name) => name.endsWith('.tmp')), [], `${label}: temporary files left`);
      fs.rmSync(`${file}.lock`, { recursive: true, force: true });
    });
  }

  await t.test('cleaning up fails after FILE was replaced: the update is reported as done', async (st) => {
    const { file } = folderWith(OLD);
    route = (req, res) => send(res, NEW);
    const rmSync = fs.rmSync;
    st.mock.method(fs, 'rmSync', (name, ...rest) => {
      if (String(name).endsWith('.lock') || String(name).endsWith('.tmp')) throw Object.assign(new Error('EACCES: permission denied'), { code: 'EACCES' });
      return rmSync(name, ...rest);
    });
    const result = await updateDatabase({ db: file, url: `${base}/x`, env: cleanEnv(), retries: 0 });
    assert.equal(result.updated, true);
    assert.ok(fs.readFileSync(file).equals(NEW));
  });
});

test('scheduleUpdates: a period longer than a timer can wait (30 days) is waited in steps, not fired at once', async (t) => {
  const { scheduleUpdates } = require('../lib/update/schedule.js');
  const { file } = folderWith(OLD);
  route = (req, res) => send(res, NEW);
  // Timers longer than 2^31 - 1 ms fire after 1 ms: every delay asked for must fit.
  const delays = [];
  const realSetTimeout = globalThis.setTimeout;
  t.mock.method(Math, 'random', () => 0);
  globalThis.setTimeout = (fn, ms, ...rest) => (delays.push(ms), realSetTimeout(fn, ms, ...rest));
  t.after(() => (globalThis.setTimeout = realSetTimeout));
  const every = 30 * 86_400_000;
  let schedule;
  await new Promise((resolve, reject) => {
    schedule = scheduleUpdates({ update: { db: file, url: `${base}/x`, env: cleanEnv() }, every, onResult: resolve, onError: reject });
  });
  // The next update is armed once the first has settled.
  await new Promise((resolve) => setImmediate(resolve));
  await schedule.stop();
  assert.ok(fs.readFileSync(file).equals(NEW));
  assert.ok(delays.length > 0);
  assert.ok(delays.every((ms) => ms <= 2 ** 31 - 1), `delays asked for: ${delays.join(', ')}`);
  assert.ok(delays.includes(2 ** 31 - 1), 'the next update (27 days away) was not armed');
});
