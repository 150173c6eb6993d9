'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');

const { checkLayers } = require('../tools/check-layers.js');

test('every include in src/ points down the layer table', () => {
  assert.deepEqual(checkLayers(path.join(__dirname, '..')), []);
});

test('an include that points up or sideways, or the host into a host-free folder, is named', () => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'ipdex-layers-'));
  try {
    const files = {
      'format/a.h': '#include "format/b.h"\n#include <node_api.h>\n',
      'text/t.cpp': '#include "format/a.h"\n#include "writer/w.h"\n',
      'lookup/l.cpp': '#include "reader/r.h"\n#include "paths/p.h"\n',
      'reader/r.h': '#include "napi/binding.h"\n',
      'extra/x.h': '',
    };
    for (const [name, text] of Object.entries(files)) {
      fs.mkdirSync(path.join(root, 'src', path.dirname(name)), { recursive: true });
      fs.writeFileSync(path.join(root, 'src', name), text);
    }
    const problems = checkLayers(root);
    const expected = [
      /^src\/extra\/ is in no layer/,
      /^src\/format\/a\.h:2: includes <node_api\.h>/,
      /^src\/lookup\/l\.cpp:2: includes "paths\/\.\.\." \(layer 6\) from layer 5: points up$/,
      /^src\/text\/t\.cpp:2: includes "writer\/\.\.\." \(layer 1\) from layer 1: points sideways$/,
    ];
    assert.equal(problems.length, expected.length, problems.join('\n'));
    for (const pattern of expected) {
      assert.ok(problems.some((line) => pattern.test(line)), `${pattern} in\n${problems.join('\n')}`);
    }
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
  }
});
