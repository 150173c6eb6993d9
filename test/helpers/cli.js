'use strict';

// Running the ipdex command as a user runs it, for the tests of its commands.

const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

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

module.exports = { BIN, runCommand, assertFailed };
