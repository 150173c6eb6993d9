'use strict';

// Which address a request comes from: the socket's peer, or, when that peer is a trusted proxy,
// the right-most address of X-Forwarded-For that is not a trusted proxy (each proxy appends
// the address it was reached from, so the entries left of the last untrusted one are the
// client's word and are never believed). An empty entry ("a, , b", "a,") names no one and is
// passed over, as if it were not there: it cannot move the answer to an entry a client could
// not have put there anyway. IPv4-mapped addresses (::ffff:a.b.c.d), the peer's and the
// header's, are their IPv4 addresses.

const net = require('node:net');

function invalidArg(message) {
  const error = new Error(message);
  error.code = 'InvalidArg';
  return error;
}

const CANONICAL_MAPPED = /^\[::ffff:([0-9a-f]{1,4}):([0-9a-f]{1,4})\]$/;

// An IPv4 peer of a dual-stack socket is reported as ::ffff:a.b.c.d; it is an IPv4 client. So
// is an address in any other spelling of that block (::FFFF:808:808, 0:0:0:0:0:ffff:8.8.8.8).
function unmapped(address) {
  if (address.startsWith('::ffff:') && net.isIPv4(address.slice(7))) return address.slice(7);
  if (!/ffff/i.test(address) || !net.isIPv6(address) || address.includes('%')) return address;
  // The URL parser writes IPv6 in its one canonical form, the last 32 bits in hexadecimal.
  const match = CANONICAL_MAPPED.exec(new URL(`http://[${address}]/`).hostname);
  if (match === null) return address;
  const high = parseInt(match[1], 16);
  const low = parseInt(match[2], 16);
  return `${high >> 8}.${high & 255}.${low >> 8}.${low & 255}`;
}

// "10.0.0.0/8, 192.0.2.1, ::1" or an array of such entries -> a net.BlockList, or null for
// none. Throws InvalidArg naming the first entry that is neither an address nor a CIDR block.
// A block of IPv4-mapped addresses (::ffff:10.0.0.0/104) is its IPv4 block (10.0.0.0/8).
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
    const written = slash === -1 ? entry : entry.slice(0, slash);
    const address = unmapped(written);
    const family = net.isIP(address);
    const bits = family === 4 ? 32 : 128;
    let prefix = slash === -1 ? bits : /^\d{1,3}$/.test(entry.slice(slash + 1)) ? Number(entry.slice(slash + 1)) : -1;
    if (address !== written && slash !== -1) {
      if (prefix < 96 || prefix > 128) {
        throw invalidArg(`trustProxy: ${entry} is a block of IPv4-mapped addresses, whose prefix length is from 96 to 128`);
      }
      prefix -= 96;
    }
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
// port, a mapped address is unmapped, anything else is kept as it is (and fails the lookup if it
// is no address).
function forwardedAddress(entry) {
  const text = entry.trim();
  if (text.startsWith('[')) {
    const end = text.indexOf(']');
    return end === -1 ? text : unmapped(text.slice(1, end));
  }
  const colon = text.indexOf(':');
  return colon !== -1 && colon === text.lastIndexOf(':') ? text.slice(0, colon) : unmapped(text);
}

// The address a request comes from, given the trusted proxies (or null to trust none).
function clientAddress(req, blocks) {
  const peer = unmapped(req.socket.remoteAddress ?? '');
  if (blocks === null || !trusted(blocks, peer)) return peer;
  const header = req.headers['x-forwarded-for'];
  if (typeof header !== 'string') return peer;
  const hops = header.split(',').map(forwardedAddress).filter((hop) => hop !== '');
  if (hops.length === 0) return peer;
  for (let i = hops.length - 1; i > 0; i--) {
    if (!trusted(blocks, hops[i])) return hops[i];
  }
  return hops[0];
}

module.exports = { trustList, clientAddress, unmapped };
