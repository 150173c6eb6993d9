'use strict';

// Bench of ipdex serve under a real load generator on the city-level bench database, with
// random addresses that have records, over keep-alive connections from several processes:
// autocannon for the peak rates, and for the latencies at a fixed rate a paced sender of its
// own (autocannon's rate limit sends each second's share in a burst), which counts each
// latency from the moment the request was due, waiting for a free connection included:
//   - one process against a bare node:http server that answers the same bytes from memory;
//   - --workers N against one process;
//   - p50 and p99 latency at 80% of each one's peak rate;
//   - POST batches of 1,000 addresses against the address rate of getManyJsonLines in-process.
// The figures are one run's, printed with their ratios. The servers and the load generator
// share the machine: with fewer free cores than server processes plus load threads, the
// scaling figure measures the machine, not the service (it says so).

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const http = require('node:http');
const net = require('node:net');
const { spawn } = require('node:child_process');
const { parseArgs } = require('node:util');

const ipdex = require('..');
const { ensureBenchDatabase } = require('./databases');
const { addressesWithRecords } = require('./addresses');
const { CACHE_DIR } = require('./city-db');

const BIN = path.join(__dirname, '..', 'bin', 'ipdex.js');
// Latencies are counted in buckets of 10 µs, up to 10 s.
const BUCKET_MS = 0.01;
const BUCKETS = 1_000_000;
const JSON_TYPE = 'application/json; charset=utf-8';
const BATCH = 1000;

const USAGE = `Usage: npm run bench:serve -- [options]

  --db FILE          the database (default: the generated varied city database)
  --duration S       seconds a measurement (default 5; a warm-up of 2 s before each)
  --rounds N         rounds of the peak measurements (default 3; the median is compared)
  --connections N    keep-alive connections (default 64)
  --workers N        the workers of the scaling run (default 4)
  --load-threads N   the load generator's processes (default 4)
  --count N          distinct random addresses (default 20000)
  --help             this text`;

function options() {
  const { values } = parseArgs({
    options: {
      help: { type: 'boolean', short: 'h' },
      db: { type: 'string' },
      duration: { type: 'string', default: '5' },
      rounds: { type: 'string', default: '3' },
      connections: { type: 'string', default: '64' },
      workers: { type: 'string', default: '4' },
      'load-threads': { type: 'string', default: '4' },
      count: { type: 'string', default: '20000' },
      bare: { type: 'string' },
      load: { type: 'string' },
    },
  });
  if (values.help) {
    console.log(USAGE);
    process.exit(0);
  }
  const number = (name) => {
    const value = Number(values[name]);
    if (!Number.isInteger(value) || value < 1) {
      console.error(`--${name} must be a whole number of at least 1\n\n${USAGE}`);
      process.exit(2);
    }
    return value;
  };
  return {
    db: values.db,
    bare: values.bare,
    load: values.load,
    duration: number('duration'),
    rounds: number('rounds'),
    connections: number('connections'),
    workers: number('workers'),
    threads: number('load-threads'),
    count: number('count'),
  };
}

// The comparison server (run as a child: `node bench/serve.js --db FILE --bare REQUESTS`):
// node:http answering each lookup path with the bytes ipdex serve answers, from a map.
function bareServer(db, requestsFile) {
  const reader = ipdex.openReader(db);
  const { paths } = JSON.parse(fs.readFileSync(requestsFile, 'utf8'));
  const answers = new Map();
  for (const url of paths) answers.set(url, reader.getManyJsonLines([decodeURIComponent(url.slice(11))]));
  const server = http.createServer((req, res) => {
    const body = answers.get(req.url);
    res.writeHead(200, ['content-type', JSON_TYPE, 'content-length', body.length]);
    res.end(body);
  });
  server.listen(0, '127.0.0.1', () => console.log(`listening on http://127.0.0.1:${server.address().port},`));
  process.on('SIGTERM', () => server.close(() => process.exit(0)) && server.closeAllConnections());
}

// Starts a server process; resolves with its URL and a stop() once it has printed its line.
function start(args) {
  const child = spawn(process.execPath, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let text = '';
    child.stdout.setEncoding('utf8').on('data', (chunk) => {
      text += chunk;
      const found = /(http:\/\/[^,\s]+),/.exec(text);
      if (found) {
        resolve({
          url: found[1],
          stop: () =>
            new Promise((done) => {
              child.once('exit', done);
              child.kill('SIGTERM');
            }),
        });
      }
    });
    child.once('exit', (code) => reject(new Error(`${args.join(' ')} exited with ${code}`)));
  });
}

// A load process (`node bench/serve.js --load JSON` without a rate): one autocannon run over its share of the
// connections, each request the next path (or body) of the requests file from a random start;
// prints the answers counted, the failures and the latency buckets as one JSON line.
async function loadProcess(job) {
  const autocannon = require('autocannon');
  const { paths, bodies } = JSON.parse(fs.readFileSync(job.requests, 'utf8'));
  const post = bodies.length > 0;
  const buckets = new Uint32Array(BUCKETS);
  const tracker = autocannon({
    url: post ? `${job.url}/v1/lookup` : job.url,
    connections: job.connections,
    duration: job.seconds,
    method: post ? 'POST' : 'GET',
    headers: post ? { 'content-type': 'application/json' } : {},
    requests: [
      {
        setupRequest(request, context) {
          if (context.next === undefined) context.next = Math.floor(Math.random() * 1e9);
          const i = context.next++;
          if (post) request.body = bodies[i % bodies.length];
          else request.path = paths[i % paths.length];
          return request;
        },
      },
    ],
  });
  tracker.on('response', (client, status, bytes, ms) => {
    buckets[Math.min(BUCKETS - 1, Math.floor(ms / BUCKET_MS))]++;
  });
  const result = await tracker;
  const counted = [];
  buckets.forEach((count, i) => count > 0 && counted.push([i, count]));
  const failed = result.errors + result.timeouts + result.non2xx;
  console.log(JSON.stringify({ answers: result['2xx'], failed, seconds: result.duration, buckets: counted }));
}

// A paced load process (`node bench/serve.js --load JSON` with a rate): GET requests due at a
// fixed rate, each sent on a free connection (or queued until one is free), their answers read
// by Content-Length; the same JSON line as loadProcess. The first second is a warm-up.
function pacedProcess(job) {
  const { paths } = JSON.parse(fs.readFileSync(job.requests, 'utf8'));
  const { hostname, port } = new URL(job.url);
  const buckets = new Uint32Array(BUCKETS);
  const free = [];
  const queue = [];
  let answers = 0;
  let failed = 0;
  let next = Math.floor(Math.random() * paths.length);
  let started;
  const warmUp = 1000;
  const send = (connection, due) => {
    connection.due = due;
    connection.socket.write(`GET ${paths[next++ % paths.length]} HTTP/1.1\r\nHost: ${hostname}\r\n\r\n`);
  };
  const dispatch = (connection) => (queue.length > 0 ? send(connection, queue.shift()) : free.push(connection));
  const answered = (connection, status) => {
    const now = performance.now();
    if (connection.due >= started + warmUp) {
      if (status === 200) answers++;
      else failed++;
      buckets[Math.min(BUCKETS - 1, Math.floor((now - connection.due) / BUCKET_MS))]++;
    }
    dispatch(connection);
  };
  const onData = (connection, chunk) => {
    connection.buffer = connection.buffer.length === 0 ? chunk : Buffer.concat([connection.buffer, chunk]);
    for (;;) {
      const end = connection.buffer.indexOf('\r\n\r\n');
      if (end === -1) return;
      const head = connection.buffer.toString('latin1', 0, end);
      const length = Number(/content-length: *(\d+)/i.exec(head)?.[1] ?? 0);
      if (connection.buffer.length < end + 4 + length) return;
      connection.buffer = connection.buffer.subarray(end + 4 + length);
      answered(connection, Number(head.slice(9, 12)));
    }
  };
  const connections = [];
  for (let i = 0; i < job.connections; i++) {
    const socket = net.connect(Number(port), hostname);
    socket.setNoDelay(true);
    const connection = { socket, buffer: Buffer.alloc(0), due: 0 };
    socket.on('data', (chunk) => onData(connection, chunk));
    socket.on('error', () => failed++);
    connections.push(new Promise((resolve) => socket.once('connect', () => resolve(connection))));
  }
  Promise.all(connections).then((open) => {
    free.push(...open);
    started = performance.now();
    const interval = 1000 / job.rate;
    let sent = 0;
    const timer = setInterval(() => {
      const now = performance.now();
      // Due since the last tick: counted from now, not from when the timer should have fired.
      for (const due = Math.floor((now - started) / interval); sent < due; sent++) {
        const connection = free.pop();
        if (connection === undefined) queue.push(now);
        else send(connection, now);
      }
      if (now - started >= warmUp + job.seconds * 1000) {
        clearInterval(timer);
        const counted = [];
        buckets.forEach((count, i) => count > 0 && counted.push([i, count]));
        process.stdout.write(`${JSON.stringify({ answers, failed, seconds: job.seconds, buckets: counted })}\n`, () => process.exit(0));
      }
    }, 1);
  });
}

function quantile(buckets, total, q) {
  let seen = 0;
  for (const [i, count] of buckets) {
    seen += count;
    if (seen >= q * total) return (i + 0.5) * BUCKET_MS;
  }
  return NaN;
}

// One run of `threads` load processes; rate (requests/s over all) or as fast as it goes.
async function fire(url, config, { seconds = config.duration, rate, requests }) {
  const threads = config.threads;
  const jobs = [];
  for (let i = 0; i < threads; i++) {
    const job = {
      url,
      requests,
      seconds,
      connections: Math.floor(config.connections / threads) + (i < config.connections % threads ? 1 : 0),
      rate: rate === undefined ? undefined : Math.max(1, Math.round(rate / threads)),
    };
    jobs.push(
      new Promise((resolve, reject) => {
        const child = spawn(process.execPath, [__filename, '--load', JSON.stringify(job)], { stdio: ['ignore', 'pipe', 'inherit'] });
        let text = '';
        child.stdout.setEncoding('utf8').on('data', (chunk) => (text += chunk));
        child.on('close', (code) => (code === 0 ? resolve(JSON.parse(text)) : reject(new Error(`a load process exited with ${code}`))));
      }),
    );
  }
  const results = await Promise.all(jobs);
  const failed = results.reduce((sum, result) => sum + result.failed, 0);
  if (failed > 0) throw new Error(`${failed} requests failed against ${url}`);
  const merged = new Map();
  for (const result of results) for (const [i, count] of result.buckets) merged.set(i, (merged.get(i) ?? 0) + count);
  const buckets = [...merged].sort((a, b) => a[0] - b[0]);
  const total = buckets.reduce((sum, [, count]) => sum + count, 0);
  const answers = results.reduce((sum, result) => sum + result.answers / result.seconds, 0);
  return { rate: answers, p50: quantile(buckets, total, 0.5), p99: quantile(buckets, total, 0.99) };
}

async function peak(url, config, requests) {
  await fire(url, config, { seconds: 2, requests });
  return fire(url, config, { requests });
}

function writeRequests(file, reader, ips, post) {
  const paths = ips.map((ip) => `/v1/lookup/${encodeURIComponent(ip)}`);
  const bodies = [];
  if (post) for (let i = 0; i + BATCH <= ips.length; i += BATCH) bodies.push(JSON.stringify(ips.slice(i, i + BATCH)));
  fs.writeFileSync(file, JSON.stringify({ paths, bodies }));
}

// Addresses a second of getManyJsonLines over the same batches, in this process: the median
// of five passes of a second.
function batchRate(reader, ips) {
  const batches = [];
  for (let i = 0; i + BATCH <= ips.length; i += BATCH) batches.push(ips.slice(i, i + BATCH));
  for (let n = 0; n < batches.length * 2; n++) reader.getManyJsonLines(batches[n % batches.length]);
  const rates = [];
  for (let pass = 0; pass < 5; pass++) {
    let done = 0;
    const started = performance.now();
    while (performance.now() < started + 1000) reader.getManyJsonLines(batches[done++ % batches.length]);
    rates.push((done * BATCH) / ((performance.now() - started) / 1000));
  }
  return rates.sort((a, b) => a - b)[2];
}

const fixed = (value, digits = 0) => value.toLocaleString('en-US', { maximumFractionDigits: digits, minimumFractionDigits: digits });

async function main() {
  const config = options();
  const db = config.db ?? ensureBenchDatabase('varied');
  if (config.load !== undefined) {
    const job = JSON.parse(config.load);
    return job.rate === undefined ? loadProcess(job) : pacedProcess(job);
  }
  if (config.bare !== undefined) return bareServer(db, config.bare);
  const reader = ipdex.openReader(db);
  const ips = addressesWithRecords(reader, config.count);
  fs.mkdirSync(CACHE_DIR, { recursive: true });
  const getFile = path.join(CACHE_DIR, 'serve-get.json');
  const postFile = path.join(CACHE_DIR, 'serve-post.json');
  writeRequests(getFile, reader, ips, false);
  writeRequests(postFile, reader, ips, true);

  const cores = os.availableParallelism();
  console.log(`ipdex serve bench: ${path.basename(db)}, ${ips.length} random addresses with records, ` +
    `${config.connections} keep-alive connections, ${config.duration} s a run, autocannon in ${config.threads} processes, ` +
    `${cores} CPUs, Node ${process.versions.node}`);
  const row = (name, figures) => {
    const latency = figures.p50 === undefined ? '' : `  p50 ${fixed(figures.p50, 2)} ms  p99 ${fixed(figures.p99, 2)} ms`;
    console.log(`  ${name.padEnd(48)} ${fixed(figures.rate).padStart(10)} /s${latency}`);
  };

  // All three servers run at once; each round measures each of them in turn, so that what else
  // the machine does falls on all of them alike. The medians of the rounds are compared.
  const bare = await start([__filename, '--db', db, '--bare', getFile]);
  const one = await start([BIN, 'serve', '--db', db, '--port', '0']);
  const many = await start([BIN, 'serve', '--db', db, '--port', '0', '--workers', String(config.workers)]);
  const rounds = { bare: [], one: [], many: [], post: [], lines: [] };
  for (let round = 0; round < config.rounds; round++) {
    rounds.bare.push((await peak(bare.url, config, getFile)).rate);
    rounds.one.push((await peak(one.url, config, getFile)).rate);
    rounds.many.push((await peak(many.url, config, getFile)).rate);
    rounds.post.push((await peak(one.url, config, postFile)).rate * BATCH);
    rounds.lines.push(batchRate(reader, ips));
  }
  const median = (values) => [...values].sort((x, y) => x - y)[Math.floor(values.length / 2)];
  const figures = Object.fromEntries(Object.entries(rounds).map(([name, values]) => [name, median(values)]));
  console.log(`peak rates, median of ${config.rounds} rounds (each round's in brackets):`);
  const each = (name) => `(${rounds[name].map((rate) => fixed(rate)).join(', ')})`;
  row('bare node:http, same bytes from memory', { rate: figures.bare });
  console.log(`    ${each('bare')}`);
  row('ipdex serve, 1 process', { rate: figures.one });
  console.log(`    ${each('one')}`);
  row(`ipdex serve, --workers ${config.workers}`, { rate: figures.many });
  console.log(`    ${each('many')}`);
  row(`ipdex serve, 1 process, POST ${BATCH} (addresses)`, { rate: figures.post });
  console.log(`    ${each('post')}`);
  row(`getManyJsonLines, ${BATCH} a call (addresses)`, { rate: figures.lines });
  console.log(`    ${each('lines')}`);

  console.log('latency at a fixed rate (from when each request was due):');
  for (const [name, server, peakRate] of [
    ['bare node:http', bare, figures.bare],
    ['ipdex serve, 1 process', one, figures.one],
    [`ipdex serve, --workers ${config.workers}`, many, figures.many],
  ]) {
    for (const share of [0.5, 0.8]) {
      row(`${name}, at ${share * 100}% of its peak`, await fire(server.url, config, { rate: peakRate * share, requests: getFile }));
    }
  }
  await Promise.all([bare.stop(), one.stop(), many.stop()]);

  console.log('ratios:');
  console.log(`  1 process / bare node:http                ${fixed(figures.one / figures.bare, 2)}  (goal >= 0.7)`);
  console.log(`  --workers ${config.workers} / 1 process                   ${fixed(figures.many / figures.one, 2)}  (goal >= 2.4)`);
  console.log(`  POST ${BATCH} / getManyJsonLines (addresses)  ${fixed(figures.post / figures.lines, 2)}  (goal >= 0.5)`);
  if (config.workers + config.threads > cores) {
    console.log(`note: ${config.workers} workers and ${config.threads} load processes share ${cores} CPUs: the scaling ratio is bounded by the machine`);
  }
}

main().catch((error) => {
  console.error(`bench:serve: ${error.message}`);
  process.exit(1);
});
