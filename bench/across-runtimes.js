'use strict';

// Runs the bench under other JavaScript runtimes: `--node 24` (or 22, 26: the pinned versions
// of tools/runtimes.js, installed on first use; the machine's own major version runs as it is)
// and `--runtime bun` or `deno`. Each runtime measures in a process of its own, so the ratios
// worth comparing are those each run makes between its own measurements; with several runtimes
// (`--node 20,24,26`) they are printed side by side.

const { spawnSync } = require('node:child_process');
const path = require('node:path');

const CURRENT = process.versions.bun
  ? 'bun'
  : process.versions.deno
    ? 'deno'
    : `node${process.versions.node.split('.')[0]}`;

function runtimeLabel() {
  if (process.versions.bun) return `bun ${process.versions.bun}`;
  if (process.versions.deno) return `deno ${process.versions.deno}`;
  return `node ${process.versions.node}`;
}

// Runtime names as tools/runtimes.js knows them, in the order asked for.
function requestedRuntimes(node, runtime) {
  const names = [];
  for (const major of (node ?? '').split(',').filter(Boolean)) {
    if (!/^\d+$/.test(major)) throw new Error(`--node takes major versions, as in --node 20,24 (not ${major})`);
    names.push(`node${major}`);
  }
  for (const name of (runtime ?? '').split(',').filter(Boolean)) names.push(name === 'node' ? CURRENT : name);
  const known = new Set([CURRENT, ...require('../tools/runtimes').runtimeNames()]);
  const unknown = names.filter((name) => !known.has(name));
  if (unknown.length > 0) throw new Error(`no runtime ${unknown.join(', ')}: there are ${[...known].join(', ')}`);
  return [...new Set(names)];
}

function executableOf(name) {
  if (name === CURRENT) return process.execPath;
  return require('../tools/runtimes').ensureRuntime(name);
}

// The command that runs a script under a runtime, with the collector exposed if `gc`; Deno
// takes the bench's CommonJS files only when told to detect them.
function scriptCommand(name, executable, script, args, gc) {
  if (name === 'deno') {
    const flags = gc ? ['--v8-flags=--expose-gc'] : [];
    return [executable, ['run', '-A', '--unstable-detect-cjs', ...flags, script, ...args]];
  }
  return [executable, [...(gc ? ['--expose-gc'] : []), script, ...args]];
}

// The command for a script that calls gc(), under the runtime running this one.
function currentScriptCommand(script, args) {
  return scriptCommand(CURRENT, process.execPath, script, args, true);
}

function runBench(name, args, stdio) {
  const [command, commandArgs] = scriptCommand(name, executableOf(name), path.join(__dirname, 'run.js'), args, false);
  return spawnSync(command, commandArgs, { stdio, encoding: 'utf8', maxBuffer: 64 * 1024 * 1024 });
}

// The middle of `values`, the mean of the two middle ones for an even count.
function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = sorted.length >> 1;
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

// Rows of the side-by-side table: each ratio a run printed, by database and address list (the
// line's `case`, where it has one), measurement and what it is against (with its target, where
// the line gives one), in the order of the first run that has it.
function ratioRows(runs) {
  const rows = new Map();
  runs.forEach(({ lines }, column) => {
    for (const line of lines) {
      for (const [against, ratio] of Object.entries(line.ratios ?? {})) {
        const key = JSON.stringify([line.case ?? '', line.name, against]);
        if (!rows.has(key)) {
          rows.set(key, { case: line.case ?? '', name: line.name, against, target: line.targets?.[against], values: new Map() });
        }
        rows.get(key).values.set(column, ratio);
      }
    }
  });
  return [...rows.values()];
}

// What a row is against, with its goal where it has one.
const againstText = ({ against, target }) => (target === undefined ? against : `${against} (goal ${target}x)`);

function printTable(runs) {
  const rows = ratioRows(runs);
  const labels = runs.map(({ label }) => label);
  const width = Math.max(12, ...labels.map((l) => l.length)) + 2;
  const againstWidth = Math.max(7, ...rows.map((row) => againstText(row).length));
  console.log(`${'ratio of'.padEnd(38)} ${'against'.padEnd(againstWidth)}${labels.map((l) => l.padStart(width)).join('')}`);
  let currentCase = '';
  for (const row of rows) {
    const { case: label, name, values } = row;
    if (label !== currentCase) {
      console.log(`\n${label}`);
      currentCase = label;
    }
    const cells = runs.map((_, column) => {
      const ratio = values.get(column);
      return (ratio === undefined ? '-' : `${ratio.toFixed(2)}x`).padStart(width);
    });
    console.log(`${name.padEnd(38)} ${againstText(row).padEnd(againstWidth)}${cells.join('')}`);
  }
}

// Runs the bench with `args` under each runtime. One runtime prints the bench's own output;
// several print their structure analysis once, then their ratios side by side (or, with
// --json, every line of every run with the runtime it came from). Returns the exit status.
// `about` names the databases measured; `chart`, where given ({ file, note }), is the SVG file
// the side-by-side ratios are drawn into, with its note (the runs themselves draw none).
function runAcrossRuntimes(names, args, json, about, chart = null) {
  if (names.length === 1) return runBench(names[0], args, 'inherit').status ?? 1;
  const childArgs = [...args, ...(json ? [] : ['--json']), '--svg='];
  const runs = [];
  for (const name of names) {
    if (!json) console.log(`running under ${name}...`);
    const run = runBench(name, childArgs, ['ignore', 'pipe', 'inherit']);
    if (run.status !== 0) {
      console.error(`the bench under ${name} failed (${run.error?.message ?? `exit ${run.status ?? run.signal}`})`);
      return run.status || 1;
    }
    const lines = run.stdout.split('\n').filter(Boolean).map((text) => JSON.parse(text));
    const label = lines.find((line) => line.name === 'runtime')?.runtime ?? name;
    if (json) for (const line of lines) console.log(JSON.stringify({ ...line, runtime: label }));
    runs.push({ label, lines });
  }
  if (!json) {
    console.log(`${about}: the ratios of each runtime's own run`);
    const structures = runs[0].lines.find((line) => line.name === 'record structures of the lookups');
    if (structures) console.log(require('./structures').describeStructures('Lookups', structures));
    printTable(runs);
    printMemory(runs);
    printProfileRates(runs);
  }
  if (chart) {
    require('./chart').writeTableChart(chart.file, runs, chart.note);
    if (!json) console.log(`chart: ${chart.file}`);
  }
  return 0;
}

// The memory check of each run, in the table's columns.
function printMemory(runs) {
  const growth = runs.map(({ lines }) => lines.find((line) => line.name === 'rss growth over 1000000 lookups (MB)'));
  if (growth.every((line) => line === undefined)) return;
  const width = Math.max(12, ...runs.map(({ label }) => label.length)) + 2;
  const againstWidth = Math.max(7, ...ratioRows(runs).map((row) => againstText(row).length));
  const cells = growth.map((line) => (line === undefined ? '-' : `${line.value.toFixed(1)} MB`).padStart(width));
  console.log(`${'RSS growth, 1,000 to 1,000,000 lookups'.padEnd(38)} ${'(target at most 20 MB)'.padEnd(againstWidth)}${cells.join('')}`);
}

// Each run's JSON.parse rate of the nested database's records against the profile's.
function printProfileRates(runs) {
  const { jsonParseComparison } = require('./city-profile');
  for (const { label, lines } of runs) {
    const line = lines.find((l) => l.name.startsWith("JSON.parse of the nested database's record texts"));
    if (line) console.log(`${line.name}, ${label}: ${Math.round(line.per_second).toLocaleString('en-US')}/s, ${jsonParseComparison(line.per_second, label)}`);
  }
}

module.exports = { requestedRuntimes, runAcrossRuntimes, currentScriptCommand, runtimeLabel, ratioRows, median };
