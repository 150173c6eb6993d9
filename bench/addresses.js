'use strict';

// The bench's addresses: random ones that have records, drawn with a fixed seed so that every
// run measures the same inputs; a fifth are IPv6 when the database has IPv6 networks.
const { mulberry32 } = require('../test/helpers/random');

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

module.exports = { addressesWithRecords };
