'use strict';

// Run by bench/run.js in a process of its own: RSS after the first thousand uncached lookups
// and after a million, over the addresses in the given file.
const fs = require('node:fs');
const ipdex = require('..');

const [file, ips] = process.argv.slice(2);
const addresses = fs.readFileSync(ips, 'utf8').split('\n').filter(Boolean);
const reader = ipdex.openReader(file);
let i = 0;
for (; i < 1000; i++) reader.get(addresses[i % addresses.length]);
global.gc();
const first = process.memoryUsage.rss();
for (; i < 1000000; i++) reader.get(addresses[i % addresses.length]);
global.gc();
process.stdout.write(JSON.stringify({ first, last: process.memoryUsage.rss() }));
