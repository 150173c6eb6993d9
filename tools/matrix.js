// The runtime matrix: `npm run test:matrix [-- NAME...]`. The type test once; the whole test
// suite under each Node version of tools/runtimes.json (the runner of that binary, over the same
// files as `npm test`); the smoke run (test/smoke/smoke.cjs) under Bun and Deno, whose answers
// must equal those of this process's Node. Names pick a subset. Every run has a time limit, after
// which its whole process group is killed, so a hang fails the matrix within minutes. Prints a
// line per runtime and exits 1 if any failed.
'use strict';
const { spawn } = require('node:child_process');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { ensureRuntime, runtimeNames, pins } = require('./runtimes.js');
const { testFiles } = require('../test/run.js');

const root = path.join(__dirname, '..');
const smokeScript = path.join(root, 'test', 'smoke', 'smoke.cjs');

// A suite takes seconds; a single test about 3 at most. The limits are far above that, for
// slow machines, and still end a hang within minutes.
const SUITE_LIMIT_MS = 180_000;
const TEST_LIMIT_MS = 60_000;
const SMOKE_LIMIT_MS = 60_000;

// Answers of the smoke run in which a runtime is known to differ from Node, with the reason.
// They are reported, and do not fail the matrix; any other difference does.
const KNOWN_DIFFERENCES = {};

const SMOKE_ARGS = { bun: [smokeScript], deno: ['run', '-A', smokeScript] };

const children = new Set();

// Runs a command in a process group of its own, killed whole at the time limit.
function run(command, args, limitMs) {
  return new Promise((resolve) => {
    const started = Date.now();
    const child = spawn(command, args, { cwd: root, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
    children.add(child);
    let stdout = '';
    let stderr = '';
    let timedOut = false;
    child.stdout.setEncoding('utf8').on('data', (chunk) => (stdout += chunk));
    child.stderr.setEncoding('utf8').on('data', (chunk) => (stderr += chunk));
    const timer = setTimeout(() => {
      timedOut = true;
      killGroup(child);
    }, limitMs);
    const finish = (code, error) => {
      clearTimeout(timer);
      children.delete(child);
      resolve({ code, timedOut, stdout, stderr, error, seconds: (Date.now() - started) / 1000 });
    };
    child.on('error', (error) => finish(null, error));
    child.on('close', (code) => finish(code));
  });
}

function killGroup(child) {
  try {
    process.kill(-child.pid, 'SIGKILL');
  } catch {
    // the group has already gone
  }
}

for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => {
    for (const child of children) killGroup(child);
    process.exit(130);
  });
}

function writeLog(name, result) {
  const dir = path.join(os.tmpdir(), 'ipdex-matrix');
  fs.mkdirSync(dir, { recursive: true });
  const file = path.join(dir, `${name}.log`);
  fs.writeFileSync(file, `${result.stdout}\n--- stderr ---\n${result.stderr}`);
  return file;
}

function tail(text, lines) {
  return text.trimEnd().split('\n').slice(-lines).join('\n');
}

// What went wrong with a run that did not exit 0, in words.
function exitProblem(result, limitMs) {
  if (result.error) return `could not start: ${result.error.message}`;
  if (result.timedOut) return `killed after the time limit of ${limitMs / 1000} s (a hang)`;
  return `exit code ${result.code}`;
}

// The closing counts of node's test runner, in either of its default reporters.
function testCounts(output) {
  const count = (what) => {
    const match = new RegExp(`^(?:#|ℹ) ${what} (\\d+)$`, 'm').exec(output);
    return match ? Number(match[1]) : undefined;
  };
  return { pass: count('pass'), fail: count('fail'), cancelled: count('cancelled') };
}

async function typeTest() {
  const tsc = path.join(root, 'node_modules', '.bin', 'tsc');
  const result = await run(tsc, ['--noEmit', '-p', path.join(root, 'test', 'types')], SUITE_LIMIT_MS);
  if (result.code === 0) return { ok: true, summary: 'declarations type-check' };
  return { ok: false, summary: exitProblem(result, SUITE_LIMIT_MS), details: tail(result.stdout + result.stderr, 40) };
}

async function nodeSuite(name) {
  const node = ensureRuntime(name);
  // TAP on every version (the defaults differ between versions and with a pipe), so that the
  // failing tests are found the same way in every log.
  const options = ['--test-reporter=tap', `--test-timeout=${TEST_LIMIT_MS}`];
  const args = [path.join(root, 'test', 'run.js'), ...options, ...testFiles()];
  const result = await run(node, args, SUITE_LIMIT_MS);
  const log = writeLog(name, result);
  const { pass, fail, cancelled } = testCounts(result.stdout);
  const counts = pass === undefined ? 'no test counts' : `${pass} passed, ${fail} failed, ${cancelled} cancelled`;
  if (result.code === 0 && pass > 0) return { ok: true, summary: counts };
  return {
    ok: false,
    summary: `${counts}; ${result.code === 0 ? 'no test passed' : exitProblem(result, SUITE_LIMIT_MS)}; log: ${log}`,
    details: failingTests(result.stdout) + tail(result.stderr, 20),
  };
}

// Each failing test's report: its "not ok" line and the indented details after it, up to the
// next result; a run killed midway shows the failures so far and the last lines it printed.
function failingTests(output) {
  const lines = output.split('\n');
  const reports = [];
  for (let i = 0; i < lines.length; i++) {
    const failed = /^(\s*)not ok /.exec(lines[i]);
    if (!failed) continue;
    const block = [lines[i]];
    for (let j = i + 1; j < lines.length && j < i + 30; j++) {
      if (new RegExp(`^${failed[1]}(ok|not ok|# Subtest) `).test(lines[j])) break;
      block.push(lines[j]);
    }
    reports.push(block.join('\n'));
  }
  return `${reports.join('\n')}\n...\n${tail(output, 10)}\n`;
}

function parseAnswers(result) {
  try {
    return JSON.parse(result.stdout);
  } catch {
    return undefined;
  }
}

// How an answer differs from Node's, or undefined. The texts are compared, since key order
// is part of an answer (map keys come in stored order); assert's diff shows where they part.
function differenceOf(key, answer, expected) {
  const text = JSON.stringify(answer);
  const expectedText = JSON.stringify(expected);
  if (text === expectedText) return undefined;
  try {
    assert.deepStrictEqual(answer, expected);
  } catch (error) {
    return `'${key}' differs from Node's answer:\n${error.message}`;
  }
  let at = 0;
  while (text[at] === expectedText[at]) at++;
  const around = (t) => `${at > 60 ? '...' : ''}${t.slice(Math.max(0, at - 60), at + 60)}...`;
  return (
    `'${key}' has Node's entries in another order, from character ${at}:\n` +
    `  ${around(text)}\nNode:\n  ${around(expectedText)}`
  );
}

let reference;

// The smoke answers of this process's Node, run once for all the runtimes compared with it.
async function referenceAnswers() {
  if (!reference) {
    const result = await run(process.execPath, [smokeScript], SMOKE_LIMIT_MS);
    const answers = parseAnswers(result);
    if (result.code !== 0 || !answers) {
      const output = tail(result.stdout + result.stderr, 40);
      throw new Error(`the smoke run fails under Node ${process.version} itself:\n${output}`);
    }
    reference = answers;
  }
  return reference;
}

async function smoke(name) {
  const reference = await referenceAnswers();
  const result = await run(ensureRuntime(name), SMOKE_ARGS[name], SMOKE_LIMIT_MS);
  const log = writeLog(`smoke-${name}`, result);
  const answers = parseAnswers(result);
  if (!answers || (result.code !== 0 && result.code !== 1)) {
    return {
      ok: false,
      summary: `${exitProblem(result, SMOKE_LIMIT_MS)}, no answers; log: ${log}`,
      details: tail(result.stdout + result.stderr, 40),
    };
  }
  const known = KNOWN_DIFFERENCES[name] ?? {};
  const problems = [];
  const notes = [];
  const unknownFaults = answers.$faults.filter((fault) => !Object.hasOwn(known, fault));
  if (unknownFaults.length > 0) problems.push(`faulty cases: ${unknownFaults.join(', ')}\n${tail(result.stderr, 40)}`);
  const cases = new Set([...Object.keys(reference), ...Object.keys(answers)]);
  cases.delete('$faults');
  for (const key of cases) {
    const difference = differenceOf(key, answers[key], reference[key]);
    if (Object.hasOwn(known, key)) {
      notes.push(
        difference
          ? `known difference in '${key}': ${known[key]}`
          : `'${key}' no longer differs: drop it from KNOWN_DIFFERENCES`,
      );
    } else if (difference) {
      problems.push(difference);
    }
  }
  const compared = `${cases.size} answers compared with Node ${process.version}`;
  if (problems.length === 0) return { ok: true, summary: compared, notes };
  return {
    ok: false,
    summary: `${compared}: ${problems.length} problem(s); log: ${log}`,
    details: problems.join('\n\n'),
    notes,
  };
}

async function main() {
  const all = runtimeNames();
  const asked = process.argv.slice(2);
  const unknown = asked.filter((name) => name !== 'types' && !all.includes(name));
  if (unknown.length > 0) {
    console.error(`matrix: unknown runtime ${unknown.join(', ')} (known: types, ${all.join(', ')})`);
    process.exit(2);
  }
  const selected = asked.length > 0 ? asked : ['types', ...all];
  const started = Date.now();

  const rows = [];
  for (const name of selected) {
    const label = name === 'types' ? 'types (tsc)' : `${name} ${pins[name].version}`;
    const runStarted = Date.now();
    let outcome;
    try {
      if (name === 'types') outcome = await typeTest();
      else if (name.startsWith('node')) outcome = await nodeSuite(name);
      else outcome = await smoke(name);
    } catch (error) {
      outcome = { ok: false, summary: error.message.split('\n')[0], details: error.message };
    }
    const seconds = ((Date.now() - runStarted) / 1000).toFixed(1);
    const row = { label, seconds, ...outcome };
    rows.push(row);
    console.log(`${row.ok ? 'ok  ' : 'FAIL'} ${label}: ${row.summary} (${seconds} s)`);
    for (const note of row.notes ?? []) console.log(`     note: ${note}`);
    if (!row.ok && row.details) console.log(`${row.details.replace(/^/gm, '     | ')}`);
  }

  const failed = rows.filter((row) => !row.ok);
  console.log(`\nmatrix (${((Date.now() - started) / 1000).toFixed(0)} s):`);
  for (const row of rows) console.log(`  ${row.ok ? 'ok  ' : 'FAIL'} ${row.label}`);
  console.log(`matrix: ${rows.length - failed.length} passed, ${failed.length} failed`);
  process.exitCode = failed.length > 0 ? 1 : 0;
}

main();
