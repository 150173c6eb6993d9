'use strict';

// Another revision of the module, built once in a folder under the system's temporary folder
// (kept between runs, so that the next build is incremental), for benchmarks that compare it with
// this tree.

const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.join(__dirname, '..');

function buildRevision(rev) {
  const commit = execFileSync('git', ['rev-parse', rev], { cwd: root, encoding: 'utf8' }).trim();
  const folder = path.join(os.tmpdir(), `ipdex-compare-${commit.slice(0, 12)}`);
  if (!fs.existsSync(path.join(folder, 'build', 'Release', 'ipdex.node'))) {
    fs.mkdirSync(folder, { recursive: true });
    const archive = spawnSync('sh', ['-c', `git archive ${commit} | tar -x -C "${folder}"`], { cwd: root, stdio: 'inherit' });
    if (archive.status !== 0) throw new Error(`cannot check out ${rev}`);
    // A build that failed before leaves its folder, link included.
    const modules = path.join(folder, 'node_modules');
    if (!fs.existsSync(modules)) fs.symlinkSync(path.join(root, 'node_modules'), modules, 'dir');
    const built = spawnSync(process.execPath, ['tools/build.js'], { cwd: folder, stdio: 'inherit' });
    if (built.status !== 0) throw new Error(`cannot build ${rev} (run it through npm, as npm run bench:compare does, which puts node-gyp on the PATH)`);
  }
  return { commit, folder };
}

module.exports = { buildRevision };
