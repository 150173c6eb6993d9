'use strict';

// Running the ipdex command as a user runs it, for the tests of its commands.

const assert = require('node:assert/strict');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');

const BIN = path.join(__dirname, '..', '..', 'bin', 'ipdex.js');

// `ipdex <command> ...args`, with `input` on standard input (none when undefined).
function runCommand(command, args, input) {
  const result = spawnSync(process.execPath, [BIN, command, ...args], { encoding: 'utf8', input });
  return { code: result.status, stdout: result.stdout, stderr: result.stderr };
}

// A failed run: the exit code, nothing on standard output, and `message` (a text, or a pattern)
// as the one line on standard error.
function assertFailed(result, code, message, label) {
  assert.equal(result.code, code, label);
  assert.equal(result.stdout, '', label);
  assert.equal(result.stderr.split('\n').length, 2, label);
  if (message instanceof RegExp) assert.match(result.stderr, message, label);
  else assert.equal(result.stderr, `${message}\n`, label);
}

// Starts `ipdex serve --port 0 ...args` (ended with the test); resolves once it has printed
// its line, with the port it listens on.
async function startServe(t, args, { env = process.env } = {}) {
  const child = spawn(process.execPath, [BIN, 'serve', '--port', '0', ...args], { stdio: ['ignore', 'pipe', 'pipe'], env });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  t.after(() => child.exitCode === null && child.signalCode === null && child.kill('SIGKILL'));
  let stderr = '';
  child.stderr.setEncoding('utf8').on('data', (text) => (stderr += text));
  const first = await new Promise((resolve, reject) => {
    let stdout = '';
    child.stdout.setEncoding('utf8').on('data', (text) => {
      stdout += text;
      if (stdout.includes('\n')) resolve(stdout);
    });
    exited.then(({ code }) => reject(new Error(`ipdex serve exited with ${code} before listening: ${stderr}`)));
  });
  const port = Number(/http:\/\/127\.0\.0\.1:(\d+),/.exec(first)[1]);
  return { child, port, first, exited, stderr: () => stderr };
}

module.exports = { BIN, runCommand, assertFailed, startServe };
