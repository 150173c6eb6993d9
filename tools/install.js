// The package's install step: nothing to do where a binary loads (the prebuilt one for this
// platform, or an earlier build that is not older than its sources); else a build from source
// with node-gyp, once it is clear that the tools for it are there, so that a machine without
// them gets a plain message instead of a compiler's or gyp's. `npm install --build-from-source`
// builds in any case.
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..');
const LOCAL_BINARY = path.join('build', 'Release', 'ipdex.node');
// What the local binary is built from, relative to the package root; folders are read whole.
const SOURCES = ['src', 'binding.gyp', path.join('tools', 'gyp-sources.js'), path.join('tools', 'gyp-cflags.js')];

function loads() {
  try {
    require('node-gyp-build')(root);
    return true;
  } catch {
    return false;
  }
}

// The newest modification time among `file` and, for a folder, everything under it (0 when
// there is nothing there).
function newestChange(file) {
  let stat;
  try {
    stat = fs.statSync(file);
  } catch {
    return 0;
  }
  if (!stat.isDirectory()) return stat.mtimeMs;
  return fs.readdirSync(file).reduce((newest, name) => Math.max(newest, newestChange(path.join(file, name))), 0);
}

// True when `dir` holds a local build (build/Release) and a source it is built from changed
// after it: a working copy whose sources moved on (a checkout, a pull) under an old build, which
// would still load. Prebuilt binaries are never compared, and a package unpacked from the
// tarball holds no build/ folder when its install step runs, so this only ever rebuilds what a
// build from those very sources made.
function staleLocalBuild(dir) {
  let built;
  try {
    built = fs.statSync(path.join(dir, LOCAL_BINARY)).mtimeMs;
  } catch {
    return false;
  }
  return SOURCES.some((source) => newestChange(path.join(dir, source)) > built);
}

function has(command) {
  return spawnSync('sh', ['-c', `command -v '${command.replace(/'/g, '')}'`], { stdio: 'ignore' }).status === 0;
}

function install() {
  const stale = staleLocalBuild(root);
  if (!process.env.npm_config_build_from_source && !stale && loads()) return 0;

  const compilers = [process.env.CXX, 'c++', 'g++', 'clang++'].filter(Boolean);
  const missing = [];
  if (!compilers.some(has)) missing.push('a C++20 compiler (g++ or clang++)');
  if (!has('make')) missing.push('make');
  if (!['python3', 'python'].some(has)) missing.push('Python 3');
  if (missing.length > 0) {
    // A warning would go unseen in npm's output, and the old binary would go on answering.
    const why = stale
      ? `${LOCAL_BINARY} is older than the sources it is built from, and rebuilding it`
      : `no prebuilt binary loads on ${process.platform}-${process.arch} here, and building one from source`;
    console.error(
      `ipdex: ${why} needs ${missing.join(', ')}.\n` +
        '  Debian or Ubuntu: apt-get install g++ make python3; Alpine: apk add g++ make python3' +
        (stale ? '\n  Or remove the build folder to use the prebuilt binary, if one loads here.' : ''),
    );
    return 1;
  }
  if (stale) console.error(`ipdex: ${LOCAL_BINARY} is older than its sources; building it again`);
  // npm names the node-gyp it carries; without npm, the one on the PATH.
  const gyp = process.env.npm_config_node_gyp;
  const [command, args] = gyp ? [process.execPath, [gyp, 'rebuild']] : ['node-gyp', ['rebuild']];
  const result = spawnSync(command, args, { cwd: root, stdio: 'inherit' });
  return result.status ?? 1;
}

module.exports = { staleLocalBuild };

if (require.main === module) process.exit(install());
