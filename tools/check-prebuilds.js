// Checks the prebuilt binaries against the floor they promise: no glibc symbol version past 2.28
// (that of Node's own Linux binaries), no C++ runtime symbols from outside (GLIBCXX, CXXABI: the
// runtime is linked in), and no shared library beyond glibc's own and libgcc_s. Reads the ELF
// files with readelf, which takes any architecture. `node tools/check-prebuilds.js [FILE...]`
// (every binary under prebuilds/ by default); exits 1 past the floor.
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const FLOOR = [2, 28];
const ALLOWED_LIBRARIES = /^(libc\.so\.6|libm\.so\.6|libgcc_s\.so\.1|ld-linux-[\w-]+\.so\.\d|libpthread\.so\.0|libdl\.so\.2)$/;

function readelf(args, file) {
  const result = spawnSync('readelf', [...args, file], { encoding: 'utf8', maxBuffer: 64 << 20 });
  if (result.status !== 0) throw new Error(`readelf ${args.join(' ')} ${file}: ${result.stderr}`);
  return result.stdout;
}

function newer(version) {
  const [major, minor = 0] = version.split('.').map(Number);
  return major > FLOOR[0] || (major === FLOOR[0] && minor > FLOOR[1]);
}

// The problems of one binary: symbols bound past the floor and libraries it should not need.
function problemsOf(file) {
  const problems = [];
  const versions = new Map();
  for (const match of readelf(['--dyn-syms', '-W'], file).matchAll(/(\S+)@(GLIBC|GLIBCXX|CXXABI)_([\d.]+)/g)) {
    const [, symbol, library, version] = match;
    if (library !== 'GLIBC' || newer(version)) versions.set(`${symbol}@${library}_${version}`, true);
  }
  for (const symbol of versions.keys()) problems.push(`binds ${symbol}`);
  for (const match of readelf(['-d'], file).matchAll(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/g)) {
    if (!ALLOWED_LIBRARIES.test(match[1])) problems.push(`needs ${match[1]}`);
  }
  return problems;
}

function binaries() {
  const dir = path.join(__dirname, '..', 'prebuilds');
  if (!fs.existsSync(dir)) return [];
  return fs
    .readdirSync(dir)
    .flatMap((platform) => fs.readdirSync(path.join(dir, platform)).map((name) => path.join(dir, platform, name)))
    .filter((file) => file.endsWith('.node'));
}

const files = process.argv.length > 2 ? process.argv.slice(2) : binaries();
if (files.length === 0) {
  console.error('check-prebuilds: no binaries under prebuilds/ (run node tools/prebuild.js)');
  process.exit(1);
}
let failed = false;
for (const file of files) {
  const problems = problemsOf(file);
  const name = path.relative(process.cwd(), file);
  if (problems.length === 0) {
    console.log(`ok   ${name}: glibc ${FLOOR.join('.')} or older, C++ runtime inside (${fs.statSync(file).size} bytes)`);
  } else {
    failed = true;
    console.log(`FAIL ${name}:\n  ${problems.join('\n  ')}`);
  }
}
process.exit(failed ? 1 : 0);
