// Installs the packed tarball into empty folders as users would, and checks what loads:
// `node tools/test-install.js`. With a PATH that holds only node, npm and sh (no compiler, make
// or Python) the install must take the prebuilt binary, and so must one with --ignore-scripts;
// where no prebuild matches, a rebuild without the tools must fail with a plain message, and one
// with them must build from source (offline: node-gyp takes the headers of the running Node).
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.join(__dirname, '..');
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'ipdex-install-'));
const failures = [];

function run(command, args, options) {
  return spawnSync(command, args, { encoding: 'utf8', maxBuffer: 64 << 20, ...options });
}

// A folder of links to node, npm and sh: the PATH of a machine with no build tools.
function barePath() {
  const bin = path.join(work, 'bare-bin');
  fs.mkdirSync(bin);
  for (const command of ['node', 'npm', 'sh']) {
    const found = run('sh', ['-c', `command -v ${command}`]).stdout.trim();
    fs.symlinkSync(fs.realpathSync(found), path.join(bin, command));
  }
  return bin;
}

function app(name) {
  const dir = path.join(work, name);
  fs.mkdirSync(dir);
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({ name, version: '1.0.0', private: true }));
  return dir;
}

// What the installed package loads, and whether it answers a lookup.
const PROBE = `
const path = require('node:path');
const ipdex = require('ipdex');
const reader = ipdex.openReader(require.resolve('ipdex/sample/sample.mmdb'));
const loaded = require('node-gyp-build').path(path.dirname(require.resolve('ipdex')));
const { createWriter } = require('ipdex/writer');
const writer = createWriter({ databaseType: 'probe', buildEpoch: 0 });
writer.insert('198.51.100.0/24', { written: true });
const written = new ipdex.NativeReader(writer.toBuffer()).get('198.51.100.1').written;
process.stdout.write(JSON.stringify({ loaded, city: reader.get('203.0.113.7').city.names.en, written }));
`;

function probe(dir, env) {
  const result = run(process.execPath, ['-e', PROBE], { cwd: dir, env });
  if (result.status !== 0) return { error: result.stderr.trim().split('\n').slice(-3).join(' ') };
  return JSON.parse(result.stdout);
}

function expect(label, ok, detail) {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${label}${ok ? '' : `: ${detail}`}`);
  if (!ok) failures.push(label);
}

try {
  const packed = run('npm', ['pack', '--silent', '--pack-destination', work], { cwd: root });
  if (packed.status !== 0) throw new Error(`npm pack failed:\n${packed.stderr}`);
  const tarball = path.join(work, packed.stdout.trim().split('\n').pop());
  const bare = { ...process.env, PATH: barePath() };
  const prebuild = `prebuilds${path.sep}linux-${process.arch}${path.sep}`;
  const npmInstall = (dir, extra, env) =>
    run('npm', ['install', '--no-audit', '--no-fund', ...extra, tarball], { cwd: dir, env });

  for (const [label, extra] of [['no build tools on PATH', []], ['--ignore-scripts', ['--ignore-scripts']]]) {
    const dir = app(label.replace(/\W+/g, '-'));
    const installed = npmInstall(dir, extra, bare);
    const got = installed.status === 0 ? probe(dir, bare) : { error: installed.stderr.trim() };
    expect(`install, ${label}: the prebuild loads and answers`,
      got.city === 'Docport' && got.written === true && got.loaded.includes(prebuild), JSON.stringify(got));
  }

  // No prebuild for this platform: as on one the package carries none for.
  const dir = app('no-prebuild');
  const installed = npmInstall(dir, ['--ignore-scripts'], process.env);
  fs.rmSync(path.join(dir, 'node_modules', 'ipdex', 'prebuilds'), { recursive: true, force: true });
  const refused = run('npm', ['rebuild', 'ipdex'], { cwd: dir, env: bare });
  expect('no prebuild, no build tools: the install fails with a plain message',
    installed.status === 0 && refused.status !== 0 && /building one from source needs/.test(refused.stderr),
    refused.stderr.trim().slice(-400));
  const built = run('npm', ['rebuild', 'ipdex'], { cwd: dir, env: process.env });
  const got = built.status === 0 ? probe(dir, process.env) : { error: built.stderr.trim().slice(-400) };
  expect('no prebuild, build tools there: built from source, it answers',
    got.city === 'Docport' && got.written === true && got.loaded.includes(`build${path.sep}Release`), JSON.stringify(got));
} finally {
  fs.rmSync(work, { recursive: true, force: true });
}
process.exit(failures.length > 0 ? 1 : 0);
