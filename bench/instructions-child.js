'use strict';

// One count of bench/instructions.js, run under callgrind: opens the database with the module at
// argv[2], draws the bench's uniform IPv4 addresses (seeded), warms the member up, then makes
// `passes` passes over the addresses with it.

const [modulePath, file, member, pathText, countText, passesText] = process.argv.slice(2);
const ipdex = require(modulePath);
const { ADDRESS_LISTS } = require('./addresses');
const { batches, recordUse } = require('./lookups');

const count = Number(countText);
const reader = ipdex.openReader(file, 'mmap', member === 'getCached' ? 10000 : undefined);
const addresses = ADDRESS_LISTS['uniform-ipv4'].make(reader, count);
const onePath = pathText.split('.');
const lists = batches(addresses, 1000);
const bound = reader.bindGet();
let sink = 0;
const note = (value) => {
  sink += value === null ? 1 : 0;
};
const PASSES = {
  get: () => addresses.forEach((a) => note(reader.get(a))),
  getCached: () => addresses.forEach((a) => note(reader.get(a))),
  getWithPrefixLength: () => addresses.forEach((a) => note(reader.getWithPrefixLength(a)[0])),
  getMany: () => lists.forEach((list) => note(reader.getMany(list))),
  getPath: () => addresses.forEach((a) => note(reader.getPath(a, onePath))),
  boundGet: () => addresses.forEach((a) => note(bound(a))),
};
const use = recordUse(reader.get(addresses[0]), onePath);
PASSES.getRead = () => addresses.forEach((a) => note(use.read(reader.get(a))));
PASSES.getStringify = () => addresses.forEach((a) => note(use.stringify(reader.get(a))));
const pass = PASSES[member];
for (let i = 0; i < 3; i++) pass();
for (let i = 0; i < Number(passesText); i++) pass();
if (sink < 0) console.log(sink);
