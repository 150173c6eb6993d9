'use strict';

// Writes a second "release" of a database for timing `ipdex diff`: every network of the first,
// with a seeded few records changed, networks split into halves with a new record in one,
// networks dropped, networks merged into their neighbour's record, and new IPv6 networks.
// Records equal as JSON share one object, so the writer encodes each once.
//   node bench/diff-release.js FROM TO

const fs = require('node:fs');
const ipdex = require('..');
const { writeDatabase } = require('../test/helpers/mmdb-writer');
const { mulberry32 } = require('../test/helpers/random');
const { toJson } = require('../lib/cli/common');

function release(from) {
  const rand = mulberry32(20261225);
  const reader = ipdex.openReader(from);
  const shared = new Map();
  const share = (record) => {
    const text = toJson(record, '', '');
    let kept = shared.get(text);
    if (kept === undefined) shared.set(text, (kept = record));
    return kept;
  };
  const networks = [];
  const counts = { kept: 0, changed: 0, split: 0, dropped: 0, merged: 0, added: 0 };
  let previous = null;
  for (const [network, record] of ipdex.networks(reader, { pageSize: 4096 })) {
    const roll = rand();
    const [address, length] = network.split('/');
    const prefix = Number(length);
    const max = network.includes(':') ? 128 : 32;
    if (roll < 0.003) {
      counts.changed++;
      networks.push([network, share({ ...record, release: 2 })]);
    } else if (roll < 0.006 && prefix < max) {
      counts.split++;
      // The lower half keeps the record, the upper half gets a changed one.
      networks.push([network, share(record)]);
      networks.push([upperHalf(address, prefix, max), share({ ...record, split: true })]);
    } else if (roll < 0.008) {
      counts.dropped++;
    } else if (roll < 0.011 && previous !== null) {
      counts.merged++;
      networks.push([network, previous]);
    } else {
      counts.kept++;
      previous = share(record);
      networks.push([network, previous]);
    }
  }
  for (let i = 0; i < 5000; i++) {
    counts.added++;
    networks.push([`2a0f:${(i >> 8).toString(16)}:${(i & 255).toString(16)}00::/40`, share({ added: i })]);
  }
  reader.close();
  return { networks, counts };
}

function upperHalf(address, prefix, max) {
  if (max === 32) {
    const n = address.split('.').reduce((acc, part) => acc * 256 + Number(part), 0) + 2 ** (31 - prefix);
    return `${[24, 16, 8, 0].map((shift) => Math.floor(n / 2 ** shift) % 256).join('.')}/${prefix + 1}`;
  }
  let value = 0n;
  const [head, tail = ''] = address.split('::');
  const h = head ? head.split(':') : [];
  const t = tail ? tail.split(':') : [];
  const groups = [...h, ...Array(8 - h.length - t.length).fill('0'), ...t];
  for (const g of groups) value = (value << 16n) | BigInt(`0x${g}`);
  value |= 1n << BigInt(127 - prefix);
  const text = [...Array(8)].map((_, i) => ((value >> BigInt(112 - 16 * i)) & 0xffffn).toString(16)).join(':');
  return `${text}/${prefix + 1}`;
}

if (require.main === module) {
  const [from, to] = process.argv.slice(2);
  const started = process.hrtime.bigint();
  const { networks, counts } = release(from);
  const db = writeDatabase({
    ipVersion: 6,
    recordSize: 28,
    networks,
    sharePointers: true,
    metadata: { database_type: 'ipdex-Bench-Varied-City', languages: ['de', 'en', 'es', 'fr', 'ja', 'pt-BR', 'ru', 'zh-CN'] },
  });
  fs.writeFileSync(`${to}.tmp`, db.buffer);
  fs.renameSync(`${to}.tmp`, to);
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  console.log(`wrote ${to} in ${seconds.toFixed(1)} s: ${JSON.stringify(counts)}`);
}
