// Runs the test suite against the arm64 prebuild, under the pinned arm64 Node (installed once by
// tools/runtimes.js) emulated by Debian's qemu-user-static: `node tools/test-arm64.js`. The
// tests run in a copy of the checkout without build/, so that the loader takes the prebuild.
// qemu runs one process: files whose tests start Node processes of their own, and those tests
// in the other files, are left out (the host cannot start an arm64 binary without qemu); the
// hostile-input mutants run in one emulated process per group instead of the test's children.
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { ensureRuntime, emulator } = require('./runtimes');
const { testFiles } = require('../test/run');

const root = path.join(__dirname, '..');
// The command-line tests (cli*.test.js) run bin/ipdex.js as child processes, so they are left out too.
const SPAWNING_FILES = new Set([
  'docs.test.js',
  'fuzz-regressions.test.js',
  'host-calls.test.js',
  'hostile.test.js',
  'layout.test.js',
  'temporary-file.test.js',
  'update.test.js',
  // The browser is the host's own.
  'ui-browser.test.js',
  'worker-termination.test.js',
  'writer.test.js',
]);
// The hostile-input test's groups of mutants (seed and count), each run by its child mode.
const HOSTILE_GROUPS = [
  [0x1badb002, 110],
  [0x5eed5eed, 110],
  [0x0ddba11, 110],
];
// Tests of the other files that start processes.
const SPAWNING_TESTS = [
  'collecting the reader leaves a cursor walking',
  'a bound get keeps its reader alive',
  'records are the same where code generation from strings is disallowed',
  'the first records of a process do not use globals replaced after the module loaded',
  'a watch holds its process only while it is live and persistent',
  'all of IPv4 as one network is the IPv4 part with its aliases, in every walk and summary',
  // the three tests of the map's command
  'ipdex map ',
  'the map thread ends with the server and never holds the process',
];

function step(command, args, options = {}) {
  const result = spawnSync(command, args, { stdio: 'inherit', ...options });
  if (result.status !== 0) {
    console.error(`test-arm64: ${command} ${args.slice(0, 2).join(' ')} failed`);
    process.exit(result.status || 1);
  }
}

step(process.execPath, [path.join(__dirname, 'prebuild.js'), 'arm64']);
const node = ensureRuntime('node24', 'arm64');
const copy = fs.mkdtempSync(path.join(os.tmpdir(), 'ipdex-arm64-'));
try {
  const files = spawnSync('git', ['ls-files', '-z', '--cached', '--others', '--exclude-standard'], {
    cwd: root,
    encoding: 'buffer',
  }).stdout.toString().split('\0').filter(Boolean);
  for (const file of files) {
    fs.mkdirSync(path.join(copy, path.dirname(file)), { recursive: true });
    fs.copyFileSync(path.join(root, file), path.join(copy, file));
  }
  fs.cpSync(path.join(root, 'prebuilds', 'linux-arm64'), path.join(copy, 'prebuilds', 'linux-arm64'), {
    recursive: true,
  });
  fs.symlinkSync(path.join(root, 'node_modules'), path.join(copy, 'node_modules'));
  const tests = testFiles()
    .map((file) => path.basename(file))
    .filter((name) => !SPAWNING_FILES.has(name) && !/^cli(-.+)?\.test\.js$/.test(name))
    .map((name) => path.join(copy, 'test', name));
  const [command, ...prefix] = [...emulator('arm64'), node];
  const skips = SPAWNING_TESTS.map((name) => `--test-skip-pattern=${name}`);
  step(command, [...prefix, '--test', '--test-isolation=none', ...skips, ...tests], { cwd: copy });
  for (const [seed, count] of HOSTILE_GROUPS) {
    const folder = fs.mkdtempSync(path.join(copy, 'hostile-'));
    const hostile = path.join(copy, 'test', 'hostile.test.js');
    const args = [...prefix, hostile, '--hostile-child', String(seed), String(count), folder];
    const result = spawnSync(command, args, { cwd: copy, encoding: 'utf8', maxBuffer: 64 << 20 });
    let stats = null;
    try {
      stats = JSON.parse(result.stdout);
    } catch {
      // reported below
    }
    if (result.status !== 0 || stats === null || stats.bad.length > 0) {
      console.error(`test-arm64: hostile mutants of seed ${seed} failed (${result.status ?? result.signal}):`);
      console.error((stats?.bad ?? []).slice(0, 5).join('\n') || result.stderr.slice(-4000));
      process.exit(1);
    }
    console.log(`ok hostile input, seed ${seed}: ${stats.mutants} mutants, ${stats.calls} calls`);
  }
} finally {
  fs.rmSync(copy, { recursive: true, force: true });
}
