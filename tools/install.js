// The package's install step: nothing to do where a binary loads (the prebuilt one for this
// platform, or an earlier build); else a build from source with node-gyp, once it is clear that
// the tools for it are there, so that a machine without them gets a plain message instead of a
// compiler's or gyp's. `npm install --build-from-source` builds in any case.
'use strict';
const { spawnSync } = require('node:child_process');
const path = require('node:path');

const root = path.join(__dirname, '..');

function loads() {
  try {
    require('node-gyp-build')(root);
    return true;
  } catch {
    return false;
  }
}

function has(command) {
  return spawnSync('sh', ['-c', `command -v '${command.replace(/'/g, '')}'`], { stdio: 'ignore' }).status === 0;
}

if (!process.env.npm_config_build_from_source && loads()) process.exit(0);

const compilers = [process.env.CXX, 'c++', 'g++', 'clang++'].filter(Boolean);
const missing = [];
if (!compilers.some(has)) missing.push('a C++20 compiler (g++ or clang++)');
if (!has('make')) missing.push('make');
if (!['python3', 'python'].some(has)) missing.push('Python 3');
if (missing.length > 0) {
  console.error(
    `ipdex: no prebuilt binary loads on ${process.platform}-${process.arch} here, and building ` +
      `one from source needs ${missing.join(', ')}.\n` +
      '  Debian or Ubuntu: apt-get install g++ make python3; Alpine: apk add g++ make python3',
  );
  process.exit(1);
}
// npm names the node-gyp it carries; without npm, the one on the PATH.
const gyp = process.env.npm_config_node_gyp;
const [command, args] = gyp ? [process.execPath, [gyp, 'rebuild']] : ['node-gyp', ['rebuild']];
const result = spawnSync(command, args, { cwd: root, stdio: 'inherit' });
process.exit(result.status ?? 1);
