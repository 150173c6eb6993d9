'use strict';

// Temporary files left by a process that was killed before it could remove them: the next
// export --out, build or writeFile beside them removes those of processes that are gone, and
// keeps those of live processes and of other hosts.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { once } = require('node:events');

const { createWriter } = require('../writer.js');
const { runCommand } = require('./helpers/cli.js');
const { tempDir } = require('./helpers/tmp.js');

const MODULE = path.join(__dirname, '..', 'lib', 'temporary-file.js');
// Makes a temporary file beside the target as a writer would, prints its name, and then either
// ends at once (as a killed process would, leaving the file) or waits for its standard input.
const LEAVE = `const fs = require('node:fs');
  const name = require(${JSON.stringify(MODULE)}).temporaryBeside(process.argv[1]);
  fs.writeFileSync(name, 'partial');
  console.log(name);
  if (process.argv[2] === 'wait') process.stdin.resume();`;

function leftBehind(target) {
  const result = spawnSync(process.execPath, ['-e', LEAVE, target], { encoding: 'utf8' });
  assert.equal(result.status, 0, result.stderr);
  return result.stdout.trim();
}

async function heldByLiveProcess(target) {
  const child = spawn(process.execPath, ['-e', LEAVE, target, 'wait'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const [chunk] = await once(child.stdout, 'data');
  return { child, name: String(chunk).trim() };
}

test('a run beside leftovers of dead processes removes them, and never those of live processes or other hosts', async () => {
  const users = [
    ['export --out', (target) => assert.equal(runCommand('export', ['--out', target]).code, 0)],
    ['build --out', (target) => {
      const input = '{"network":"1.0.0.0/8","record":{"a":1}}\n';
      assert.equal(runCommand('build', ['--in', '-', '--out', target, '--database-type', 'T'], input).code, 0);
    }],
    ['writeFile', async (target) => {
      const writer = createWriter({ databaseType: 'T', buildEpoch: 1 });
      writer.insert('1.0.0.0/8', { a: 1 });
      await writer.writeFile(target);
    }],
  ];
  for (const [name, write] of users) {
    const folder = fs.mkdtempSync(path.join(tempDir(), 'leftovers-'));
    const target = path.join(folder, 'out.file');
    const dead = [leftBehind(target), leftBehind(path.join(folder, 'other.file'))];
    const live = await heldByLiveProcess(target);
    // The same dead process id, as another host would have named it.
    const foreign = dead[0].replace(/\.([0-9a-f]{8})\.(\d+)\./, (_, host, pid) => `.${host === '00000000' ? '11111111' : '00000000'}.${pid}.`);
    fs.writeFileSync(foreign, 'theirs');
    try {
      await write(target);
      const left = fs.readdirSync(folder).sort();
      assert.deepEqual(left, ['out.file', path.basename(live.name), path.basename(foreign)].sort(), name);
    } finally {
      live.child.kill();
      await once(live.child, 'exit');
    }
  }
});

test('names of leftovers that are links, folders or not as this module writes them are kept', async () => {
  const folder = fs.mkdtempSync(path.join(tempDir(), 'lookalikes-'));
  const target = path.join(folder, 'out.file');
  const outside = path.join(fs.mkdtempSync(path.join(tempDir(), 'outside-')), 'kept.file');
  fs.writeFileSync(outside, 'kept');
  // A leftover of a process that is gone (removed), and its host and process id in names taken
  // by a link, a folder and a file whose process id is not written as this module writes it.
  const dead = leftBehind(target);
  const named = (random, pid = '$1') => dead.replace(/\.(\d+)\.[0-9a-f]{12}\.tmp$/, `.${pid}.${random}.tmp`);
  fs.symlinkSync(outside, named('aaaaaaaaaaaa'));
  fs.mkdirSync(named('bbbbbbbbbbbb'));
  fs.writeFileSync(named('cccccccccccc', '0$1'), 'lookalike');
  const kept = fs.readdirSync(folder).filter((name) => name !== path.basename(dead));
  const writer = createWriter({ databaseType: 'T', buildEpoch: 1 });
  writer.insert('1.0.0.0/8', { a: 1 });
  await writer.writeFile(target);
  assert.deepEqual(fs.readdirSync(folder).sort(), [...kept, 'out.file'].sort());
  assert.equal(fs.readFileSync(outside, 'utf8'), 'kept');
});

// Process ids of another process id namespace (a container that shares the host's name) are no
// process ids here: a writer there must not take a live process's file for a dead one's.
const inNamespace = (args) => spawnSync('unshare', ['--pid', '--fork', ...args], { encoding: 'utf8' });
const namespaces = process.platform === 'linux' && inNamespace(['true']).status === 0;
test('a writer in another process id namespace keeps the files of live processes here', { skip: !namespaces && 'no unshare --pid here' }, async () => {
  const folder = fs.mkdtempSync(path.join(tempDir(), 'namespace-'));
  const target = path.join(folder, 'out.file');
  const live = await heldByLiveProcess(target);
  try {
    const write = `const { createWriter } = require(${JSON.stringify(path.join(__dirname, '..', 'writer.js'))});
      const writer = createWriter({ databaseType: 'T', buildEpoch: 1 });
      writer.insert('1.0.0.0/8', { a: 1 });
      writer.writeFile(process.argv[1]);`;
    const result = inNamespace([process.execPath, '-e', write, target]);
    assert.equal(result.status, 0, result.stderr);
    assert.deepEqual(fs.readdirSync(folder).sort(), ['out.file', path.basename(live.name)].sort());
  } finally {
    live.child.kill();
    await once(live.child, 'exit');
  }
});

// A temporary file renamed over a device or a pipe replaces it (as root, /dev/null itself): such
// outputs are written into as they are, and a folder is refused.
test('outputs to a pipe are written into, never replaced; a folder is refused', { timeout: 60_000 }, async (t) => {
  const { BIN } = require('./helpers/cli.js');
  const db = path.join(tempDir(), 'special-out.mmdb');
  const writer = createWriter({ databaseType: 'Special', ipVersion: 4, buildEpoch: 1 });
  writer.insert('10.0.0.0/8', { a: 1 });
  await writer.writeFile(db);
  const writeInto = `require(${JSON.stringify(path.join(__dirname, '..', 'writer.js'))}).createWriter({ databaseType: 'Special', ipVersion: 4 }).writeFile(process.argv[1])`;
  const cases = [
    ['export --out', (out) => [BIN, 'export', '--db', db, '--out', out], /"network":"10\.0\.0\.0\/8"/],
    ['map --out', (out) => [BIN, 'map', '--db', db, '--out', out, '--size', '16'], /^\x89PNG/],
    ['writeFile', (out) => ['-e', writeInto, out], /Special/],
  ];
  for (const [label, argv, expected] of cases) {
    await t.test(label, async () => {
      const fifo = path.join(tempDir(), `out-${label.replace(/\W/g, '')}.fifo`);
      spawnSync('mkfifo', [fifo]);
      const child = spawn(process.execPath, argv(fifo), { stdio: ['ignore', 'ignore', 'pipe'] });
      // Listened for at once: the child may end while the pipe is still being read.
      const exited = once(child, 'exit');
      const chunks = [];
      for await (const chunk of fs.createReadStream(fifo)) chunks.push(chunk);
      const [code] = await exited;
      assert.equal(code, 0, label);
      assert.match(Buffer.concat(chunks).toString('latin1'), expected, label);
      assert.ok(fs.lstatSync(fifo).isFIFO(), `${label}: the pipe was replaced`);
      assert.deepEqual(fs.readdirSync(tempDir()).filter((name) => name.endsWith('.tmp')), [], label);

      const folder = fs.mkdtempSync(path.join(tempDir(), 'out-folder-'));
      const refused = spawnSync(process.execPath, argv(folder), { encoding: 'utf8' });
      assert.notEqual(refused.status, 0, label);
      assert.match(refused.stderr, /it is a folder/, label);
    });
  }
});
