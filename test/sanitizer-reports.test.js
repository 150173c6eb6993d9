'use strict';

// scripts/sanitizer-reports.js decides whether a run under the sanitizers is clean: a leak
// the module's own code allocated fails it, one the host allocated (even inside a call the
// module made) does not, and any other report fails it.
const test = require('node:test');
const assert = require('node:assert/strict');
const { judgeLog } = require('../scripts/sanitizer-reports.js');

const NEW =
  '#0 0x7f in operator new(unsigned long) ../../../../src/libsanitizer/asan/asan_new_delete.cpp:95';
const leak = (...frames) =>
  [
    '==41==ERROR: LeakSanitizer: detected memory leaks',
    '',
    'Direct leak of 592 byte(s) in 1 object(s) allocated from:',
    `    ${NEW}`,
    ...frames.map((frame, i) => `    #${i + 1} 0x1 in ${frame}`),
    '',
    'SUMMARY: AddressSanitizer: 592 byte(s) leaked in 1 allocation(s).',
  ].join('\n');

test('leaks count against the module only where its own code allocated them', () => {
  const cases = [
    ['the module', leak('ipdex::JS_openReader() (/x/build/Release/ipdex.node+0x1)'), 1, 0],
    [
      'through the C++ runtime',
      leak(
        'std::string::_M_create() (/usr/lib/libstdc++.so.6+0x1)',
        'ipdex::Thing::make() (/x/build/Release/ipdex.node+0x2)',
      ),
      1,
      0,
    ],
    [
      'the host, inside a call of the module',
      leak(
        'napi_create_promise (/usr/bin/node+0xc53259)',
        'ipdex::JS_openReaderAsync() (/x/build/Release/ipdex.node+0x3)',
      ),
      0,
      1,
    ],
    ['the host alone', leak('v8::internal::MemoryChunk::MemoryChunk() (/usr/bin/node+0x9)'), 0, 1],
  ];
  for (const [name, text, own, host] of cases) {
    const found = judgeLog(`\n${'='.repeat(65)}\n${text}\n`);
    assert.equal(found.own.length, own, name);
    assert.equal(found.hostLeaks, host, name);
    assert.equal(found.errors.length, 0, name);
  }
});

test('every report that is not a leak fails the run, in a log of several reports too', () => {
  const error = [
    '==7==ERROR: AddressSanitizer: heap-use-after-free on address 0x6020 at pc 0x1',
    '    #0 0x1 in ipdex::read() (/x/build/Release/ipdex.node+0x1)',
  ].join('\n');
  const found = judgeLog(`${leak('v8::Foo() (/usr/bin/node+0x1)')}\n${error}\n`);
  assert.equal(found.errors.length, 1);
  assert.match(found.errors[0], /heap-use-after-free/);
  assert.equal(found.hostLeaks, 1);
  const undefinedBehavior = 'src/format/decoder.cpp:10:5: runtime error: shift exponent 70';
  assert.equal(judgeLog(undefinedBehavior).errors.length, 1);
});
