'use strict';

// createServer(options): a node:http server around createHandler, with the limits a service
// exposed to clients needs: header, request and keep-alive timeouts, a bound on the size of
// the request line and headers, an early 413 to an "Expect: 100-continue" body that is too
// large, and JSON answers, counted and logged as the handler's, to what node:http would refuse
// on its own (requests its parser cannot read, an HTTP/1.1 request without Host, another
// expectation than 100-continue). drain(server, limitMs) stops it gracefully.

const http = require('node:http');

const { createHandler, internals, errorBody } = require('./handler.js');

const DEFAULT_HEADERS_TIMEOUT = 10_000;
const DEFAULT_REQUEST_TIMEOUT = 30_000;
const DEFAULT_KEEP_ALIVE_TIMEOUT = 5_000;
const DEFAULT_MAX_HEADER_SIZE = 16 * 1024;

// Servers that are stopping, and each server's answers in progress.
const draining = new WeakSet();
const inFlight = new WeakMap();

function invalidArg(message) {
  const error = new Error(message);
  error.code = 'InvalidArg';
  return error;
}

function milliseconds(value, name, fallback) {
  const result = value ?? fallback;
  if (!Number.isSafeInteger(result) || result < 1) throw invalidArg(`${name} must be a whole number of milliseconds`);
  return result;
}

// The status for an error of the HTTP parser or of its timers. A request line that alone
// overflows the header limit is a URL too long (414); more likely the headers are (431).
function clientErrorStatus(error) {
  if (error.code === 'ERR_HTTP_REQUEST_TIMEOUT') return 408;
  if (error.code !== 'HPE_HEADER_OVERFLOW') return 400;
  const packet = Buffer.isBuffer(error.rawPacket) ? error.rawPacket : Buffer.alloc(0);
  const parsed = packet.subarray(0, error.bytesParsed ?? packet.length);
  return /^[A-Z]+ /.test(parsed.toString('latin1', 0, 16)) && !parsed.includes(0x0a) ? 414 : 431;
}

const CLIENT_ERRORS = {
  400: 'the request is not valid HTTP',
  408: 'the request took too long to arrive',
  414: 'the URL is too long',
  431: 'the request headers are too large',
};

function createServer(options = {}) {
  if (options === null || typeof options !== 'object') throw invalidArg('options must be an object');
  const { headersTimeout, requestTimeout, keepAliveTimeout, maxHeaderSize, ui, ...handlerOptions } = options;
  const handler = createHandler(handlerOptions);
  const { maxBody, refuse, refusedRequest } = internals.get(handler);
  const timeouts = {
    headersTimeout: milliseconds(headersTimeout, 'headersTimeout', DEFAULT_HEADERS_TIMEOUT),
    requestTimeout: milliseconds(requestTimeout, 'requestTimeout', DEFAULT_REQUEST_TIMEOUT),
    keepAliveTimeout: milliseconds(keepAliveTimeout, 'keepAliveTimeout', DEFAULT_KEEP_ALIVE_TIMEOUT),
  };
  // The page (lib/http/ui.js) in front of the handler, when asked for; a map waits at most the
  // request timeout.
  const answer =
    ui === true
      ? require('./ui.js').createUi(handler, handlerOptions.reader, { requestTimeout: timeouts.requestTimeout })
      : handler;
  // Node requires the header timeout to be at most the request timeout.
  timeouts.headersTimeout = Math.min(timeouts.headersTimeout, timeouts.requestTimeout);

  let server;
  const answers = new Set();
  // Each answer in progress, for drain(); a server that is stopping lets each connection go
  // after its answer.
  const track = (res) => {
    if (draining.has(server)) res.setHeader('connection', 'close');
    answers.add(res);
    res.once('close', () => answers.delete(res));
  };
  const serve = (req, res) => {
    track(res);
    // node:http's own check of Host (requireHostHeader) answers a bare 400.
    if (req.headers.host === undefined && req.httpVersionMajor === 1 && req.httpVersionMinor === 1) {
      refuse(req, res, 400, 'an HTTP/1.1 request needs a Host header', ['connection', 'close']);
      return;
    }
    answer(req, res);
  };
  server = http.createServer(
    {
      maxHeaderSize: maxHeaderSize ?? DEFAULT_MAX_HEADER_SIZE,
      headersTimeout: timeouts.headersTimeout,
      requestTimeout: timeouts.requestTimeout,
      // How often the two timeouts above are checked (Node's default is every 30 s).
      connectionsCheckingInterval: Math.max(10, Math.min(1000, Math.floor(timeouts.headersTimeout / 4))),
      requireHostHeader: false,
    },
    serve,
  );
  // Kept for whole seconds: node:http advertises "Keep-Alive: timeout=" in seconds rounded
  // down, and a client that believed timeout=0 (for 700 ms) or less than is kept loses nothing,
  // while one told more than is kept would send on a closed connection.
  server.keepAliveTimeout = Math.ceil(timeouts.keepAliveTimeout / 1000) * 1000;
  // A connection that neither sends nor reads for this long is dropped (a client that stops
  // reading its answer); longer than the request timeout, which answers 408 first.
  server.timeout = 2 * timeouts.requestTimeout;

  server.on('checkContinue', (req, res) => {
    // A body over the limit is refused before the client sends it.
    if (!(Number(req.headers['content-length']) > maxBody)) res.writeContinue();
    serve(req, res);
  });

  // Any other expectation (node:http's own answer is a bare 417); the body that may follow is
  // not read.
  server.on('checkExpectation', (req, res) => {
    track(res);
    refuse(req, res, 417, 'the only expectation taken is "Expect: 100-continue"', ['connection', 'close']);
  });

  server.on('clientError', (error, socket) => {
    const answered = socket._httpMessage != null && socket._httpMessage.headersSent;
    if (error.code === 'ECONNRESET' || !socket.writable || answered) {
      socket.destroy();
      return;
    }
    const status = clientErrorStatus(error);
    const body = errorBody(CLIENT_ERRORS[status]);
    const bytes = Buffer.byteLength(body);
    const remote = socket.remoteAddress;
    socket.end(
      `HTTP/1.1 ${status} ${http.STATUS_CODES[status]}\r\n` +
        'content-type: application/json; charset=utf-8\r\n' +
        `content-length: ${bytes}\r\nconnection: close\r\n\r\n${body}`,
    );
    refusedRequest(remote, status, bytes);
  });

  // The page's map thread ends with the server.
  if (answer !== handler) server.once('close', () => answer.close());
  server.handler = handler;
  inFlight.set(server, answers);
  return server;
}

// Stops accepting connections, closes the idle ones, lets each request in flight finish and
// closes its connection after it; after limitMs the connections still open are cut. Resolves
// when every connection is gone.
function drain(server, limitMs) {
  if (draining.has(server)) {
    server.closeAllConnections();
    return Promise.resolve();
  }
  draining.add(server);
  // The requests being answered now close their connections after the answer too.
  for (const res of inFlight.get(server) ?? []) {
    if (!res.headersSent) res.setHeader('connection', 'close');
    else res.once('finish', () => server.closeIdleConnections());
  }
  return new Promise((resolve) => {
    const timer = setTimeout(() => server.closeAllConnections(), limitMs);
    server.close(() => {
      clearTimeout(timer);
      resolve();
    });
    server.closeIdleConnections();
  });
}

module.exports = {
  createServer,
  drain,
  DEFAULT_HEADERS_TIMEOUT,
  DEFAULT_REQUEST_TIMEOUT,
  DEFAULT_KEEP_ALIVE_TIMEOUT,
  DEFAULT_MAX_HEADER_SIZE,
};
