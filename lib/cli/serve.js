'use strict';

// ipdex serve: the lookup service of lib/http in a process, or in several that share the port
// (node:cluster; each worker maps the same file, so the pages are shared). Every worker watches
// the file and reloads on SIGHUP; SIGTERM and SIGINT drain the workers and exit 0.

const cluster = require('node:cluster');
const net = require('node:net');
const os = require('node:os');

const { UsageError, Failure, parse, openDatabase, SAMPLE_DATABASE } = require('./common.js');
const { serveUpdates, SERVE_OPTIONS, SERVE_HELP } = require('./update.js');
const { DEFAULT_MAX_BATCH, DEFAULT_MAX_BODY } = require('../http/handler.js');
const { trustList } = require('../http/proxies.js');
const {
  createServer,
  drain,
  DEFAULT_HEADERS_TIMEOUT,
  DEFAULT_REQUEST_TIMEOUT,
  DEFAULT_KEEP_ALIVE_TIMEOUT,
} = require('../http/server.js');

const DEFAULT_DRAIN_TIMEOUT = 10_000;
// A worker that dies unexpectedly is started again after this long.
const RESTART_DELAY = 1000;

const HELP = `Usage: ipdex serve [--db FILE] [--host HOST] [--port N] [--workers N|auto] [options]

Answers lookups over HTTP, with the same JSON as the command line:
  GET  /v1/lookup/IP[?path=PATH]   as "ipdex lookup --compact IP" prints it
  GET  /v1/lookup[?path=PATH]      the caller's own address
  POST /v1/lookup[?path=PATH]      a JSON array of addresses -> an array of those objects
  GET  /v1/metadata                as "ipdex metadata" prints it
  GET  /healthz                    {"status":"ok"} while a database is open
  GET  /metrics                    Prometheus metrics
Prints one line when it listens. A database file replaced by a rename is taken up by every
worker, as on SIGHUP; a file that fails to open leaves the old one in use. SIGTERM and SIGINT
stop accepting, let the requests in flight finish and exit 0.

Options:
  --db FILE                 database file (default: the sample database)
  --host HOST               address to listen on (default 127.0.0.1; 0.0.0.0 or :: for all)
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
  --keep-alive-timeout MS   time an idle connection is kept open (default ${DEFAULT_KEEP_ALIVE_TIMEOUT})
  --drain-timeout MS        time requests in flight get to finish on SIGTERM (default ${DEFAULT_DRAIN_TIMEOUT})
${SERVE_HELP}  -h, --help                show this help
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
    host: values.host,
    port: wholeNumber(values, 'port', 0, 65535),
    workers,
    drainTimeout: wholeNumber(values, 'drain-timeout', 1) ?? DEFAULT_DRAIN_TIMEOUT,
    server: {
      maxBatch: wholeNumber(values, 'max-batch', 1),
      maxBody: wholeNumber(values, 'max-body', 1),
      trustProxy: values['trust-proxy'],
      cors: values.cors,
      accessLog: values['access-log'] === true,
      headersTimeout: wholeNumber(values, 'headers-timeout', 1),
      requestTimeout: wholeNumber(values, 'request-timeout', 1),
      keepAliveTimeout: wholeNumber(values, 'keep-alive-timeout', 1),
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

// A worker of the cluster: answers /metrics with the figures of all workers, gathered by the
// primary; reloads and stops on the primary's word as on its own signals.
async function worker(config) {
  const { AggregatorRegistry } = require('prom-client');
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
    started = await startServer(config, openDatabase(config.db), { metricsText });
  } catch (error) {
    process.send({ type: 'ipdex:failed', message: error.message }, () => process.exit(1));
    return;
  }
  AggregatorRegistry.setRegistries(started.server.handler.registry);
  new AggregatorRegistry(); // answers the primary's requests for this worker's metrics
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

async function primary(config, out) {
  const { AggregatorRegistry, Registry } = require('prom-client');
  const reader = openDatabase(config.db);
  // Bad options fail here, in the process the user started, rather than in each worker.
  createServer({ reader, ...config.server });
  const metrics = new AggregatorRegistry();
  // The updates run here; their metrics join the workers'.
  const updates = config.updates?.(new Registry(), say);
  const clusterMetrics = async () => (await metrics.clusterMetrics()) + (updates ? await updates.registry.metrics() : '');
  let listening = 0;
  let stopping = false;
  let started = false;
  return new Promise((resolve, reject) => {
    const stopAll = () => {
      if (stopping) {
        for (const each of Object.values(cluster.workers)) each.process.kill('SIGTERM');
        return;
      }
      stopping = true;
      const workers = Object.values(cluster.workers);
      if (workers.length === 0) resolve();
      for (const each of workers) each.send({ type: 'ipdex:stop' });
      // Workers that do not finish in time are ended.
      setTimeout(() => {
        for (const each of Object.values(cluster.workers)) each.process.kill('SIGKILL');
      }, config.drainTimeout + 5000).unref();
    };
    const failed = (message) => {
      stopping = true;
      for (const each of Object.values(cluster.workers)) each.process.kill('SIGKILL');
      reject(new Failure(message));
    };
    cluster.on('listening', (_, address) => {
      if (started || ++listening < config.workers) return;
      started = true;
      out.write(startLine(config, reader, { ...address, address: address.address ?? config.host }));
      reader.close();
    });
    cluster.on('message', (from, message) => {
      if (message?.type === 'ipdex:failed') failed(message.message);
      else if (message?.type === 'ipdex:metrics') {
        clusterMetrics().then(
          (text) => from.send({ type: 'ipdex:metrics', id: message.id, text }),
          (error) => from.send({ type: 'ipdex:metrics', id: message.id, error: error.message }),
        );
      }
    });
    cluster.on('exit', (gone, code, signal) => {
      if (stopping) {
        if (Object.keys(cluster.workers).length === 0) resolve();
        return;
      }
      if (!started) {
        failed(`a worker stopped before it listened (${signal ?? `exit code ${code}`})`);
        return;
      }
      say(`worker ${gone.id} stopped (${signal ?? `exit code ${code}`}); starting another`);
      setTimeout(() => stopping || cluster.fork(), RESTART_DELAY);
    });
    process.on('SIGHUP', () => {
      for (const each of Object.values(cluster.workers)) each.send({ type: 'ipdex:reload' });
    });
    process.on('SIGTERM', stopAll);
    process.on('SIGINT', stopAll);
    for (let i = 0; i < config.workers; i++) cluster.fork();
  })
    .finally(() => updates?.stop())
    .then(() => exitSoon(0));
}

async function serve(args, out) {
  const config = settings(args);
  if (config.help) return out.write(HELP);
  if (cluster.isWorker) return worker(config);
  if (config.workers === 1) return single(config, out);
  return primary(config, out);
}

module.exports = { run: serve, help: HELP };
