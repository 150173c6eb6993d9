// Other JavaScript runtimes for testing, installed on first use from the npm packages that carry
// their binaries, at the exact versions pinned in runtimes.json, into .runtimes/<name>/.
//   ensureRuntime(name) -> absolute path of the executable ('node22', 'node24', 'node26', 'bun', 'deno')
//   node tools/runtimes.js NAME   prints that path
// A runtime is installed into a fresh folder beside its final one and renamed into place only
// once its binary has answered `--version`, so an install cut short leaves nothing that a later
// call would take for a finished one, and two processes installing at once both end up with a
// working copy.
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..');
const cacheDir = path.join(root, '.runtimes');
const pins = require('./runtimes.json');

function runtimeNames() {
  return Object.keys(pins);
}

function pinOf(name, arch) {
  if (!Object.hasOwn(pins, name)) {
    throw new Error(`Unknown runtime '${name}': expected one of ${runtimeNames().join(', ')}`);
  }
  const pin = pins[name];
  const pkg = pin.packages[arch];
  if (!pkg) throw new Error(`No package of ${name} for ${process.platform}-${arch}`);
  return { pkg, version: pin.version, bin: pin.bin };
}

// How to run a binary of another architecture: Debian's qemu-user-static, with the cross
// libraries of Debian's g++-aarch64-linux-gnu.
function emulator(arch) {
  if (arch === process.arch) return [];
  if (arch !== 'arm64') throw new Error(`no emulator known for ${arch}`);
  return ['qemu-aarch64-static', '-L', '/usr/aarch64-linux-gnu'];
}

function installedBinary(dir, pin) {
  const pkgDir = path.join(dir, 'node_modules', ...pin.pkg.split('/'));
  return { pkgJson: path.join(pkgDir, 'package.json'), exe: path.join(pkgDir, ...pin.bin.split('/')) };
}

// True when `dir` holds the pinned version with an executable binary.
function isInstalled(dir, pin) {
  const { pkgJson, exe } = installedBinary(dir, pin);
  try {
    if (JSON.parse(fs.readFileSync(pkgJson, 'utf8')).version !== pin.version) return false;
    fs.accessSync(exe, fs.constants.X_OK);
    return true;
  } catch {
    return false;
  }
}

function run(command, args, what) {
  const result = spawnSync(command, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], timeout: 600_000 });
  if (result.status !== 0) {
    const reason = result.error ? result.error.message : `exit ${result.status ?? result.signal}`;
    throw new Error(`${what} failed (${reason}):\n${result.stdout}${result.stderr}`);
  }
  return result.stdout;
}

// Staging folders of installs that were killed before they could clean up.
function removeAbandoned() {
  const hourAgo = Date.now() - 3_600_000;
  for (const entry of fs.readdirSync(cacheDir)) {
    if (!entry.startsWith('.install-') && !entry.startsWith('.old-')) continue;
    const full = path.join(cacheDir, entry);
    try {
      if (fs.statSync(full).mtimeMs < hourAgo) fs.rmSync(full, { recursive: true, force: true });
    } catch {
      // removed by another process meanwhile
    }
  }
}

// The runtime's executable, installed on first use. For another architecture (`arch`), the
// package of that one, run through emulator(arch).
function ensureRuntime(name, arch = process.arch) {
  const pin = pinOf(name, arch);
  const dir = path.join(cacheDir, arch === process.arch ? name : `${name}-${arch}`);
  if (isInstalled(dir, pin)) return installedBinary(dir, pin).exe;

  fs.mkdirSync(cacheDir, { recursive: true });
  removeAbandoned();
  const staging = fs.mkdtempSync(path.join(cacheDir, `.install-${name}-`));
  try {
    fs.chmodSync(staging, 0o755);
    // --ignore-scripts: only the files of the package are wanted, and none of these needs a step.
    const wanted = `${pin.pkg}@${pin.version}`;
    const args = ['install', '--no-save', '--no-package-lock', '--ignore-scripts', '--prefix', staging, wanted];
    // npm refuses a package for another processor unless told it is meant.
    if (arch !== process.arch) args.push(`--cpu=${arch}`, '--force');
    run('npm', args, `npm install ${wanted}`);
    const { exe } = installedBinary(staging, pin);
    const [command, ...prefix] = [...emulator(arch), exe];
    run(command, [...prefix, '--version'], `${name} --version`);
    if (!isInstalled(dir, pin)) {
      // A stale or half-removed copy moves aside first: rename does not replace a full folder.
      if (fs.existsSync(dir)) {
        const old = fs.mkdtempSync(path.join(cacheDir, `.old-${name}-`));
        fs.renameSync(dir, path.join(old, name));
        fs.rmSync(old, { recursive: true, force: true });
      }
      try {
        fs.renameSync(staging, dir);
      } catch (e) {
        // Another process renamed its own install into place first; that one serves.
        if (!isInstalled(dir, pin)) throw e;
      }
    }
  } finally {
    fs.rmSync(staging, { recursive: true, force: true });
  }
  return installedBinary(dir, pin).exe;
}

module.exports = { ensureRuntime, emulator, runtimeNames, pins, run };

if (require.main === module) {
  const name = process.argv[2];
  if (!name || process.argv.length > 3) {
    console.error(`usage: node tools/runtimes.js NAME   (NAME: ${runtimeNames().join(', ')})`);
    process.exit(2);
  }
  try {
    console.log(ensureRuntime(name));
  } catch (e) {
    console.error(`runtimes: ${e.message}`);
    process.exit(1);
  }
}
