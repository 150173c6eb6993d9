'use strict';

// Downloads over http and https into a file: redirects (5 at most), conditional requests
// (If-None-Match / If-Modified-Since), proxies from the environment (a CONNECT tunnel for https),
// timeouts (connecting, a silent connection, a whole download), a size limit checked against
// Content-Length and the bytes themselves, a body shorter than its Content-Length refused, and
// retries with backoff and jitter on network faults, 5xx and 429 (honouring Retry-After).
// Credentials (headers, user and password) go only to the origin of the URL asked for (or the
// one options.credentialsOrigin names), and no
// message names them: URLs are shown with their user, password and query values hidden.

const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const net = require('node:net');
const tls = require('node:tls');

const { UpdateError, invalidArg, abortError, reasonOf, printable } = require('./errors.js');
const { proxyFor, hostOf } = require('./proxy.js');

const MAX_REDIRECTS = 5;
const MAX_RETRY_DELAY = 30_000;
// A Retry-After longer than this is not waited for: the attempt fails with the server's status.
const MAX_RETRY_AFTER = 300_000;
const DEFAULTS = {
  connectTimeout: 30_000,
  idleTimeout: 60_000,
  timeout: 3_600_000,
  retries: 3,
  retryDelay: 1000,
  headers: [],
  userAgent: `ipdex/${require('../../package.json').version}`,
};

// A URL as it may be shown or stored: no user or password, and the values of its query hidden
// (vendors put license keys there).
function shownUrl(text) {
  let url;
  try {
    url = new URL(text);
  } catch {
    return '(not a URL)';
  }
  url.username = '';
  url.password = '';
  // Never sent, and no place for a secret to be shown either.
  url.hash = '';
  const names = [...url.searchParams.keys()];
  url.search = '';
  const query = names.map((name) => `${encodeURIComponent(name)}=***`).join('&');
  return query === '' ? url.href : `${url.href}?${query}`;
}

function parseUrl(text, what = 'url') {
  let url;
  try {
    url = new URL(text);
  } catch {
    throw invalidArg(`${what} is not a URL: ${shownUrl(text)}`);
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') {
    throw invalidArg(`${what} must be an http:// or https:// URL, not ${url.protocol}`);
  }
  return url;
}

// "NAME: VALUE" -> [name, value]; the value is never part of a message.
function parseHeader(text) {
  const match = /^([!#$%&'*+.^_`|~0-9A-Za-z-]+):[ \t]*(.*?)[ \t]*$/s.exec(String(text));
  if (match === null) throw invalidArg(`a header must be "NAME: VALUE" (got one without a valid name)`);
  if (/[\r\n\0]/.test(match[2])) throw invalidArg(`the value of header ${match[1]} holds a line break`);
  // What HTTP allows in a value (as node:http checks it when the request is made).
  if (/[^\t\x20-\x7e\x80-\xff]/.test(match[2])) throw invalidArg(`the value of header ${match[1]} holds a character HTTP does not allow`);
  return [match[1].toLowerCase(), match[2]];
}

function sleep(ms, signal) {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) return reject(abortError());
    const done = () => {
      signal?.removeEventListener('abort', aborted);
      resolve();
    };
    const timer = setTimeout(done, ms);
    const aborted = () => {
      clearTimeout(timer);
      reject(abortError());
    };
    signal?.addEventListener('abort', aborted, { once: true });
  });
}

// Seconds or an HTTP date -> milliseconds to wait, or undefined.
function retryAfterMs(value) {
  if (value === undefined) return undefined;
  if (/^\d+$/.test(value.trim())) return Number(value.trim()) * 1000;
  const date = Date.parse(value);
  return Number.isNaN(date) ? undefined : Math.max(0, date - Date.now());
}

// A socket to `url`'s host through an http proxy's CONNECT, for https.
function tunnel(url, proxy, connectTimeout, signal) {
  return new Promise((resolve, reject) => {
    const port = url.port || 443;
    const headers = { host: `${url.hostname}:${port}` };
    if (proxy.username !== '') headers['proxy-authorization'] = basic(proxy.username, proxy.password);
    const req = http.request({
      host: hostOf(proxy),
      port: proxy.port || 80,
      method: 'CONNECT',
      path: `${url.hostname}:${port}`,
      headers,
      agent: false,
      signal,
    });
    const timer = setTimeout(() => req.destroy(new UpdateError('Timeout', `the proxy did not connect to ${url.host} in time`)), connectTimeout);
    req.once('connect', (res, socket) => {
      clearTimeout(timer);
      if (res.statusCode !== 200) {
        socket.destroy();
        reject(new UpdateError('ProxyFailed', `the proxy refused the tunnel to ${url.host}: HTTP ${res.statusCode}`, { retryable: res.statusCode >= 500 }));
        return;
      }
      // Until TLS takes it over, a fault of the tunnel is the request's (a reset, seen there).
      socket.on('error', () => {});
      resolve(socket);
    });
    req.on('error', (error) => {
      clearTimeout(timer);
      reject(error instanceof UpdateError ? error : networkError(url, error));
    });
    req.end();
  });
}

function basic(user, password) {
  return `Basic ${Buffer.from(`${decodeURIComponent(user)}:${decodeURIComponent(password)}`).toString('base64')}`;
}

function networkError(url, error) {
  if (error?.name === 'AbortError') return abortError();
  const reason = reasonOf(error);
  const said = error.code === undefined || reason.includes(error.code) ? reason : `${error.code}: ${reason}`;
  // A certificate that does not verify will not verify on the next try either.
  const certificate = /CERT|SELF_SIGNED|UNABLE_TO_VERIFY|ERR_TLS/.test(String(error.code));
  return new UpdateError('Network', `cannot download ${shownUrl(url.href)}: ${said}`, { retryable: !certificate });
}

// One request, its redirects followed. Resolves with { status: 304 } or the headers of a 200
// whose body is now in `file`.
async function requestOnce(start, options) {
  let url = start;
  const trusted = options.credentialsOrigin ?? start.origin;
  for (let redirects = 0; ; redirects++) {
    const answer = await exchange(url, url.origin === trusted, options);
    if (answer.location === undefined) return answer;
    if (redirects === MAX_REDIRECTS) {
      throw new UpdateError('TooManyRedirects', `more than ${MAX_REDIRECTS} redirects from ${shownUrl(start.href)}`);
    }
    try {
      url = parseUrl(new URL(answer.location, url).href, 'a redirect');
    } catch (error) {
      throw new UpdateError('HttpStatus', `${shownUrl(url.href)} redirects to ${error.message.replace(/^a redirect /, '')}`);
    }
  }
}

// One HTTP exchange with `url`: a redirect's Location, a 304, or a 200 with its body written.
async function exchange(url, sameOrigin, options) {
  const { signal } = options;
  const headers = { 'user-agent': options.userAgent, 'accept-encoding': 'identity' };
  if (options.etag !== undefined) headers['if-none-match'] = options.etag;
  if (options.lastModified !== undefined) headers['if-modified-since'] = options.lastModified;
  // Credentials are for the origin asked; a redirect elsewhere (a CDN) goes without them.
  // The user given wins over one in the URL, and a header given over both.
  if (sameOrigin) {
    if (url.username !== '') headers.authorization = basic(url.username, url.password);
    if (options.user !== undefined) headers.authorization = basic(encodeURIComponent(options.user.name), encodeURIComponent(options.user.password));
    for (const [name, value] of options.headers) headers[name] = value;
  }

  const proxy = proxyFor(url, options.env);
  // The proxy's connection under a tunnel's TLS is ours to end.
  let tunnelled = null;
  const secure = url.protocol === 'https:';
  const request = {
    method: 'GET',
    host: hostOf(url),
    port: url.port || (secure ? 443 : 80),
    path: `${url.pathname}${url.search}`,
    headers,
    agent: false,
    signal,
  };
  if (proxy !== null && !secure) {
    // A plain request to the proxy, naming the whole URL.
    request.host = hostOf(proxy);
    request.port = proxy.port || 80;
    request.path = url.href.replace(/\/\/[^@/]*@/, '//');
    headers.host = url.host;
    if (proxy.username !== '') headers['proxy-authorization'] = basic(proxy.username, proxy.password);
  } else if (proxy !== null) {
    tunnelled = await tunnel(url, proxy, options.connectTimeout, signal);
    const socket = tunnelled;
    // `host` is what the certificate must name (an IP address too); `servername` is SNI.
    request.createConnection = () => tls.connect({ socket, host: hostOf(url), servername: serverName(url) });
  }

  return new Promise((resolve, reject) => {
    let settled = false;
    const finish = (error, value) => {
      if (settled) return;
      settled = true;
      clearTimeout(wholeTimer);
      clearTimeout(connectTimer);
      tunnelled?.destroy();
      if (error) reject(error);
      else resolve(value);
    };
    const fail = (error) => {
      finish(error);
      req.destroy();
    };
    const req = (secure ? https : http).request(request);
    const shown = shownUrl(url.href);
    const wholeTimer = setTimeout(
      () => fail(new UpdateError('Timeout', `the download of ${shown} took longer than ${options.timeout} ms`, { retryable: true })),
      options.timeout,
    );
    let connectTimer;
    req.once('socket', (socket) => {
      if (!socket.connecting) return;
      connectTimer = setTimeout(
        () => fail(new UpdateError('Timeout', `cannot connect to ${url.host} in ${options.connectTimeout} ms`, { retryable: true })),
        options.connectTimeout,
      );
      socket.once('connect', () => clearTimeout(connectTimer));
    });
    req.setTimeout(options.idleTimeout, () =>
      fail(new UpdateError('Timeout', `${shown} sent nothing for ${options.idleTimeout} ms`, { retryable: true })),
    );
    req.on('error', (error) => finish(networkError(url, error)));
    req.once('response', (res) => {
      const status = res.statusCode;
      const header = (name) => (typeof res.headers[name] === 'string' ? res.headers[name] : undefined);
      if ([301, 302, 303, 307, 308].includes(status) && header('location') !== undefined) {
        res.resume();
        finish(null, { location: header('location') });
        return;
      }
      if (status === 304) {
        res.resume();
        finish(null, { status });
        return;
      }
      if (status !== 200) {
        res.resume();
        const retryable = status >= 500 || status === 429;
        finish(
          new UpdateError('HttpStatus', `${shown} answered HTTP ${status}${res.statusMessage ? ` ${printable(res.statusMessage)}` : ''}`, {
            status,
            retryable,
            retryAfter: retryAfterMs(header('retry-after')),
          }),
        );
        return;
      }
      const declared = header('content-length') === undefined ? undefined : Number(header('content-length'));
      if (declared !== undefined && declared > options.maxBytes) {
        res.destroy();
        fail(new UpdateError('TooLarge', `${shown} is ${declared} bytes, more than the limit of ${options.maxBytes}`));
        return;
      }
      receive(res, declared, options, shown).then(
        (body) => finish(null, { status, etag: header('etag'), lastModified: header('last-modified'), ...body }),
        (error) => fail(error),
      );
    });
    req.end();
  });
}

// TLS names no IP address as its server name.
function serverName(url) {
  const host = hostOf(url);
  return net.isIP(host) === 0 ? host : undefined;
}

// Writes the body to options.file, hashing and counting it.
function receive(res, declared, options, shown) {
  return new Promise((resolve, reject) => {
    const hash = crypto.createHash('sha256');
    // Opened now, not by the stream later: a file created after a failure was cleaned up
    // would be left behind.
    let out;
    try {
      out = fs.createWriteStream(options.file, { fd: fs.openSync(options.file, 'w') });
    } catch (error) {
      res.destroy();
      reject(new UpdateError('WriteFailed', `cannot write the download: ${reasonOf(error)}`));
      return;
    }
    let received = 0;
    let failed = null;
    const stop = (error) => {
      if (failed !== null) return;
      failed = error;
      res.destroy();
      out.destroy();
      reject(error);
    };
    out.on('error', (error) => stop(new UpdateError('WriteFailed', `cannot write the download: ${reasonOf(error)}`)));
    res.on('data', (chunk) => {
      received += chunk.length;
      if (received > options.maxBytes) {
        stop(new UpdateError('TooLarge', `${shown} sent more than the limit of ${options.maxBytes} bytes`));
        return;
      }
      hash.update(chunk);
      options.onProgress?.({ received, total: declared });
      if (!out.write(chunk)) {
        res.pause();
        out.once('drain', () => res.resume());
      }
    });
    const short = () =>
      new UpdateError('Incomplete', `${shown} ended after ${received} of ${declared ?? 'its'} bytes`, { retryable: true });
    res.once('aborted', () => stop(short()));
    res.on('error', () => stop(short()));
    res.once('end', () => {
      if (failed !== null) return;
      if (declared !== undefined && received !== declared) {
        stop(short());
        return;
      }
      out.end(() => {
        if (failed === null) resolve({ bytes: received, sha256: hash.digest('hex') });
      });
    });
  });
}

// Downloads `url` into options.file with retries. Resolves with { notModified: true } on a 304,
// else { notModified: false, etag, lastModified, bytes, sha256 }.
async function download(urlText, options) {
  const url = parseUrl(urlText);
  const settings = { ...DEFAULTS, ...definedOf(options) };
  for (let attempt = 0; ; attempt++) {
    if (settings.signal?.aborted) throw abortError();
    try {
      const answer = await requestOnce(url, settings);
      return answer.status === 304 ? { notModified: true } : { notModified: false, ...answer };
    } catch (error) {
      if (settings.signal?.aborted) throw abortError();
      if (!error.retryable || attempt >= settings.retries) throw error;
      let wait = Math.random() * Math.min(MAX_RETRY_DELAY, settings.retryDelay * 2 ** attempt);
      if (error.retryAfter !== undefined) {
        if (error.retryAfter > MAX_RETRY_AFTER) throw error;
        wait = error.retryAfter;
      }
      settings.onRetry?.(error, wait);
      await sleep(wait, settings.signal);
    }
  }
}

function definedOf(object) {
  return Object.fromEntries(Object.entries(object).filter(([, value]) => value !== undefined));
}

// A small text (a checksum file) into memory, with the same rules.
async function downloadText(urlText, options, limit = 64 * 1024) {
  await download(urlText, { ...options, etag: undefined, lastModified: undefined, maxBytes: limit });
  return fs.readFileSync(options.file, 'utf8');
}

module.exports = { download, downloadText, shownUrl, parseUrl, parseHeader, sleep, DEFAULTS };
