'use strict';

// The bench's addresses, drawn with fixed seeds so that every run measures the same inputs.
//   ADDRESS_LISTS         the lists `npm run bench` measures, by the name `--lists` takes:
//     uniform-ipv4        uniform random IPv4 addresses that have a record (a large network is
//                         hit as often as its size says, as by traffic from everywhere)
//     per-network         one random address in each of `count` IPv4 networks drawn uniformly
//                         from all of the database's (as many small networks as large ones, so
//                         mostly distinct records)
//     ipv6                the same from its IPv6 networks
//   addressesWithRecords  random addresses with records, a fifth IPv6 where the database has
//                         IPv6 (the list of the full set of measurements and of bench:compare)
const { mulberry32 } = require('../test/helpers/random');
const { parseCidr } = require('../test/helpers/mmdb-writer');

function randomIpv4(rand) {
  const n = (Math.floor(rand() * 0xdf000000) + 0x01000000) >>> 0;
  return `${n >>> 24}.${(n >>> 16) & 255}.${(n >>> 8) & 255}.${n & 255}`;
}

function randomIpv6(rand) {
  const groups = [0x2001 + Math.floor(rand() * 0x0a0e)];
  for (let i = 0; i < 7; i++) groups.push(Math.floor(rand() * 0x10000));
  return groups.map((g) => g.toString(16)).join(':');
}

function addressesWithRecords(reader, count) {
  const rand = mulberry32(7);
  const ipv6 = reader.metadata().ipVersion === 6;
  const found = [];
  for (let tries = 0; found.length < count && tries < count * 200; tries++) {
    const address = ipv6 && rand() < 0.2 ? randomIpv6(rand) : randomIpv4(rand);
    if (reader.get(address) !== null) found.push(address);
  }
  return found;
}

function uniformIpv4(reader, count) {
  const rand = mulberry32(7);
  const found = [];
  for (let tries = 0; found.length < count && tries < count * 200; tries++) {
    const n = Math.floor(rand() * 2 ** 32);
    const address = `${n >>> 24}.${(n >>> 16) & 255}.${(n >>> 8) & 255}.${n & 255}`;
    if (reader.get(address) !== null) found.push(address);
  }
  return found;
}

// A random address inside a network given as CIDR text (IPv4 networks as dotted quads).
function addressIn(network, rand) {
  const { family, words, prefix, bits } = parseCidr(network);
  const out = words.slice();
  const skip = 128 - bits;
  for (let w = 0; w < 4; w++) {
    const first = w * 32 - skip; // the family's bit index of this word's top bit
    if (first + 32 <= 0) continue;
    const kept = Math.max(0, prefix - first);
    if (kept >= 32) continue;
    const hostMask = 0xffffffff >>> kept;
    out[w] = (out[w] | (Math.floor(rand() * 2 ** 32) & hostMask)) >>> 0;
  }
  if (family === 4) {
    const n = out[3];
    return `${n >>> 24}.${(n >>> 16) & 255}.${(n >>> 8) & 255}.${n & 255}`;
  }
  const groups = [];
  for (const w of out) groups.push((w >>> 16).toString(16), (w & 0xffff).toString(16));
  return groups.join(':');
}

// One address in each of `count` networks of the family drawn uniformly (reservoir sampling
// over a walk that decodes nothing), in random order.
function onePerNetwork(reader, count, ipv6) {
  const rand = mulberry32(ipv6 ? 61 : 41);
  // A path no record has: the walk reports every network and builds nothing.
  const cursor = reader.networkCursor(undefined, false, false, false, ['\u0000 no such key']);
  const chosen = [];
  let seen = 0;
  try {
    for (let page = cursor.nextPage(4096); page.length > 0; page = cursor.nextPage(4096)) {
      for (const [network] of page) {
        if (network.includes(':') !== ipv6) continue;
        seen++;
        if (chosen.length < count) chosen.push(network);
        else {
          const slot = Math.floor(rand() * seen);
          if (slot < count) chosen[slot] = network;
        }
      }
    }
  } finally {
    cursor.close();
  }
  for (let i = chosen.length - 1; i > 0; i--) {
    const j = Math.floor(rand() * (i + 1));
    [chosen[i], chosen[j]] = [chosen[j], chosen[i]];
  }
  return chosen.map((network) => addressIn(network, rand));
}

const ADDRESS_LISTS = {
  'uniform-ipv4': { label: 'uniform IPv4', make: uniformIpv4 },
  'per-network': { label: 'one address per IPv4 network', make: (reader, count) => onePerNetwork(reader, count, false) },
  ipv6: { label: 'one address per IPv6 network', make: (reader, count) => onePerNetwork(reader, count, true) },
};

module.exports = { addressesWithRecords, addressIn, ADDRESS_LISTS };
