'use strict';

// Address arguments: the accepted text forms, the refused ones with their messages, the IPv6 rule
// of IPv4-only databases, and where address checks fall in the order of a call's checks. Every
// single-address entry point (get, getWithPrefixLength, the bound function, one getMany element)
// must treat an address the same way, so the tables run through all of them.

const test = require('node:test');
const assert = require('node:assert/strict');

const ipdex = require('../index.js');
const { writeDatabase } = require('./helpers/mmdb-writer.js');
const { writeTemp } = require('./helpers/tmp.js');

function entryPoints(reader) {
  const bound = reader.bindGet();
  return [
    ['get', (a) => reader.get(a)],
    ['getWithPrefixLength', (a) => reader.getWithPrefixLength(a)[0]],
    ['bound get', (a) => bound(a)],
    ['getMany', (a) => reader.getMany([a])[0]],
  ];
}

function refusal(message, code = 'InvalidArg') {
  return { name: 'Error', message, code };
}

// Each distinct address holds a record naming it, so a text parsed to the wrong address shows.
const ipv6Db = writeDatabase({
  ipVersion: 6,
  networks: [
    ['1.2.3.4/32', 'ipv4 1.2.3.4'],
    ['0.0.0.0/32', 'ipv4 0.0.0.0'],
    ['255.255.255.255/32', 'ipv4 255.255.255.255'],
    ['10.0.0.1/32', 'ipv4 10.0.0.1'],
    ['::ffff:1.2.3.4/128', 'mapped'],
    ['::ffff:255.255.255.255/128', 'mapped max'],
    ['64:ff9b::102:304/128', 'nat64'],
    ['2001:db8::1/128', 'doc'],
    ['::1/128', 'loopback'],
    ['1:2:3:4:5:6:7:8/128', 'eight groups'],
    ['1:2:3:4:5:6:7:0/128', 'trailing zero'],
    ['0:2:3:4:5:6:7:8/128', 'leading zero'],
    ['abcd:ef01:2345:6789:abcd:ef01:2345:6789/128', 'hex'],
    ['1:2:3:4:5:6:102:304/128', 'embedded ipv4'],
  ],
});
const ipv4Db = writeDatabase({ ipVersion: 4, networks: [['1.2.3.0/24', 'v4 net']] });

test('valid address texts reach the record of the address they denote', () => {
  const reader = ipdex.openReader(writeTemp(ipv6Db.buffer));
  const cases = [
    ['1.2.3.4', 'ipv4 1.2.3.4'],
    ['0.0.0.0', 'ipv4 0.0.0.0'],
    ['255.255.255.255', 'ipv4 255.255.255.255'],
    ['10.0.0.1', 'ipv4 10.0.0.1'],
    // IPv4-compatible text is the same point of the tree as the IPv4 address.
    ['::1.2.3.4', 'ipv4 1.2.3.4'],
    ['::102:304', 'ipv4 1.2.3.4'],
    // IPv4-mapped text is an IPv6 address, looked up as such (no aliases in this tree).
    ['::ffff:1.2.3.4', 'mapped'],
    ['::FFFF:1.2.3.4', 'mapped'],
    ['::ffff:102:304', 'mapped'],
    ['0:0:0:0:0:ffff:1.2.3.4', 'mapped'],
    ['0000:0000:0000:0000:0000:ffff:255.255.255.255', 'mapped max'], // 45 bytes, the longest form
    ['64:ff9b::1.2.3.4', 'nat64'],
    ['64:FF9B::102:304', 'nat64'],
    ['2001:db8::1', 'doc'],
    ['2001:DB8::1', 'doc'],
    ['2001:0db8:0000:0000:0000:0000:0000:0001', 'doc'],
    ['2001:db8:0:0:0:0:0:1', 'doc'],
    ['2001:db8::0:1', 'doc'],
    ['2001:db8:0::1', 'doc'],
    ['::', 'ipv4 0.0.0.0'],
    ['0:0:0:0:0:0:0:0', 'ipv4 0.0.0.0'],
    ['::0', 'ipv4 0.0.0.0'],
    ['::1', 'loopback'],
    ['0:0:0:0:0:0:0:1', 'loopback'],
    ['1:2:3:4:5:6:7:8', 'eight groups'],
    ['1:2:3:4:5:6:7::', 'trailing zero'],
    ['::2:3:4:5:6:7:8', 'leading zero'],
    ['ABCD:EF01:2345:6789:abcd:ef01:2345:6789', 'hex'],
    ['1:2:3:4:5:6:1.2.3.4', 'embedded ipv4'],
  ];
  for (const [name, lookup] of entryPoints(reader)) {
    for (const [text, expected] of cases) {
      assert.equal(lookup(text), expected, `${name}(${JSON.stringify(text)})`);
    }
  }
});

test('texts that are not exactly one address are refused, quoting the text as passed', () => {
  const reader = ipdex.openReader(writeTemp(ipv6Db.buffer));
  const texts = [
    '',
    '01.2.3.4',
    '1.2.3.04',
    '1.2.3.00',
    ' 1.2.3.4',
    '1.2.3.4 ',
    '1.2.3.4\n',
    '1.2.3.4\0',
    '1.2.3.4/24',
    '1.2.3.4:80',
    '1.2.3',
    '1.2.3.4.5',
    '1.2.3.',
    '.1.2.3',
    '1..3.4',
    '256.1.1.1',
    '1.2.3.1000',
    '+1.2.3.4',
    '-1.2.3.4',
    '0x1.2.3.4',
    '1.2.3.0x4',
    '\u0661.2.3.4',
    '１.2.3.4',
    'fe80::1%eth0',
    'fe80::1%1',
    '[::1]',
    '[::1]:80',
    '::1/128',
    ':',
    ':::',
    '1::2::3',
    ':1::2',
    '1::2:',
    '1:2:3:4:5:6:7',
    '1:2:3:4:5:6:7:8:9',
    '1:2:3:4:5:6:7:8::',
    '::1:2:3:4:5:6:7:8',
    '12345::',
    '00000::1',
    'g::1',
    '::ffff:01.2.3.4',
    '::ffff:1.2.3',
    '::ffff:256.2.3.4',
    '::1.2.3.4:5',
    '1.2.3.4::',
    '1:2:3:4:5:6:7:1.2.3.4',
    '::1 ',
    'localhost',
    'x'.repeat(45),
    'x'.repeat(46),
    '0'.repeat(60),
    `${'1.2.3.4'.repeat(8)}1234`,
    'é'.repeat(30),
    // Units beyond ASCII whose low byte is a digit or a dot.
    '\u0131.2.3.4',
    '1\u012e2.3.4',
    '\uff11.2.3.4',
    `::ffff:1.2.3.4${'x'.repeat(300)}`,
  ];
  for (const [name, lookup] of entryPoints(reader)) {
    for (const text of texts) {
      assert.throws(() => lookup(text), refusal(`Invalid IP address: ${text}`),
        `${name}(${JSON.stringify(text)})`);
    }
  }
});

test('an address that is not a string is refused as such', () => {
  const reader = ipdex.openReader(writeTemp(ipv6Db.buffer));
  const values = [5, 16909060, undefined, null, {}, ['1.2.3.4'], new String('1.2.3.4'), true, 1n,
    Symbol('1.2.3.4'), Buffer.from('1.2.3.4')];
  const notString = refusal('IP address must be a string');
  for (const [name, lookup] of entryPoints(reader)) {
    for (const value of values) {
      assert.throws(() => lookup(value), notString, `${name}(${String(value)})`);
    }
  }
  assert.throws(() => reader.get(), notString);
  assert.throws(() => reader.getWithPrefixLength(), notString);
});

test('an IPv6 address in an IPv4 database is refused, shown in canonical form', () => {
  const reader = ipdex.openReader(writeTemp(ipv4Db.buffer));
  const cases = [
    ['::ffff:1.2.3.4', '::ffff:1.2.3.4'],
    ['::FFFF:102:304', '::ffff:1.2.3.4'],
    ['2001:DB8:0:0:0:0:0:1', '2001:db8::1'],
    ['2001:0DB8:000A::', '2001:db8:a::'],
    ['::1', '::1'],
    ['0:0:0:0:0:0:0:0', '::'],
    ['::1.2.3.4', '::102:304'],
    ['64:ff9b::1.2.3.4', '64:ff9b::102:304'],
    ['1:0:0:2:0:0:0:3', '1:0:0:2::3'],
    ['1:0:0:2:0:0:3:4', '1::2:0:0:3:4'],
    ['1:0:2:3:4:5:6:7', '1:0:2:3:4:5:6:7'],
    ['fe80:0:0:0:0:0:0:0', 'fe80::'],
  ];
  for (const [name, lookup] of entryPoints(reader)) {
    for (const [text, canonical] of cases) {
      assert.throws(() => lookup(text), refusal(`Error looking up ${canonical}. You attempted to ` +
        'look up an IPv6 address in an IPv4-only database'), `${name}(${text})`);
    }
    // The reader stays usable, and IPv4 text is still fine.
    assert.equal(lookup('1.2.3.4'), 'v4 net');
  }
});

test('address errors come first, then the closed check, then the IPv4-only rule', () => {
  const reader = ipdex.openReader(writeTemp(ipv4Db.buffer));
  const bound = reader.bindGet();
  reader.close();
  const closed = refusal('Attempt to read from a closed MaxMind DB.');
  for (const [name, lookup] of [
    ['get', (a) => reader.get(a)],
    ['getWithPrefixLength', (a) => reader.getWithPrefixLength(a)],
    ['bound get', (a) => bound(a)],
    ['getMany', (a) => reader.getMany(['1.2.3.4', a])],
  ]) {
    assert.throws(() => lookup('1.2.3'), refusal('Invalid IP address: 1.2.3'), name);
    assert.throws(() => lookup(7), refusal('IP address must be a string'), name);
    assert.throws(() => lookup('1.2.3.4'), closed, name);
    assert.throws(() => lookup('::1'), closed, name);
  }
});

test('the receiver is checked before the address, the address array length before both', () => {
  const proto = ipdex.NativeReader.prototype;
  const unwrap = {
    name: 'Error',
    message: 'Failed to unwrap exclusive reference of `NativeReader` type from napi value',
  };
  assert.throws(() => proto.get.call({}, 5), unwrap);
  assert.throws(() => proto.getWithPrefixLength.call({}, 'nope'), unwrap);
  assert.throws(() => proto.getMany.call({}, ['nope']), unwrap);
  assert.throws(() => proto.getMany.call({}, '1.2.3.4'),
    refusal('Failed to get Array length', 'ArrayExpected'));
});
