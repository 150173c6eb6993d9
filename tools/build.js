// Development build: warnings are errors, the build is incremental (configure picks up new
// source files, then make rebuilds what changed), and builds started at the same time in one
// checkout wait for each other instead of overwriting each other's files.
'use strict';
const { spawnSync } = require('node:child_process');
const os = require('node:os');
const path = require('node:path');

const root = path.join(__dirname, '..');
const extra = process.argv.slice(2);
const jobs = extra.some((a) => a.startsWith('-j')) ? [] : ['-j', String(os.availableParallelism())];
const lock = path.join(os.tmpdir(), `ipdex-build-${Buffer.from(root).toString('hex').slice(-32)}.lock`);
const configureFlags = extra.filter((a) => a === '--debug');
const script = `node-gyp configure ${configureFlags.join(' ')} && node-gyp build ${[...jobs, ...extra].join(' ')}`;
const env = { ...process.env, IPDEX_WERROR: process.env.IPDEX_WERROR ?? '1' };
const result = spawnSync('flock', [lock, 'sh', '-c', script], { cwd: root, stdio: 'inherit', env });
if (result.error) {
  // No flock on this machine: build without the lock.
  const plain = spawnSync('sh', ['-c', script], { cwd: root, stdio: 'inherit', env });
  process.exit(plain.status ?? 1);
}
process.exit(result.status ?? 1);
