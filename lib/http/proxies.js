'use strict';

// Which address a request comes from: the socket's peer, or, when that peer is a trusted proxy,
// the right-most address of X-Forwarded-For that is not a trusted proxy (each proxy appends
// the address it was reached from, so the entries left of the last untrusted one are the
// client's word and are never believed).

const net = require('node:net');

function invalidArg(message) {
  const error = new Error(message);
  error.code = 'InvalidArg';
  return error;
}

// An IPv4 peer of a dual-stack socket is reported as ::ffff:a.b.c.d; it is an IPv4 client.
function unmapped(address) {
  return address.startsWith('::ffff:') && net.isIPv4(address.slice(7)) ? address.slice(7) : address;
}

// "10.0.0.0/8, 192.0.2.1, ::1" or an array of such entries -> a net.BlockList, or null for
// none. Throws InvalidArg naming the first entry that is neither an address nor a CIDR block.
function trustList(entries) {
  if (entries == null || entries === false) return null;
  const list = typeof entries === 'string' ? entries.split(',') : entries;
  if (!Array.isArray(list)) throw invalidArg('trustProxy must be a string or an array of strings');
  const blocks = new net.BlockList();
  let count = 0;
  for (const raw of list) {
    if (typeof raw !== 'string') throw invalidArg('trustProxy must be a string or an array of strings');
    const entry = raw.trim();
    if (entry === '') continue;
    const slash = entry.indexOf('/');
    const address = unmapped(slash === -1 ? entry : entry.slice(0, slash));
    const family = net.isIP(address);
    const bits = family === 4 ? 32 : 128;
    const prefix = slash === -1 ? bits : /^\d{1,3}$/.test(entry.slice(slash + 1)) ? Number(entry.slice(slash + 1)) : -1;
    if (family === 0 || prefix < 0 || prefix > bits) {
      throw invalidArg(`trustProxy: ${entry} is not an IP address or CIDR block`);
    }
    blocks.addSubnet(address, prefix, family === 4 ? 'ipv4' : 'ipv6');
    count++;
  }
  return count === 0 ? null : blocks;
}

function trusted(blocks, address) {
  const family = net.isIP(address);
  return family !== 0 && blocks.check(address, family === 4 ? 'ipv4' : 'ipv6');
}

// One X-Forwarded-For entry as an address: "[2001:db8::1]:443" and "192.0.2.1:443" lose the
// port, anything else is kept as it is (and fails the lookup if it is no address).
function forwardedAddress(entry) {
  const text = entry.trim();
  if (text.startsWith('[')) {
    const end = text.indexOf(']');
    return end === -1 ? text : text.slice(1, end);
  }
  const colon = text.indexOf(':');
  return colon !== -1 && colon === text.lastIndexOf(':') ? text.slice(0, colon) : text;
}

// The address a request comes from, given the trusted proxies (or null to trust none).
function clientAddress(req, blocks) {
  const peer = unmapped(req.socket.remoteAddress ?? '');
  if (blocks === null || !trusted(blocks, peer)) return peer;
  const header = req.headers['x-forwarded-for'];
  if (typeof header !== 'string' || header.trim() === '') return peer;
  const hops = header.split(',').map(forwardedAddress);
  for (let i = hops.length - 1; i > 0; i--) {
    if (!trusted(blocks, unmapped(hops[i]))) return hops[i];
  }
  return hops[0];
}

module.exports = { trustList, clientAddress, unmapped };
