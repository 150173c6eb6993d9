'use strict';

// Which proxy a URL goes through, read from the environment as most tools read it:
// https_proxy / HTTPS_PROXY for https URLs, http_proxy / HTTP_PROXY for http ones (the lower-case
// name first), and no_proxy / NO_PROXY, a comma- or space-separated list of host names (a
// leading dot or "*." matches the subdomains too, a bare name matches itself and its
// subdomains), IP addresses, optional ":PORT", or "*" for every host.

const net = require('node:net');

const { invalidArg } = require('./errors.js');

// A URL's host name as a connection takes it: an IPv6 address without its brackets.
const hostOf = (url) => url.hostname.replace(/^\[|\]$/g, '');

function envOf(env, name) {
  const value = env[name.toLowerCase()] ?? env[name.toUpperCase()];
  return value === undefined || value.trim() === '' ? undefined : value.trim();
}

function bypassed(url, noProxy) {
  if (noProxy === undefined) return false;
  const host = hostOf(url).toLowerCase();
  const port = url.port || (url.protocol === 'https:' ? '443' : '80');
  for (let entry of noProxy.split(/[\s,]+/)) {
    entry = entry.toLowerCase();
    if (entry === '') continue;
    if (entry === '*') return true;
    let entryPort;
    const withPort = /^(\[[^\]]+\]|[^:]+):(\d+)$/.exec(entry);
    if (withPort !== null) [, entry, entryPort] = withPort;
    entry = entry.replace(/^\[|\]$/g, '');
    if (entryPort !== undefined && entryPort !== port) continue;
    if (net.isIP(entry) !== 0) {
      if (entry === host) return true;
      continue;
    }
    const name = entry.replace(/^\*?\./, '');
    if (host === name || host.endsWith(`.${name}`)) return true;
  }
  return false;
}

// The proxy URL for `url` (a URL object), or null to connect directly.
function proxyFor(url, env = process.env) {
  const name = url.protocol === 'https:' ? 'https_proxy' : 'http_proxy';
  const proxy = envOf(env, name);
  if (proxy === undefined || bypassed(url, envOf(env, 'no_proxy'))) return null;
  let parsed;
  try {
    parsed = new URL(proxy.includes('://') ? proxy : `http://${proxy}`);
  } catch {
    parsed = null;
  }
  // Its text is not repeated: it may hold the proxy's password.
  if (parsed === null || parsed.protocol !== 'http:') {
    throw invalidArg(`the proxy in ${name.toUpperCase()} is not an http:// URL`);
  }
  return parsed;
}

module.exports = { proxyFor, hostOf };
