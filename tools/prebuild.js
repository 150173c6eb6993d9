// Builds the prebuilt binaries the package carries: `node tools/prebuild.js [x64] [arm64]` (both
// by default) writes prebuilds/linux-<arch>/node.napi.glibc.node, where node-gyp-build looks for a
// Node-API build for glibc. Each one carries the C++ runtime statically (the shared libgcc_s that
// every glibc system has unwinds its exceptions) and binds no glibc symbol newer than 2.28, so it
// loads wherever Node's own Linux binaries do (tools/prebuild/glibc_compat.cpp holds the few
// older forms; tools/check-prebuilds.js checks the result). arm64 is cross-compiled with Debian's
// g++-aarch64-linux-gnu. The sources are the module's own (the same list binding.gyp takes), the
// Node-API headers those of the Node that runs this script.
'use strict';
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.join(__dirname, '..');
const TARGETS = {
  x64: { machine: 'x86_64', prefix: 'x86_64-linux-gnu-' },
  arm64: { machine: 'aarch64', prefix: 'aarch64-linux-gnu-' },
};
// Every call the glibc floor sends to an older form (see glibc_compat.cpp).
const WRAPPED = ['pthread_once', '__pthread_key_create', 'fstat', 'arc4random'];

function nodeHeaders() {
  const candidates = [
    process.env.npm_config_nodedir && path.join(process.env.npm_config_nodedir, 'include', 'node'),
    path.join(path.dirname(process.execPath), '..', 'include', 'node'),
    '/usr/include/node',
  ].filter(Boolean);
  const found = candidates.find((dir) => fs.existsSync(path.join(dir, 'node_api.h')));
  if (!found) throw new Error(`no node_api.h in ${candidates.join(', ')}`);
  return found;
}

function which(command) {
  return spawnSync('sh', ['-c', `command -v ${command}`], { encoding: 'utf8' }).stdout.trim();
}

// The compiler for a target: the host's g++ when it builds for its own machine, else the cross
// compiler by its Debian name.
function toolsFor(arch) {
  const { machine, prefix } = TARGETS[arch];
  const native = os.arch() === arch;
  const cxx = native && !which(`${prefix}g++`) ? 'g++' : `${prefix}g++`;
  const strip = native && !which(`${prefix}strip`) ? 'strip' : `${prefix}strip`;
  if (!which(cxx)) {
    const hint = native ? 'g++' : `g++-${machine.replace('_', '-')}-linux-gnu`;
    throw new Error(`no ${cxx} to build for linux-${arch}: install Debian's ${hint}`);
  }
  return { cxx, strip };
}

function run(command, args) {
  const result = spawnSync(command, args, { cwd: root, stdio: ['ignore', 'inherit', 'inherit'] });
  if (result.status !== 0) throw new Error(`${command} ${args.slice(0, 3).join(' ')}... failed`);
}

// Compiles with up to `jobs` compilers at a time.
async function compileAll(jobs, tasks) {
  const queue = [...tasks];
  const worker = async () => {
    for (let task = queue.shift(); task; task = queue.shift()) {
      const [command, args] = task;
      await new Promise((resolve, reject) => {
        const child = spawn(command, args, { cwd: root, stdio: ['ignore', 'inherit', 'inherit'] });
        child.on('error', reject);
        child.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`${command} failed on ${args.at(-1)}`))));
      });
    }
  };
  await Promise.all(Array.from({ length: jobs }, worker));
}

async function build(arch) {
  const { cxx, strip } = toolsFor(arch);
  const headers = nodeHeaders();
  const objects = fs.mkdtempSync(path.join(os.tmpdir(), `ipdex-prebuild-${arch}-`));
  try {
    const sources = spawnSync(process.execPath, [path.join(__dirname, 'gyp-sources.js')], { cwd: root, encoding: 'utf8' })
      .stdout.split('\n')
      .filter(Boolean)
      .concat('tools/prebuild/glibc_compat.cpp');
    const flags = [
      '-std=c++20', '-O3', '-fPIC', '-fexceptions', '-fvisibility=hidden', '-fno-semantic-interposition',
      '-Wall', '-Wextra', '-DNAPI_VERSION=8', '-DBUILDING_NODE_EXTENSION', '-Isrc', `-I${headers}`,
    ];
    const tasks = sources.map((source, i) => [cxx, [...flags, '-c', '-o', path.join(objects, `${i}.o`), source]]);
    await compileAll(os.availableParallelism(), tasks);
    const out = path.join(root, 'prebuilds', `linux-${arch}`);
    fs.mkdirSync(out, { recursive: true });
    const binary = path.join(out, 'node.napi.glibc.node');
    run(cxx, [
      '-shared', '-o', binary, ...sources.map((_, i) => path.join(objects, `${i}.o`)),
      '-static-libstdc++', '-Wl,--exclude-libs,ALL', '-Wl,--as-needed',
      ...WRAPPED.map((name) => `-Wl,--wrap=${name}`),
    ]);
    run(strip, ['--strip-unneeded', binary]);
    console.log(`prebuild: ${path.relative(root, binary)} (${fs.statSync(binary).size} bytes)`);
  } finally {
    fs.rmSync(objects, { recursive: true, force: true });
  }
}

async function main() {
  const asked = process.argv.slice(2);
  const archs = asked.length > 0 ? asked : Object.keys(TARGETS);
  for (const arch of archs) {
    if (!TARGETS[arch]) throw new Error(`prebuild: no target ${arch}; there are ${Object.keys(TARGETS).join(', ')}`);
    await build(arch);
  }
}

main().catch((error) => {
  console.error(`prebuild: ${error.message}`);
  process.exit(1);
});
