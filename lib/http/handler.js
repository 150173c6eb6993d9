'use strict';

// createHandler({ reader, ... }): the (req, res) function of the lookup service, for node:http,
// Express or Fastify. Its answers are the command line's texts: a lookup is the line that
// `ipdex lookup --compact` prints, the metadata what `ipdex metadata` prints. Errors are JSON
// {"error"} with a fitting status and a fixed text (the reader's messages, which name no file);
// a fault of the handler itself is a bare 500, never its stack.

const { performance } = require('node:perf_hooks');

const { UsageError, classify, parsePath } = require('../answers/common.js');
const { lookupLines, batchLines, pathLookupError } = require('../answers/lookup-lines.js');
const { metadataText } = require('../answers/metadata-text.js');
const { watchReader } = require('../watch.js');
const { createMetrics, databaseAgeSeconds } = require('./metrics.js');
const { trustList, clientAddress } = require('./proxies.js');

const DEFAULT_MAX_BATCH = 1000;
const DEFAULT_MAX_BODY = 1024 * 1024;
const DEFAULT_MAX_URL = 8192;
const OPTIONS = new Set([
  'reader',
  'maxBatch',
  'maxBody',
  'maxUrl',
  'trustProxy',
  'cors',
  'accessLog',
  'registry',
  'metricsText',
]);

const JSON_TYPE = 'application/json; charset=utf-8';
const LOOKUP_PREFIX = '/v1/lookup/';
const GET_ONLY = 'GET, HEAD';
const GET_OR_POST = 'GET, HEAD, POST';

// What server.js needs of a handler beyond (req, res): its metrics and limits.
const internals = new WeakMap();

function invalidArg(message) {
  const error = new Error(message);
  error.code = 'InvalidArg';
  return error;
}

function wholeNumber(options, name, fallback, min) {
  const value = options[name] ?? fallback;
  if (!Number.isSafeInteger(value) || value < min) throw invalidArg(`${name} must be an integer of at least ${min}`);
  return value;
}

// An error answer: the status and the text the client sees.
class HttpError extends Error {
  constructor(status, message, headers = []) {
    super(message);
    this.status = status;
    this.headers = headers;
  }
}

function errorBody(message) {
  return `{"error":${JSON.stringify(message)}}\n`;
}

// The reader's error for an address or a path: the caller's fault (400) or the database's (500).
// A path that does not fit the record of `ip` is the caller's, named with its step.
// `context` says where, as the command line's lines say it.
function lookupError(error, reader, ip, selection, text, context) {
  const classified =
    reader === undefined ? classify(error) : pathLookupError(error, reader, ip, selection, text, context, 'path');
  const message = classified.message.replace(/^invalid --path: /, 'invalid path: ');
  return new HttpError(classified instanceof UsageError ? 400 : 500, message);
}

const NO_SELECTION = Object.freeze({ text: undefined, path: undefined });

// The ?path= parameter of a query string: its text and the path array (both undefined without
// one). Given twice it is refused: which of the two was meant is the caller's to say.
function selectionOf(query) {
  if (query === '') return NO_SELECTION;
  const texts = new URLSearchParams(query).getAll('path');
  if (texts.length === 0) return NO_SELECTION;
  if (texts.length > 1) throw new HttpError(400, 'the path parameter is given more than once');
  try {
    return { text: texts[0], path: parsePath(texts[0]) };
  } catch (error) {
    throw lookupError(error);
  }
}

// The path and query of a request target: the origin form ("/v1/lookup/1.2.3.4?path=x") as it
// is, the absolute form ("http://host/v1/lookup/1.2.3.4", which proxies may send) without its
// scheme and authority.
const ABSOLUTE_FORM = /^https?:\/\/[^/?#]*/i;

function originForm(url) {
  if (url.charCodeAt(0) === 0x2f) return url; // /
  const match = ABSOLUTE_FORM.exec(url);
  if (match === null) return url;
  const rest = url.slice(match[0].length);
  return rest.charCodeAt(0) === 0x2f ? rest : `/${rest}`;
}

function decodeAddress(text) {
  try {
    return decodeURIComponent(text);
  } catch {
    throw new HttpError(400, 'invalid percent-encoding in the URL');
  }
}

const ARRAY_OPEN = Buffer.from('[');
const ARRAY_CLOSE = Buffer.from('\n');
const EMPTY_ARRAY = Buffer.from('[]\n');

// The JSON Lines of a batch as one JSON array, in chunks: the line breaks between the objects
// become commas, in place (a JSON text holds no raw line break, so every one is a separator),
// and the last one the closing bracket.
function linesToArray(lines) {
  const text = typeof lines === 'string' ? Buffer.from(lines) : lines;
  if (text.length === 0) return [EMPTY_ARRAY];
  for (let at = text.indexOf(0x0a); at !== -1; at = text.indexOf(0x0a, at + 1)) text[at] = 0x2c; // ,
  text[text.length - 1] = 0x5d; // ]
  return [ARRAY_OPEN, text, ARRAY_CLOSE];
}

// The addresses of a POST body: a JSON array of strings, at most maxBatch of them.
function batchOf(body, maxBatch) {
  let ips = body;
  if (typeof body === 'string' || Buffer.isBuffer(body)) {
    try {
      ips = JSON.parse(body.toString());
    } catch {
      throw new HttpError(400, 'the body is not valid JSON');
    }
  }
  if (!Array.isArray(ips) || !ips.every((ip) => typeof ip === 'string')) {
    throw new HttpError(400, 'the body must be a JSON array of address strings');
  }
  if (ips.length > maxBatch) throw new HttpError(413, `a batch holds at most ${maxBatch} addresses`);
  return ips;
}

function bodyTooLarge(maxBody) {
  return new HttpError(413, `the body is larger than ${maxBody} bytes`, ['connection', 'close']);
}

// The body of a request, up to maxBody bytes: refused from its Content-Length before anything
// is read, or as soon as what arrives goes past the limit (the connection is then closed, so
// the rest is never read). A body a framework has parsed already (req.body) is taken as it is.
function readBody(req, maxBody) {
  if (req.body !== undefined) return Promise.resolve(req.body);
  const tooLarge = () => bodyTooLarge(maxBody);
  const declared = req.headers['content-length'];
  if (declared !== undefined && Number(declared) > maxBody) return Promise.reject(tooLarge());
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    const onData = (chunk) => {
      size += chunk.length;
      if (size > maxBody) {
        req.removeListener('data', onData);
        req.pause();
        reject(tooLarge());
        return;
      }
      chunks.push(chunk);
    };
    req.on('data', onData);
    req.on('end', () => resolve(Buffer.concat(chunks, size)));
    req.on('error', reject);
  });
}

function createHandler(options) {
  if (options === null || typeof options !== 'object') throw invalidArg('options must be an object');
  for (const name of Object.keys(options)) {
    if (!OPTIONS.has(name)) throw invalidArg(`Unknown option: ${name}`);
  }
  const { reader } = options;
  if (reader === null || typeof reader !== 'object' || typeof reader.getManyJsonLines !== 'function') {
    throw invalidArg('reader must be a NativeReader');
  }
  const maxBatch = wholeNumber(options, 'maxBatch', DEFAULT_MAX_BATCH, 1);
  const maxBody = wholeNumber(options, 'maxBody', DEFAULT_MAX_BODY, 1);
  const maxUrl = wholeNumber(options, 'maxUrl', DEFAULT_MAX_URL, 16);
  const proxies = trustList(options.trustProxy);
  const cors = corsOf(options.cors);
  const metrics = createMetrics(options.registry, reader);
  const log = accessLogOf(options.accessLog, metrics);
  const metricsText = options.metricsText ?? (() => metrics.registry.metrics());
  if (typeof metricsText !== 'function') throw invalidArg('metricsText must be a function');

  // Counts an answer and logs it.
  function answered(req, route, status, length, started) {
    const seconds = (performance.now() - started) / 1000;
    metrics.request(route, req.method, status, seconds);
    if (log !== null) log(req.socket.remoteAddress, req.method, req.url, status, length, seconds);
  }

  // Writes one answer (a text, or an array of Buffers) and counts it; every answer of the
  // handler goes through here.
  function send(req, res, started, route, status, body, headers = [], type = JSON_TYPE) {
    const length = Array.isArray(body) ? body.reduce((sum, chunk) => sum + chunk.length, 0) : Buffer.byteLength(body);
    const all = ['content-type', type, 'content-length', length, ...headers];
    if (cors !== null) all.push(...cors(req));
    res.writeHead(status, all);
    if (Array.isArray(body)) {
      res.cork();
      for (const chunk of body) res.write(chunk);
      res.end();
    } else {
      res.end(body);
    }
    answered(req, route, status, length, started);
  }

  function fail(req, res, started, route, error) {
    // Answered already (by the request timeout, say), or the client is gone.
    if (res.headersSent || res.destroyed || req.socket.destroyed) {
      res.destroy();
      return;
    }
    if (error instanceof HttpError) {
      send(req, res, started, route, error.status, errorBody(error.message), error.headers);
    } else {
      send(req, res, started, route, 500, errorBody('internal error'));
    }
  }

  function lookupOne(ip, query) {
    if (reader.closed) throw new HttpError(503, 'no database is open');
    const { text, path } = selectionOf(query);
    metrics.lookups.inc();
    try {
      return lookupLines(reader, [ip], path);
    } catch (error) {
      throw lookupError(error, reader, ip, path, text, `the record of ${ip}`);
    }
  }

  async function lookupBatch(req, query) {
    const { text, path } = selectionOf(query);
    const ips = batchOf(await readBody(req, maxBody), maxBatch);
    if (reader.closed) throw new HttpError(503, 'no database is open');
    if (path !== undefined) {
      // A path the reader refuses is the request's fault, not each address's.
      try {
        reader.releasePath(reader.compilePath(path));
      } catch (error) {
        throw lookupError(error);
      }
    }
    metrics.lookups.inc(ips.length);
    const describe = (error, ip) => lookupError(error, reader, ip, path, text, 'the record').message;
    return linesToArray(batchLines(reader, ips, path, { count: 0 }, describe));
  }

  // A route that takes no body leaves node:http to read and discard what comes with the
  // request: at most maxBody bytes. A larger declared body is refused before it is read; one of
  // no declared length (chunked) is never read: its connection closes after the answer.
  function unreadBody(req, res) {
    if (req.body !== undefined) return; // read by a framework already
    if (Number(req.headers['content-length']) > maxBody) throw bodyTooLarge(maxBody);
    if (req.headers['transfer-encoding'] !== undefined) res.setHeader('connection', 'close');
  }

  // Answers GET, HEAD and the other methods of a route that only reads.
  function answerGet(req, res, started, route, allow, produce) {
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      fail(req, res, started, route, new HttpError(405, `method ${req.method} is not allowed here`, ['allow', allow]));
      return;
    }
    try {
      send(req, res, started, route, 200, produce());
    } catch (error) {
      fail(req, res, started, route, error);
    }
  }

  function handler(req, res, next) {
    const started = performance.now();
    try {
      route(req, res, next, started);
    } catch (error) {
      fail(req, res, started, 'other', error);
    }
  }

  function route(req, res, next, started) {
    if (req.url.length > maxUrl) {
      fail(req, res, started, 'other', new HttpError(414, `the URL is longer than ${maxUrl} bytes`));
      return;
    }
    const url = originForm(req.url);
    const mark = url.indexOf('?');
    const pathname = mark === -1 ? url : url.slice(0, mark);
    const query = mark === -1 ? '' : url.slice(mark + 1);
    const batch = req.method === 'POST' && pathname === '/v1/lookup';
    if (!batch && (typeof next !== 'function' || isRoute(pathname))) unreadBody(req, res);
    if (req.method === 'OPTIONS' && cors !== null && isRoute(pathname)) {
      res.writeHead(204, [...cors(req), ...PREFLIGHT]);
      res.end();
      answered(req, 'preflight', 204, 0, started);
      return;
    }
    if (pathname.startsWith(LOOKUP_PREFIX)) {
      answerGet(req, res, started, '/v1/lookup/{ip}', GET_ONLY, () =>
        lookupOne(decodeAddress(pathname.slice(LOOKUP_PREFIX.length)), query),
      );
    } else if (pathname === '/v1/lookup') {
      if (batch) {
        lookupBatch(req, query)
          .then((body) => send(req, res, started, '/v1/lookup', 200, body))
          .catch((error) => fail(req, res, started, '/v1/lookup', error));
      } else {
        answerGet(req, res, started, '/v1/lookup', GET_OR_POST, () => lookupOne(clientAddress(req, proxies), query));
      }
    } else if (pathname === '/v1/metadata') {
      answerGet(req, res, started, '/v1/metadata', GET_ONLY, () => {
        if (reader.closed) throw new HttpError(503, 'no database is open');
        return metadataText(reader);
      });
    } else if (pathname === '/healthz') {
      answerGet(req, res, started, '/healthz', GET_ONLY, () => {
        if (reader.closed) throw new HttpError(503, 'no database is open');
        return `{"status":"ok","databaseAgeSeconds":${databaseAgeSeconds(reader)}}\n`;
      });
    } else if (pathname === '/metrics') {
      if (req.method !== 'GET' && req.method !== 'HEAD') {
        answerGet(req, res, started, '/metrics', GET_ONLY, () => '');
        return;
      }
      // Whatever metricsText gives that is not a string (or throws, or rejects) is a 500.
      Promise.resolve()
        .then(metricsText)
        .then((text) => {
          if (typeof text !== 'string') throw new TypeError('metricsText gave no string');
          send(req, res, started, '/metrics', 200, text, [], metrics.registry.contentType);
        })
        .catch(() => fail(req, res, started, '/metrics', new HttpError(500, 'the metrics could not be collected')));
    } else if (typeof next === 'function') {
      // Mounted in a framework: routes of others are theirs.
      next();
    } else {
      fail(req, res, started, 'other', new HttpError(404, 'no such route'));
    }
  }

  handler.registry = metrics.registry;

  // Takes up a new file now (as on SIGHUP); on failure keeps the database, counts and throws.
  handler.reload = (file, mode) => {
    try {
      reader.reloadFromFile(file, mode);
    } catch (error) {
      metrics.failedReloads.inc();
      throw error;
    }
    metrics.reloads.inc();
  };

  // watchReader with the reloads and failed reloads counted.
  handler.watch = (file, watchOptions = {}) =>
    watchReader(reader, file, {
      ...watchOptions,
      onReload(value) {
        metrics.reloads.inc();
        watchOptions.onReload?.(value);
      },
      onError(error) {
        metrics.failedReloads.inc();
        if (watchOptions.onError) watchOptions.onError(error);
        else process.emitWarning(error);
      },
    });

  internals.set(handler, {
    // The page in front of the handler (ui.js) counts its answers here, and takes its limit
    // on URLs and its trusted proxies as the handler's.
    metrics,
    maxBody,
    maxUrl,
    proxies,
    // An answer of the server around the handler to a request it refuses before the handler
    // sees it, counted and logged as the handler's own.
    refuse(req, res, status, message, headers) {
      send(req, res, performance.now(), 'other', status, errorBody(message), headers);
    },
    // The same for what the HTTP parser refused, answered on the socket: no request to speak of.
    refusedRequest(remote, status, bytes) {
      metrics.request('other', 'unknown', status, 0);
      if (log !== null) log(remote, null, null, status, bytes, 0);
    },
  });
  return handler;
}

const ROUTES = new Set(['/v1/lookup', '/v1/metadata', '/healthz', '/metrics']);
const PREFLIGHT = [
  'access-control-allow-methods',
  GET_OR_POST,
  'access-control-allow-headers',
  'content-type',
  'access-control-max-age',
  '86400',
];

function isRoute(pathname) {
  return ROUTES.has(pathname) || pathname.startsWith(LOOKUP_PREFIX);
}

// The CORS option ("*", an origin, or a list of origins) as a function of the request that
// gives the headers to add, or null for none (the default: browsers of other origins get no
// access).
function corsOf(option) {
  if (option == null || option === false) return null;
  const origins = typeof option === 'string' ? option.split(',').map((origin) => origin.trim()) : option;
  if (!Array.isArray(origins) || origins.length === 0 || !origins.every((o) => typeof o === 'string' && o !== '')) {
    throw invalidArg('cors must be "*", an origin or a list of origins');
  }
  if (origins.includes('*')) return () => ['access-control-allow-origin', '*'];
  const allowed = new Set(origins);
  return (req) => {
    const origin = req.headers.origin;
    return allowed.has(origin) ? ['access-control-allow-origin', origin, 'vary', 'origin'] : ['vary', 'origin'];
  };
}

// Standard error as a sink of the access log: a write to it that fails (its reader is gone:
// EPIPE) is dropped, not thrown as an 'error' event that would end the process.
let stderrGuarded = false;
function guardStderr() {
  if (stderrGuarded) return;
  stderrGuarded = true;
  process.stderr.on('error', () => {});
}

// The access log option (true: standard error; a stream; or a function of each entry) as a
// function of an answered request, or null for none. Entries are JSON lines. An entry that
// cannot be written (the function throws or rejects, the stream fails) never changes the answer
// nor ends the process: it is counted in the metrics, and the first failure said on standard
// error (unless standard error is the log that fails).
function accessLogOf(option, metrics) {
  if (option == null || option === false) return null;
  // true is standard error as a stream.
  const sink = option === true ? process.stderr : option;
  const toStderr = sink === process.stderr;
  let reported = false;
  const report = (error) => {
    if (reported || toStderr) return;
    reported = true;
    guardStderr();
    const reason = error instanceof Error ? error.message : String(error);
    process.stderr.write(
      `ipdex/http: the access log failed (${reason}); answers go on, and the entries lost are counted in ipdex_access_log_failures_total\n`,
    );
  };
  const failed = (error) => {
    metrics.logFailures.inc();
    report(error);
  };
  const written = (error) => {
    if (error) failed(error);
  };
  let write;
  if (typeof sink === 'function') {
    write = (line) => {
      const result = sink(line);
      if (result !== null && typeof result === 'object' && typeof result.then === 'function') result.then(undefined, failed);
    };
  } else if (sink !== null && typeof sink === 'object' && typeof sink.write === 'function') {
    // The writes' callbacks count the entries lost; the event itself is only said.
    if (toStderr) guardStderr();
    else if (typeof sink.on === 'function') sink.on('error', report);
    write = (line) => sink.write(line, written);
  } else {
    throw invalidArg('accessLog must be a boolean, a stream or a function');
  }
  return (remote, method, url, status, bytes, seconds) => {
    const entry = { time: new Date().toISOString(), remote, method, url, status, bytes, ms: Math.round(seconds * 1e6) / 1e3 };
    try {
      write(`${JSON.stringify(entry)}\n`);
    } catch (error) {
      failed(error);
    }
  };
}

module.exports = { createHandler, internals, errorBody, DEFAULT_MAX_BATCH, DEFAULT_MAX_BODY, DEFAULT_MAX_URL };
