'use strict';

// ipdex serve as a user runs it, in child processes: the answers byte for byte as ipdex lookup
// and ipdex metadata print them, the options, bad command lines, a database renamed over the
// served file (and SIGHUP) while requests run, with none failing, and draining on SIGTERM and
// SIGINT, with one process and with workers.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const { writeDatabase, uint64, uint128, bytes, double, float } = require('./helpers/mmdb-writer.js');
const { writeTemp, tempDir } = require('./helpers/tmp.js');
const { BIN, runCommand, startServe } = require('./helpers/cli.js');
const { ask, parseRaw } = require('./helpers/http.js');

const varied = {
  17: 'integer-like key first',
  city: { names: { en: 'Zürich', ja: 'チューリッヒ', quote: 'a "b" \\ c\n' } },
  big: uint64(2n ** 64n - 1n),
  huge: uint128(2n ** 128n - 1n),
  raw: bytes(Buffer.from([0, 1, 255])),
  zero: double(-0),
  nan: double(NaN),
  third: float(1 / 3),
  list: [[], {}, [1, [2, [3]]], true, false],
};
const networks = [
  ['1.2.3.0/24', varied],
  ['2001:db8::/32', { name: 'six', subdivisions: [{ iso: 'A' }, { iso: 'B' }] }],
  ['203.0.113.0/24', { name: 'forwarded' }],
];

function database(version) {
  return writeDatabase({
    ipVersion: 6,
    networks: [...networks, ['198.51.100.0/24', { v: version }]],
    metadata: { build_epoch: 1700000000 + version, database_type: 'Test-City' },
  }).buffer;
}

// `ipdex serve --port 0 ...args`, with `env` added to the environment.
const serve = (t, args, env = {}) => startServe(t, args, { env: { ...process.env, ...env } });

// A connection and what it has received so far.
function connection(port) {
  const socket = net.connect(port, '127.0.0.1');
  let text = '';
  socket.setEncoding('utf8').on('data', (chunk) => (text += chunk));
  return { socket, received: () => text, closed: new Promise((resolve) => socket.on('close', resolve)) };
}

// Waits (polling, bounded by the test's timeout) until `check()` resolves truthy.
async function until(check) {
  for (;;) {
    const value = await check();
    if (value) return value;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// The process ids of the workers of the service in process `pid`: its children, from /proc
// (each /proc/N/stat gives the parent's id after the command's name in parentheses).
function workerPids(pid) {
  const children = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
    } catch {
      continue; // ended meanwhile
    }
    if (Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) === pid) children.push(Number(name));
  }
  return children;
}

// until(), failing at once should the service end meanwhile.
function untilServing(server, check) {
  return until(() => {
    assert.equal(server.child.exitCode, null, `the service exited: ${server.stderr()}`);
    return check();
  });
}

async function metric(port, name) {
  const { body } = await ask(port, 'GET', '/metrics');
  const found = body.split('\n').find((text) => text.startsWith(`${name} `));
  return found === undefined ? 0 : Number(found.split(' ')[1]);
}

test('the answers are what ipdex lookup --compact, --path and ipdex metadata print', async (t) => {
  const db = writeTemp(database(1), 'answers.mmdb');
  const server = await serve(t, ['--db', db, '--max-batch', '3', '--trust-proxy', '127.0.0.1', '--cors', '*', '--access-log']);
  assert.equal(
    server.first,
    `ipdex serve: listening on http://127.0.0.1:${server.port}, database ${db} (Test-City, IPv6, built 2023-11-14), 1 worker\n`,
  );
  // ipdex lookup --compact prints one line per address given, in order.
  const ips = ['1.2.3.4', '::1.2.3.4', '2001:db8::7', '198.51.100.1', '9.9.9.9', '::'];
  for (const selection of [undefined, 'city.names', 'subdivisions.-1.iso', 'list.2.1', '["17"]', '']) {
    const args = selection === undefined ? [] : ['--path', selection];
    const printed = runCommand('lookup', ['--db', db, '--compact', ...args, ...ips]).stdout.split(/(?<=\n)/);
    const query = selection === undefined ? '' : `?path=${encodeURIComponent(selection)}`;
    for (const [i, ip] of ips.entries()) {
      const answer = await ask(server.port, 'GET', `/v1/lookup/${encodeURIComponent(ip)}${query}`);
      assert.equal(answer.body, printed[i], `${ip} ${selection}`);
    }
  }
  assert.equal((await ask(server.port, 'GET', '/v1/metadata')).body, runCommand('metadata', ['--db', db]).stdout);
  // A batch holds the lines that ipdex lookup prints from standard input, as one array.
  const batch = ['2001:db8::1', 'bad', '1.2.3.4'];
  const lines = runCommand('lookup', ['--db', db], batch.join('\n')).stdout;
  const answer = await ask(server.port, 'POST', '/v1/lookup', { body: JSON.stringify(batch) });
  assert.equal(answer.body, `[${lines.trimEnd().split('\n').join(',')}]\n`);

  // The options reach the handler: --max-batch, --trust-proxy, --cors, --access-log.
  assert.equal((await ask(server.port, 'POST', '/v1/lookup', { body: '["a","b","c","d"]' })).status, 413);
  const own = await ask(server.port, 'GET', '/v1/lookup?path=name', { headers: { 'x-forwarded-for': '203.0.113.5' } });
  assert.equal(own.body, '{"ip":"203.0.113.5","value":"forwarded"}\n');
  assert.equal(own.headers['access-control-allow-origin'], '*');
  const logged = await until(() => server.stderr().split('\n').find((text) => text.includes('"url":"/v1/lookup?path=name"')));
  assert.equal(JSON.parse(logged).status, 200);
});

test('ipdex serve --access-log goes on answering once its standard error is closed (EPIPE)', async (t) => {
  const server = await serve(t, ['--db', writeTemp(database(1), 'epipe.mmdb'), '--access-log']);
  server.child.stderr.destroy();
  assert.equal((await ask(server.port, 'GET', '/v1/lookup/198.51.100.1?path=v')).body, '{"ip":"198.51.100.1","value":1}\n');
  assert.equal((await ask(server.port, 'POST', '/v1/lookup?path=v', { body: '["198.51.100.1"]' })).status, 200);
  assert.equal(await metric(server.port, 'ipdex_access_log_failures_total'), 2);
  assert.deepEqual([server.child.exitCode, server.child.signalCode], [null, null]);
});

test('bad command lines exit 2; a database that cannot be opened, or a port in use, 1', async (t) => {
  const taken = net.createServer();
  await new Promise((resolve) => taken.listen(0, '127.0.0.1', resolve));
  t.after(() => taken.close());
  const port = taken.address().port;
  const missing = path.join(tempDir(), 'missing.mmdb');
  const cases = [
    [['--port', 'x'], 2, 'ipdex serve: invalid --port: x is not a whole number from 0 to 65535\n'],
    [['--port', '65536'], 2, 'ipdex serve: invalid --port: 65536 is not a whole number from 0 to 65535\n'],
    [['--host', ''], 2, 'ipdex serve: invalid --host: an empty host listens on every interface; write 0.0.0.0 or :: for that\n'],
    [['--host', '0'], 2, 'ipdex serve: invalid --host: 0 listens on every interface; write 0.0.0.0 or :: for that\n'],
    [['--host', '0x0.0'], 2, 'ipdex serve: invalid --host: 0x0.0 listens on every interface; write 0.0.0.0 or :: for that\n'],
    [['--host', '0:0::0'], 2, 'ipdex serve: invalid --host: 0:0::0 listens on every interface; write 0.0.0.0 or :: for that\n'],
    [['--host', '::ffff:0.0.0.0'], 2, 'ipdex serve: invalid --host: ::ffff:0.0.0.0 listens on every interface; write 0.0.0.0 or :: for that\n'],
    [['--workers', '0'], 2, 'ipdex serve: invalid --workers: 0 is not a whole number from 1 to 1024\n'],
    [['--drain-timeout', '3000000000'], 2, 'ipdex serve: invalid --drain-timeout: 3000000000 is not a whole number from 1 to 2147478647\n'],
    [['--max-body', '1.5'], 2, 'ipdex serve: invalid --max-body: 1.5 is not a whole number from 1 to 9007199254740991\n'],
    [['--trust-proxy', '10.0.0.0/8,nope'], 2, 'ipdex serve: invalid --trust-proxy: nope is not an IP address or CIDR block\n'],
    [['--bogus'], 2, /^ipdex serve: Unknown option '--bogus' \(see ipdex serve --help\)\n$/],
    [['extra'], 2, /^ipdex serve: Unexpected argument 'extra'/],
    [['--db', missing], 1, `ipdex serve: cannot open ${missing}: No such file or directory (os error 2)\n`],
    [['--port', String(port)], 1, `ipdex serve: cannot listen on 127.0.0.1:${port}: the address is in use\n`],
    [['--port', String(port), '--workers', '2'], 1, `ipdex serve: cannot listen on 127.0.0.1:${port}: the address is in use\n`],
  ];
  for (const [args, code, message] of cases) {
    const result = spawnSync(process.execPath, [BIN, 'serve', ...args], { encoding: 'utf8', timeout: 60_000 });
    assert.equal(result.status, code, args.join(' '));
    assert.equal(result.stdout, '', args.join(' '));
    if (message instanceof RegExp) assert.match(result.stderr, message);
    else assert.equal(result.stderr, message);
  }
  assert.match(runCommand('serve', ['--help']).stdout, /^Usage: ipdex serve/);
});

// Requests without a pause on `count` keep-alive connections until stop() is called; stop()
// resolves with every status and value seen, and the errors.
function load(port, count) {
  let stopped = false;
  const seen = { statuses: new Map(), values: new Set(), errors: [] };
  const agents = [];
  const loops = [];
  for (let i = 0; i < count; i++) {
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    agents.push(agent);
    loops.push(
      (async () => {
        // Bounded, so that a test that never calls stop() still ends.
        for (let n = 0; n < 200_000 && !stopped; n++) {
          try {
            const answer = await new Promise((resolve, reject) => {
              const req = http.get({ port, host: '127.0.0.1', path: '/v1/lookup/198.51.100.7?path=v', agent }, (res) => {
                let body = '';
                res.setEncoding('utf8').on('data', (text) => (body += text));
                res.on('end', () => resolve({ status: res.statusCode, body }));
              });
              req.on('error', reject);
            });
            seen.statuses.set(answer.status, (seen.statuses.get(answer.status) ?? 0) + 1);
            seen.values.add(answer.status === 200 ? JSON.parse(answer.body).value : answer.body);
          } catch (error) {
            seen.errors.push(error.message);
          }
        }
      })(),
    );
  }
  return async () => {
    stopped = true;
    await Promise.all(loops);
    for (const agent of agents) agent.destroy();
    return seen;
  };
}

// The value each of `count` new connections gets (new connections are dealt to the workers in
// turn, so each worker answers some of them).
async function freshValues(port, count) {
  const values = new Set();
  for (let i = 0; i < count; i++) values.add(JSON.parse((await ask(port, 'GET', '/v1/lookup/198.51.100.7?path=v')).body).value);
  return [...values];
}

test('every worker takes up a database renamed over the file, and SIGHUP, while requests run without a failure', async (t) => {
  const db = writeTemp(database(1), 'reloaded.mmdb');
  const replace = (buffer, name) => {
    const next = writeTemp(buffer, name);
    fs.renameSync(next, db);
  };
  const server = await serve(t, ['--db', db, '--workers', '2']);
  const stop = load(server.port, 4);

  // SIGHUP reloads the same file in both workers.
  server.child.kill('SIGHUP');
  await until(async () => (await metric(server.port, 'ipdex_reloads_total')) >= 2);
  // A new file renamed over the old one: both workers answer from it.
  replace(database(2), 'next-2.mmdb');
  await until(async () => (await metric(server.port, 'ipdex_reloads_total')) >= 4);
  assert.deepEqual(await freshValues(server.port, 10), [2]);
  assert.equal(await metric(server.port, 'ipdex_database_build_epoch_seconds'), 1700000002);
  // A file that is no database: each worker counts a failed reload and keeps answering.
  replace(Buffer.from('not a database'), 'broken.mmdb');
  await until(async () => (await metric(server.port, 'ipdex_reload_failures_total')) >= 2);
  const failures = await metric(server.port, 'ipdex_reload_failures_total');
  server.child.kill('SIGHUP');
  await until(async () => (await metric(server.port, 'ipdex_reload_failures_total')) >= failures + 2);
  assert.deepEqual(await freshValues(server.port, 10), [2]);
  assert.equal((await ask(server.port, 'GET', '/healthz')).status, 200);
  replace(database(3), 'next-3.mmdb');
  await until(async () => (await freshValues(server.port, 10)).join() === '3');

  const seen = await stop();
  assert.deepEqual(seen.errors, []);
  assert.deepEqual([...seen.statuses.keys()], [200]);
  assert.ok(seen.statuses.get(200) > 0);
  for (const value of seen.values) assert.ok([1, 2, 3].includes(value), String(value));
  assert.match(server.stderr(), /reload failed, the old database stays in use: /);
});

test('SIGTERM and SIGINT let requests in flight finish, close idle connections and exit 0', async (t) => {
  for (const [workers, signal] of [
    ['1', 'SIGTERM'],
    ['2', 'SIGINT'],
  ]) {
    const db = writeTemp(database(1), `drain-${workers}.mmdb`);
    const server = await serve(t, ['--db', db, '--workers', workers, '--drain-timeout', '120000']);
    // A request whose body is not sent yet (its "100 Continue" says the server has it), and an
    // idle kept-alive connection after its answer.
    const inFlight = connection(server.port);
    inFlight.socket.write('POST /v1/lookup?path=v HTTP/1.1\r\nHost: x\r\nContent-Length: 16\r\nExpect: 100-continue\r\n\r\n');
    const idle = connection(server.port);
    idle.socket.write('GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n');
    await until(() => inFlight.received().includes('100 Continue\r\n\r\n') && /\{"status":"ok",[^}]*\}\n$/.test(idle.received()));

    server.child.kill(signal);
    // The idle connection is closed; new connections are refused once every worker has stopped
    // listening.
    await idle.closed;
    await until(
      () =>
        new Promise((resolve) => {
          const probe = net.connect(server.port, '127.0.0.1');
          probe.on('connect', () => resolve(!probe.destroy()));
          probe.on('error', () => resolve(true));
        }),
    );
    inFlight.socket.write('["198.51.100.1"]');
    await inFlight.closed;
    const { status, head, body } = parseRaw(inFlight.received().replace('HTTP/1.1 100 Continue\r\n\r\n', ''));
    assert.deepEqual([status, body], [200, '[{"ip":"198.51.100.1","value":1}]\n'], workers);
    assert.match(head, /connection: close/i);
    assert.deepEqual(await server.exited, { code: 0, signal: null }, workers);
  }
});

test('workers that die are replaced by ones serving the database the others serve, when the file no longer opens', async (t) => {
  const broken = Buffer.from('not a database');
  // A symbolic link to a versioned file, re-pointed by a rename, as deployments do it.
  const repoint = (link, bytes, name) => {
    fs.symlinkSync(writeTemp(bytes, name), `${link}.next`);
    fs.renameSync(`${link}.next`, link);
  };
  const cases = [
    ['a broken file renamed over the database', false, (db, i) => fs.renameSync(writeTemp(broken, `broken-${i}.mmdb`), db)],
    ['the file removed', false, (db) => fs.rmSync(db)],
    ['a symbolic link re-pointed to a broken file', true, (db, i) => repoint(db, broken, `broken-${i}.mmdb`)],
  ];
  // The cases run at once, each with a service of its own (a replacement starts a second after).
  const run = async ([what, link, spoil], i) => {
    const db = path.join(tempDir(), `kept-${i}.mmdb`);
    const publish = (bytes, name) => (link ? repoint(db, bytes, name) : fs.renameSync(writeTemp(bytes, name), db));
    publish(database(1), `first-${i}.mmdb`);
    const server = await serve(t, ['--db', db, '--workers', '2']);
    spoil(db, i);
    await until(async () => (await metric(server.port, 'ipdex_reload_failures_total')) >= 2);
    // Each worker in turn is killed; its replacement cannot open the file and serves the kept one
    // (said once it listens, so that one worker at least always shares the port).
    const replaced = () => server.stderr().split('serving the last database that opened, as the other workers do\n').length - 1;
    for (const [n, pid] of workerPids(server.child.pid).entries()) {
      process.kill(pid, 'SIGKILL');
      await untilServing(server, () => replaced() === n + 1);
    }
    assert.deepEqual(await freshValues(server.port, 10), [1], what);
    assert.equal((await ask(server.port, 'GET', '/healthz')).status, 200, what);
    // A good file put in place later is taken up by the replacements.
    publish(database(2), `next-${i}.mmdb`);
    await until(async () => (await freshValues(server.port, 10)).join() === '2');
    assert.equal(server.child.exitCode, null, what);
    assert.match(server.stderr(), /worker \d+ stopped \(SIGKILL\); starting another\n/, what);

    server.child.kill('SIGTERM');
    assert.deepEqual(await server.exited, { code: 0, signal: null }, what);
    // The copy of the kept database goes with the service.
    assert.deepEqual(
      fs.readdirSync(os.tmpdir()).filter((name) => name.startsWith(`ipdex-serve-${server.child.pid}-`)),
      [],
      what,
    );
  };
  await Promise.all(cases.map(run));
});

test('workers all killed at once are replaced on the port the service said (--port 0)', { timeout: 60_000 }, async (t) => {
  const server = await serve(t, ['--db', writeTemp(database(1), 'all-killed.mmdb'), '--workers', '2']);
  for (const pid of workerPids(server.child.pid)) process.kill(pid, 'SIGKILL');
  await until(() => server.stderr().split('starting another\n').length === 3);
  // Answers come again on the same port (a connection refused meanwhile is tried again).
  assert.deepEqual(await until(() => freshValues(server.port, 4).catch(() => null)), [1]);
  server.child.kill('SIGTERM');
  assert.deepEqual(await server.exited, { code: 0, signal: null });
});

test('a worker that cannot start while another serves is said once; when none serves, the service exits 1', async (t) => {
  // No copy of the kept database can be made where the temporary folder does not exist.
  const db = writeTemp(database(1), 'no-copy.mmdb');
  const server = await serve(t, ['--db', db, '--workers', '2'], { TMPDIR: path.join(tempDir(), 'missing') });
  fs.renameSync(writeTemp(Buffer.from('not a database'), 'no-copy-broken.mmdb'), db);
  await until(async () => (await metric(server.port, 'ipdex_reload_failures_total')) >= 2);
  const [first, second] = workerPids(server.child.pid);
  process.kill(first, 'SIGKILL');
  const said = () => server.stderr().split('\n').filter((line) => line.startsWith('ipdex serve: cannot start a worker: '));
  await untilServing(server, () => said().length > 0);
  assert.match(said()[0], /: cannot open .*no-copy\.mmdb: .*; 1 worker serving; trying again$/);
  assert.deepEqual(await freshValues(server.port, 4), [1]);
  process.kill(second, 'SIGKILL');
  assert.deepEqual(await server.exited, { code: 1, signal: null });
  assert.equal(said().length, 1);
  assert.match(server.stderr(), /\nipdex serve: no worker serves and none can start: cannot open .*no-copy\.mmdb: [^\n]*\n$/);
});

test('/metrics with a worker stopped: the figures of the workers that answer, and a gauge of the one that does not', async (t) => {
  const db = writeTemp(database(1), 'stopped.mmdb');
  const server = await serve(t, ['--db', db, '--workers', '2']);
  assert.equal(await metric(server.port, 'ipdex_workers_not_answering'), 0);
  const [stopped] = workerPids(server.child.pid);
  process.kill(stopped, 'SIGSTOP');
  t.after(() => {
    try {
      process.kill(stopped, 'SIGKILL');
    } catch {
      // gone with the service
    }
  });
  // A new connection may be handed to the stopped worker, and then waits for it; of two
  // scrapes at once, the other worker takes one.
  const scrapes = [ask(server.port, 'GET', '/metrics'), ask(server.port, 'GET', '/metrics')];
  const answer = await Promise.any(scrapes);
  assert.equal(answer.status, 200);
  assert.match(answer.body, /^ipdex_workers_not_answering 1$/m);
  assert.match(answer.body, /^ipdex_database_build_epoch_seconds 1700000001$/m);

  process.kill(stopped, 'SIGCONT');
  for (const scrape of await Promise.all(scrapes)) assert.equal(scrape.status, 200);
  assert.equal(await metric(server.port, 'ipdex_workers_not_answering'), 0);
});
