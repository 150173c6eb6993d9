'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');

const { checkLayers } = require('../tools/check-layers.js');

// checkLayers over a tree of `files` (name relative to the root -> text).
function problemsOf(files) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'ipdex-layers-'));
  try {
    for (const [name, text] of Object.entries(files)) {
      fs.mkdirSync(path.join(root, path.dirname(name)), { recursive: true });
      fs.writeFileSync(path.join(root, name), text);
    }
    return checkLayers(root);
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
  }
}

test('every include in src/ and every require in lib/, bin/ and the entry files points down its layer table', () => {
  assert.deepEqual(checkLayers(path.join(__dirname, '..')), []);
});

test('an include that points up or sideways, or the host into a host-free folder, is named', () => {
  const problems = problemsOf({
    'src/format/a.h': '#include "format/b.h"\n#include <node_api.h>\n',
    'src/text/t.cpp': '#include "format/a.h"\n#include "writer/w.h"\n',
    'src/lookup/l.cpp': '#include "reader/r.h"\n#include "paths/p.h"\n',
    'src/reader/r.h': '#include "napi/binding.h"\n',
    'src/extra/x.h': '',
  });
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
});

test('a require in lib/ that points up, sideways, to an entry, or from a folder in no layer, is named', () => {
  const problems = problemsOf({
    'index.js': "module.exports = require('./lib/reader/index.js');\n",
    'index.mjs': "import ipdex from './index.js';\n",
    'writer.js': "module.exports = require('./lib/writer/index.js');\n",
    'http.js': "require('./lib/http/handler.js');\n",
    'bin/ipdex.js': "require('../lib/cli/main.js');\nrequire('../package.json');\n",
    'package.json': '{}',
    'lib/watch.js': "require('./path-misfit.js');\nrequire('./writer/encode');\n",
    'lib/path-misfit.js': '',
    'lib/writer/index.js': "require('./encode.js');\nrequire('../watch.js');\n",
    'lib/writer/encode.js': '',
    'lib/map/index.js': '',
    'lib/answers/text.js': "require('../map/index.js');\n",
    'lib/reader/index.js': "require('../map/index.js');\nrequire('../watch.js');\n",
    'lib/http/handler.js': "require('../answers/text.js');\nconst { x } = require( \"../cli/main.js\" );\n",
    'lib/cli/main.js':
      "require('../http/handler.js');\nrequire('../writer/index.js');\nrequire('../../writer.js');\nrequire('../../index.js');\n",
    'lib/extra/x.js': "require('../cli/main.js');\n",
  });
  assert.deepEqual(problems, [
    'lib/answers/text.js:1: requires "../map/index.js" (lib/map/, layer 1) from lib/answers/ (layer 1): points sideways',
    'lib/cli/main.js:3: requires "../../writer.js" (writer.js, layer 5) from lib/cli/ (layer 4): points up',
    'lib/cli/main.js:4: requires "../../index.js" (index.js, layer 5) from lib/cli/ (layer 4): points up',
    'lib/extra/ is in no layer (add it to SCRIPT_LAYERS in tools/check-layers.js)',
    'lib/http/handler.js:2: requires "../cli/main.js" (lib/cli/, layer 4) from lib/http/ (layer 3): points up',
    'lib/watch.js:2: requires "./writer/encode" (lib/writer/, layer 1) from lib/ (layer 0): points up',
  ]);
});
