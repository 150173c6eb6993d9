'use strict';

// ipdex serve: the lookup service of lib/http in a process, or in several that share the port
// (node:cluster; each worker maps the same file, so the pages are shared). Every worker watches
// the file and reloads on SIGHUP; SIGTERM and SIGINT drain the workers and exit 0. The primary
// (class Primary) starts a worker again when one stops, handing it the last database that opened
// (kept-database.js) should the file no longer open, and gathers /metrics from the workers
// (cluster-metrics.js).

const cluster = require('node:cluster');
const net = require('node:net');
const os = require('node:os');

const { UsageError, Failure, parse, openDatabase, SAMPLE_DATABASE } = require('./common.js');
const { serveUpdates, SERVE_OPTIONS, SERVE_HELP } = require('./update.js');
const { DEFAULT_MAX_BATCH, DEFAULT_MAX_BODY } = require('../http/handler.js');
const { trustList } = require('../http/proxies.js');
const { createGatherer, answerCollect, METRICS_DEADLINE_MS } = require('./cluster-metrics.js');
const { KeptDatabase } = require('./kept-database.js');
const { Registry } = require('prom-client');
const { docsLine } = require('./docs-page.js');
const {
  createServer,
  drain,
  DEFAULT_HEADERS_TIMEOUT,
  DEFAULT_REQUEST_TIMEOUT,
  DEFAULT_KEEP_ALIVE_TIMEOUT,
} = require('../http/server.js');

const DEFAULT_DRAIN_TIMEOUT = 10_000;
// A worker that dies unexpectedly is started again after this long; one that cannot start
// (while others serve) after twice as long each time, up to the longest delay.
const RESTART_DELAY = 1000;
const MAX_RESTART_DELAY = 60_000;

const HELP = `Usage: ipdex serve [--db FILE] [--host HOST] [--port N] [--workers N|auto] [options]

Answers lookups over HTTP, with the same JSON as the command line:
  GET  /v1/lookup/IP[?path=PATH]   as "ipdex lookup --compact IP" prints it
  GET  /v1/lookup[?path=PATH]      the caller's own address
  POST /v1/lookup[?path=PATH]      a JSON array of addresses -> an array of those objects
  GET  /v1/metadata                as "ipdex metadata" prints it
  GET  /healthz                    {"status":"ok","databaseAgeSeconds":N} while a database is open
  GET  /metrics                    Prometheus metrics (of the workers that answer within ${METRICS_DEADLINE_MS / 1000} s)
Prints one line when it listens. A database file replaced by a rename (or, for a symbolic link,
its target replaced or the link re-pointed) is taken up by every worker, as on SIGHUP; a file
that fails to open leaves the old one in use. With --workers, a worker that stops is started
again and serves what the others serve, even once the file no longer opens. SIGTERM and SIGINT
stop accepting, let the requests in flight finish and exit 0.

Options:
  --db FILE                 database file (default: the sample database)
  --host HOST               address to listen on (default 127.0.0.1); every interface only
                            when written as 0.0.0.0 or :: (an empty host, or 0, is refused)
  --port N                  port (default 8080; 0 picks a free one)
  --workers N|auto          processes sharing the port (default 1; auto: one per CPU)
  --max-batch N             addresses in one POST at most (default ${DEFAULT_MAX_BATCH})
  --max-body BYTES          size of a request body at most (default ${DEFAULT_MAX_BODY})
  --trust-proxy LIST        addresses and CIDR blocks of proxies whose X-Forwarded-For is
                            believed, comma-separated (default: none)
  --cors ORIGIN             allow browsers of these origins ("*" or a comma-separated list)
  --access-log              one JSON line per request on standard error
  --headers-timeout MS      time for a request's headers to arrive (default ${DEFAULT_HEADERS_TIMEOUT})
  --request-timeout MS      time for a whole request to arrive (default ${DEFAULT_REQUEST_TIMEOUT})
  --keep-alive-timeout MS   time an idle connection is kept open, rounded up to whole seconds
                            (default ${DEFAULT_KEEP_ALIVE_TIMEOUT})
  --drain-timeout MS        time requests in flight get to finish on SIGTERM (default ${DEFAULT_DRAIN_TIMEOUT})
  --ui                      serve a page at / (the address box, the record, the metadata and
                            the map of the database, GET /v1/map.png?block=CIDR&path=PATH)
${SERVE_HELP}  -h, --help                show this help

${docsLine('http.md#ipdex-serve')}
`;

const OPTIONS = {
  db: { type: 'string' },
  host: { type: 'string', default: '127.0.0.1' },
  port: { type: 'string', default: '8080' },
  workers: { type: 'string', default: '1' },
  'max-batch': { type: 'string' },
  'max-body': { type: 'string' },
  'trust-proxy': { type: 'string' },
  cors: { type: 'string' },
  'access-log': { type: 'boolean' },
  'headers-timeout': { type: 'string' },
  'request-timeout': { type: 'string' },
  'keep-alive-timeout': { type: 'string' },
  'drain-timeout': { type: 'string' },
  ui: { type: 'boolean' },
  ...SERVE_OPTIONS,
};

function wholeNumber(values, name, min, max = Number.MAX_SAFE_INTEGER) {
  const text = values[name];
  if (text === undefined) return undefined;
  const value = /^\d+$/.test(text) ? Number(text) : NaN;
  if (!(value >= min && value <= max)) {
    throw new UsageError(`invalid --${name}: ${text} is not a whole number from ${min} to ${max}`);
  }
  return value;
}

// Short forms of 0.0.0.0 that the system's resolver takes (0, 00, 0x0, 0.0, ...): each listens on
// every interface, as an empty host does. An unset variable in --host "$HOST" must not open the
// service to the network, so every interface is taken only when written as 0.0.0.0 or ::.
const ZERO_SHORTHAND = /^(?:0x0*|0+)(?:\.(?:0x0*|0+)){0,3}$/i;

// Other spellings of ::, and of 0.0.0.0 within IPv6 (::ffff:0.0.0.0), listen on every interface
// as well.
function unspecifiedIPv6(text) {
  const address = text.replace(/%.*$/, ''); // without a zone
  return net.isIPv6(address) && ['[::]', '[::ffff:0:0]'].includes(new URL(`http://[${address}]/`).hostname);
}

function host(text) {
  const refused = (what) => new UsageError(`invalid --host: ${what} listens on every interface; write 0.0.0.0 or :: for that`);
  if (text === '') throw refused('an empty host');
  if (text !== '0.0.0.0' && ZERO_SHORTHAND.test(text)) throw refused(text);
  if (text !== '::' && unspecifiedIPv6(text)) throw refused(text);
  return text;
}

// The command line as the options of createServer and of the process around it.
function settings(args) {
  const { values } = parse('serve', args, OPTIONS);
  if (values.help) return { help: true };
  const workers = values.workers === 'auto' ? os.availableParallelism() : wholeNumber(values, 'workers', 1, 1024);
  try {
    trustList(values['trust-proxy']);
  } catch (error) {
    throw new UsageError(`invalid --trust-proxy: ${error.message.replace(/^trustProxy: /, '')}`);
  }
  return {
    db: values.db ?? SAMPLE_DATABASE,
    updates: serveUpdates(values, values.db ?? SAMPLE_DATABASE),
    host: host(values.host),
    port: wholeNumber(values, 'port', 0, 65535),
    workers,
    // The primary waits 5 s past it before it ends the workers, within what a timer can wait
    // (a longer one fires at once, cutting the requests it was to wait for).
    drainTimeout: wholeNumber(values, 'drain-timeout', 1, 2 ** 31 - 1 - 5000) ?? DEFAULT_DRAIN_TIMEOUT,
    server: {
      maxBatch: wholeNumber(values, 'max-batch', 1),
      maxBody: wholeNumber(values, 'max-body', 1),
      trustProxy: values['trust-proxy'],
      cors: values.cors,
      accessLog: values['access-log'] === true,
      headersTimeout: wholeNumber(values, 'headers-timeout', 1),
      requestTimeout: wholeNumber(values, 'request-timeout', 1),
      keepAliveTimeout: wholeNumber(values, 'keep-alive-timeout', 1),
      ui: values.ui === true,
    },
  };
}

function urlOf(address) {
  const host = net.isIPv6(address.address) ? `[${address.address}]` : address.address;
  return `http://${host}:${address.port}`;
}

function startLine(config, reader, address) {
  const meta = reader.metadata();
  const built = new Date(meta.buildEpoch * 1000).toISOString().slice(0, 10);
  const workers = config.workers === 1 ? '1 worker' : `${config.workers} workers`;
  return `ipdex serve: listening on ${urlOf(address)}, database ${config.db} (${meta.databaseType}, IPv${meta.ipVersion}, built ${built}), ${workers}\n`;
}

function say(message) {
  const who = cluster.isWorker ? `ipdex serve (worker ${cluster.worker.id})` : 'ipdex serve';
  process.stderr.write(`${who}: ${message}\n`);
}

function listenFailure(config, error) {
  const reason = error.code === 'EADDRINUSE' ? 'the address is in use' : error.message;
  return new Failure(`cannot listen on ${config.host}:${config.port}: ${reason}`);
}

// One server on an open reader: listening, watching the file, reloading on SIGHUP, draining on
// SIGTERM and SIGINT. Resolves with the server once it listens; `stopped` when it has drained.
function startServer(config, reader, serverOptions) {
  const server = createServer({ reader, ...config.server, ...serverOptions });
  const { handler } = server;
  require('prom-client').collectDefaultMetrics({ register: handler.registry });
  const reloadFailed = (error) => say(`reload failed, the old database stays in use: ${error.message}`);
  const watch = handler.watch(config.db, { onReload: () => say('reloaded the database'), onError: reloadFailed });
  const reload = () => {
    try {
      handler.reload(config.db);
      say('reloaded the database');
    } catch (error) {
      reloadFailed(error);
    }
  };
  let stopping = null;
  let finished;
  const stopped = new Promise((resolve) => {
    finished = resolve;
  });
  const stop = () => {
    if (stopping === null) {
      watch.close();
      stopping = drain(server, config.drainTimeout).then(() => {
        reader.close();
        finished();
      });
    }
  };
  const signalled = () => {
    // A second signal does not wait for the requests in flight.
    if (stopping !== null) drain(server, 0);
    stop();
  };
  process.on('SIGHUP', reload);
  return new Promise((resolve, reject) => {
    server.once('error', (error) => {
      watch.close();
      reject(listenFailure(config, error));
    });
    server.listen(config.port, config.host, () => {
      process.on('SIGTERM', signalled);
      process.on('SIGINT', signalled);
      resolve({ server, reload, stop, stopped });
    });
  });
}

// Ends the process once it has stopped, even if a handle of a library keeps it alive.
function exitSoon(code) {
  process.exitCode = code;
  setTimeout(() => process.exit(code), 1000).unref();
}

async function single(config, out) {
  const reader = openDatabase(config.db);
  const { server, stopped } = await startServer(config, reader);
  out.write(startLine(config, reader, server.address()));
  const updates = config.updates?.(server.handler.registry, say);
  await stopped;
  await updates?.stop();
  exitSoon(0);
}

// Where the primary tells a worker it starts the path of the last database that opened, for
// when the database's own path does not open (see kept-database.js); empty for none.
const KEPT_ENV = 'IPDEX_SERVE_KEPT_DATABASE';
// The port the first workers listen on, for a worker started when none serves: with --port 0
// it would otherwise listen on another free port (while one serves, a new one shares its port
// by listening as the first did).
const PORT_ENV = 'IPDEX_SERVE_PORT';

// The database a worker serves: the file at --db, or else the one the primary kept, which is
// what the other workers serve since the file at --db stopped opening. -> { reader, note }, the
// note to say once the worker listens (null for none).
function openServed(config) {
  try {
    return { reader: openDatabase(config.db), note: null };
  } catch (error) {
    const kept = process.env[KEPT_ENV];
    if (!kept) throw error;
    try {
      const note = `${error.message}; serving the last database that opened, as the other workers do`;
      return { reader: openDatabase(kept), note };
    } catch (keptError) {
      throw new Failure(`${error.message}; nor does the last database that opened: ${keptError.message}`);
    }
  }
}

// A worker of the cluster: answers /metrics with the figures of all workers, gathered by the
// primary; reloads and stops on the primary's word as on its own signals.
async function worker(config) {
  if (process.env[PORT_ENV]) config.port = Number(process.env[PORT_ENV]);
  const pending = new Map();
  let asked = 0;
  const metricsText = () =>
    new Promise((resolve, reject) => {
      const id = ++asked;
      const timer = setTimeout(() => {
        pending.delete(id);
        reject(new Error('the primary did not answer'));
      }, 10_000);
      pending.set(id, (message) => {
        clearTimeout(timer);
        pending.delete(id);
        if (message.error) reject(new Error(message.error));
        else resolve(message.text);
      });
      process.send({ type: 'ipdex:metrics', id });
    });
  let started;
  try {
    const { reader, note } = openServed(config);
    started = await startServer(config, reader, { metricsText });
    if (note !== null) say(note);
  } catch (error) {
    process.send({ type: 'ipdex:failed', message: error.message }, () => process.exit(1));
    return;
  }
  answerCollect(started.server.handler.registry);
  process.on('message', (message) => {
    if (message?.type === 'ipdex:metrics') pending.get(message.id)?.(message);
    else if (message?.type === 'ipdex:reload') started.reload();
    else if (message?.type === 'ipdex:stop') started.stop();
  });
  // Without a primary there is no one to stop this worker.
  process.on('disconnect', () => started.stop());
  await started.stopped;
  exitSoon(0);
}

// The primary of `ipdex serve --workers N`. It starts the workers, and another for each that
// stops; keeps the last database that opened for them (KeptDatabase); passes SIGHUP on; gathers
// /metrics; and stops them on SIGTERM and SIGINT. A worker that cannot start while others serve
// is tried again after a delay that doubles up to MAX_RESTART_DELAY, said once on standard
// error; the service ends only on a signal (exit 0), or when no worker serves and one cannot
// start (exit 1), as it does when the workers cannot all start at first.
class Primary {
  constructor(config, out) {
    this.config = config;
    this.out = out;
    this.kept = new KeptDatabase(config.db);
    this.metrics = createGatherer();
    this.serving = new Set(); // ids of the workers that listen
    this.failedStarts = new Map(); // worker id -> why it could not start
    this.started = false; // every worker of the first start listened
    this.stopping = false;
    this.failures = 0; // starts that failed in a row
    this.waiting = new Set(); // timers of the starts to come
    this.keptFailure = null; // why the last start got no kept database
    this.outage = false; // the failure of this row was said
    this.done = new Promise((resolve, reject) => {
      this.finish = resolve;
      this.abort = reject;
    });
  }

  // Resolves when the workers have stopped on a signal; rejects with the failure that ended
  // the service.
  run() {
    const reader = openDatabase(this.config.db);
    // Bad options fail here, in the process the user started, rather than in each worker.
    createServer({ reader, ...this.config.server });
    this.kept.start();
    process.once('exit', () => this.kept.close());
    // The updates run here; their metrics join the workers'.
    this.updates = this.config.updates?.(new Registry(), say);
    cluster.on('listening', (worker, address) => this.listened(worker, address, reader));
    cluster.on('message', (worker, message) => this.message(worker, message));
    cluster.on('exit', (worker, code, signal) => {
      // Its last messages (why it could not start) arrive before its channel closes.
      const how = signal ?? `exit code ${code}`;
      if (worker.isConnected()) worker.once('disconnect', () => this.ended(worker, how));
      else this.ended(worker, how);
    });
    process.on('SIGHUP', () => this.reloadWorkers());
    process.on('SIGTERM', () => this.stopWorkers());
    process.on('SIGINT', () => this.stopWorkers());
    for (let i = 0; i < this.config.workers; i++) cluster.fork({ [KEPT_ENV]: '', [PORT_ENV]: '' });
    return this.done.finally(() => {
      this.kept.close();
      return this.updates?.stop();
    });
  }

  // Every worker takes up the file again (as on its own SIGHUP); so does the kept database.
  reloadWorkers() {
    for (const each of Object.values(cluster.workers)) each.send({ type: 'ipdex:reload' });
    this.kept.check();
  }

  // Lets the workers drain and stop; a second call ends them without waiting.
  stopWorkers() {
    if (this.stopping) {
      for (const each of Object.values(cluster.workers)) each.process.kill('SIGTERM');
      return;
    }
    this.stopping = true;
    this.cancelStarts();
    const workers = Object.values(cluster.workers);
    if (workers.length === 0) this.finish();
    for (const each of workers) each.send({ type: 'ipdex:stop' });
    // Workers that do not finish in time are ended.
    setTimeout(() => {
      for (const each of Object.values(cluster.workers)) each.process.kill('SIGKILL');
    }, this.config.drainTimeout + 5000).unref();
  }

  // Starts one more worker, after `delay` ms, handing it the kept database where the file at
  // --db is no longer the one the others serve.
  startWorker(delay) {
    const timer = setTimeout(async () => {
      let kept = null;
      try {
        kept = await this.kept.fallback();
        this.keptFailure = null;
      } catch (error) {
        this.keptFailure = `no copy of the last database that opened could be made: ${error.message}`;
      }
      this.waiting.delete(timer);
      const port = this.serving.size === 0 ? String(this.port ?? '') : '';
      if (!this.stopping) cluster.fork({ [KEPT_ENV]: kept ?? '', [PORT_ENV]: port });
    }, delay);
    this.waiting.add(timer);
  }

  cancelStarts() {
    for (const timer of this.waiting) clearTimeout(timer);
    this.waiting.clear();
  }

  fail(message) {
    this.stopping = true;
    this.cancelStarts();
    for (const each of Object.values(cluster.workers)) each.process.kill('SIGKILL');
    this.abort(new Failure(message));
  }

  listened(worker, address, reader) {
    this.serving.add(worker.id);
    this.port ??= address.port;
    if (this.started) {
      if (this.outage) say(`a new worker serves again; ${this.count(this.serving.size)} serving`);
      this.failures = 0;
      this.outage = false;
    } else if (this.serving.size === this.config.workers) {
      this.started = true;
      this.out.write(startLine(this.config, reader, { ...address, address: address.address ?? this.config.host }));
      reader.close();
    }
  }

  message(worker, message) {
    if (this.metrics.answered(worker, message)) return;
    if (message?.type === 'ipdex:failed') {
      if (this.started) this.failedStarts.set(worker.id, message.message);
      else this.fail(message.message);
    } else if (message?.type === 'ipdex:metrics') {
      this.gather().then(
        (text) => worker.isConnected() && worker.send({ type: 'ipdex:metrics', id: message.id, text }),
        (error) => worker.isConnected() && worker.send({ type: 'ipdex:metrics', id: message.id, error: error.message }),
      );
    }
  }

  // The workers' figures, and those of the updates run here.
  async gather() {
    const text = await this.metrics.gather(cluster.workers);
    return this.updates ? text + (await this.updates.registry.metrics()) : text;
  }

  ended(worker, how) {
    const listened = this.serving.delete(worker.id);
    const failure = this.failedStarts.get(worker.id) ?? `it stopped before it listened (${how})`;
    const why = this.keptFailure === null ? failure : `${failure} (${this.keptFailure})`;
    this.failedStarts.delete(worker.id);
    if (this.stopping) {
      if (Object.keys(cluster.workers).length === 0) this.finish();
      return;
    }
    if (!this.started) {
      this.fail(`a worker stopped before it listened (${how})`);
      return;
    }
    if (listened) {
      say(`worker ${worker.id} stopped (${how}); starting another`);
      this.startWorker(RESTART_DELAY);
      return;
    }
    // A worker that could not start.
    if (this.serving.size === 0) {
      this.fail(`no worker serves and none can start: ${why}`);
      return;
    }
    this.failures++;
    if (!this.outage) {
      this.outage = true;
      say(`cannot start a worker: ${why}; ${this.count(this.serving.size)} serving; trying again`);
    }
    this.startWorker(Math.min(RESTART_DELAY * 2 ** this.failures, MAX_RESTART_DELAY));
  }

  count(workers) {
    return workers === 1 ? '1 worker' : `${workers} workers`;
  }
}

async function primary(config, out) {
  await new Primary(config, out).run();
  exitSoon(0);
}

async function serve(args, out) {
  const config = settings(args);
  if (config.help) return out.write(HELP);
  if (cluster.isWorker) return worker(config);
  if (config.workers === 1) return single(config, out);
  return primary(config, out);
}

module.exports = { run: serve, help: HELP };
