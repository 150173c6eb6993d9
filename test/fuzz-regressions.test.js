'use strict';

// The inputs kept from fuzzing (fuzz/regressions/), each once a crash, a hang or a sanitizer
// report of the core, run through the module in every way of opening and reading them, in one
// child process: it must end normally, and every failure must be an Error with a code. Under
// `npm run test:asan` the same inputs meet the sanitized module.

const fs = require('node:fs');
const path = require('node:path');

const FOLDER = path.join(__dirname, '..', 'fuzz', 'regressions');
const CHILD_FLAG = '--regressions-child';

function inputs() {
  if (!fs.existsSync(FOLDER)) return [];
  return fs
    .readdirSync(FOLDER)
    .filter((name) => !name.endsWith('.md') && !name.startsWith('.'))
    .sort()
    .map((name) => path.join(FOLDER, name));
}

async function child() {
  const ipdex = require('../index.js');
  const { createExerciser } = require('../fuzz/exercise.js');
  const { writeDatabase } = require('./helpers/mmdb-writer.js');
  const good = writeDatabase({
    ipVersion: 6,
    networks: [['1.2.3.0/24', { names: { en: 'Good' } }]],
  }).buffer;
  const exerciser = createExerciser(ipdex);
  for (const file of inputs()) {
    // Names on stderr, so that a child that dies shows which input it was reading.
    process.stderr.write(`${path.basename(file)}\n`);
    exerciser.openEveryWay(file, fs.readFileSync(file), good, path.basename(file));
    await exerciser.openAsync(file);
  }
  process.stdout.write(JSON.stringify(exerciser.stats));
}

if (process.argv[2] === CHILD_FLAG) {
  child().catch((error) => {
    process.stderr.write(`${error.stack}\n`);
    process.exit(3);
  });
} else {
  const test = require('node:test');
  const assert = require('node:assert/strict');
  const { spawnSync } = require('node:child_process');

  const files = inputs();
  test(
    'inputs kept from fuzzing open, read and fail cleanly',
    { skip: files.length === 0 && 'no kept inputs' },
    () => {
      const run = spawnSync(process.execPath, [__filename, CHILD_FLAG], {
        encoding: 'utf8',
        timeout: 120_000,
      });
      const last = run.stderr.trim().split('\n').pop();
      assert.equal(
        run.signal,
        null,
        `killed by ${run.signal} while reading ${last}\n${run.stderr.slice(-4000)}`,
      );
      assert.equal(
        run.status,
        0,
        `ended with status ${run.status} while reading ${last}\n${run.stderr.slice(-4000)}`,
      );
      const stats = JSON.parse(run.stdout);
      assert.deepEqual(stats.bad, [], 'failures that are not Errors with a code');
      assert.ok(stats.calls > files.length, 'the inputs were not read');
    },
  );
}
