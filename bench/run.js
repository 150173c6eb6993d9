'use strict';

// Benchmarks of ipdex. By default the table: on real databases (fetched on first use) and a
// synthetic nested city database, over each address list, the lookup members' rates as ratios
// of `get`, and `get` against JSON.parse of the same records' JSON text (what building the
// objects costs in V8 itself) and against the core's own lookup of the address text. With
// --all, every measurement on one database, with how varied the looked-up records are in
// structure (see structures.js), which decides what the record builders' bounded caches can hit.
// Medians of several passes after a warm-up, over fixed seeded lists of addresses.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { parseArgs } = require('node:util');
const ipdex = require('..');
const { ensureBenchDatabase, databaseOf, DATABASES, DEFAULT_DATABASES, DEFAULT_KIND } = require('./databases');
const { analyseStructures, describeStructures } = require('./structures');
const { requestedRuntimes, runAcrossRuntimes, currentScriptCommand, runtimeLabel, median } = require('./across-runtimes');
const { mulberry32 } = require('../test/helpers/random');
const { addressesWithRecords, ADDRESS_LISTS } = require('./addresses');
const { measurements } = require('./measurements');
const { withGoals } = require('./goals');
const { lookupMeasurements, jsonText, CORE_LOOKUP } = require('./lookups');
const { profileOf, compareWithProfile, jsonParseComparison } = require('./city-profile');

const PROFILE_RATE = "JSON.parse of the nested database's record texts, one address per network";
const { prepareCore } = require('./core');


const USAGE = `Usage: npm run bench -- [options]

By default, the table: lookup members as ratios of get (and get of JSON.parse of the record's
text, and of the core's own lookup of the address text) on each database and address list.

  --dbs a,b          databases of the table (default dbip-city,iptoasn-country,varied):
                     ${Object.keys(DATABASES).join(', ')}
                     (the real ones are fetched into bench/.cache on first use)
  --lists a,b        address lists of the table (default ${Object.keys(ADDRESS_LISTS).join(',')}):
                     uniform-ipv4 (random IPv4 addresses with records), per-network (one
                     address in each of randomly drawn IPv4 networks), ipv6 (the same, IPv6)
  --db FILE          any database instead (with --path)
  --path a,b         the one-field path of getPath for --db FILE (default: the first string
                     leaf of a record)
  --ips FILE         addresses from a file, one a line, instead of the lists
  --all              every measurement (opening, walks, JSON text, writer, command line, memory)
                     on one database (--db-kind, default varied, or --db), as before the table
  --db-kind NAME     the database of --all
  --json             one JSON object a line
  --svg FILE         the ratios as a chart, with their goals (default bench/.cache/table.svg,
                     with --all bench/.cache/all.svg; --svg= for none)
  --passes N         passes a measurement, after a warm-up (default 5; the median is shown)
  --count N          addresses a list (default 100000)
  --only a,b         measurements whose names start with one of these
  --skip-core        leave out the core's own rates
  --node 24          run under another Node major version (22, 24, 26: pinned, installed once
                     by tools/runtimes.js; the machine's own version as it is); several, as in
                     --node 20,24,26, print each run's ratios side by side
  --runtime bun      run under Bun or Deno (a list too, mixed with --node)
  --help             this text`;

const RUNTIME_OPTIONS = new Set(['node', 'runtime']);

function parseOptions() {
  const { values, tokens } = parseArgs({
    tokens: true,
    options: {
      help: { type: 'boolean', short: 'h', default: false },
      dbs: { type: 'string' },
      lists: { type: 'string' },
      all: { type: 'boolean', default: false },
      'db-kind': { type: 'string', default: DEFAULT_KIND },
      db: { type: 'string' },
      path: { type: 'string' },
      ips: { type: 'string' },
      json: { type: 'boolean', default: false },
      svg: { type: 'string' },
      passes: { type: 'string', default: '5' },
      count: { type: 'string', default: '100000' },
      only: { type: 'string' },
      'skip-core': { type: 'boolean', default: false },
      node: { type: 'string' },
      runtime: { type: 'string' },
    },
  });
  if (values.help) {
    console.log(USAGE);
    process.exit(0);
  }
  const refuse = (message) => {
    console.error(`${message}\n\n${USAGE}`);
    process.exit(2);
  };
  const names = (text, known, what) => {
    const list = text.split(',').filter(Boolean);
    const unknown = list.filter((name) => !Object.hasOwn(known, name));
    if (unknown.length > 0) refuse(`unknown ${what} ${unknown.join(', ')}`);
    return list;
  };
  if (!Object.hasOwn(DATABASES, values['db-kind'])) refuse(`unknown --db-kind ${values['db-kind']}`);
  let runtimes = null;
  try {
    if (values.node || values.runtime) runtimes = requestedRuntimes(values.node, values.runtime);
  } catch (error) {
    refuse(error.message);
  }
  return {
    all: values.all,
    dbs: names(values.dbs ?? DEFAULT_DATABASES.join(','), DATABASES, 'database'),
    lists: names(values.lists ?? Object.keys(ADDRESS_LISTS).join(','), ADDRESS_LISTS, 'address list'),
    dbKind: values['db-kind'],
    db: values.db,
    path: values.path ? values.path.split(',').map((step) => (/^-?\d+$/.test(step) ? Number(step) : step)) : null,
    ips: values.ips,
    json: values.json,
    svg: values.svg === undefined ? path.join(__dirname, '.cache', values.all ? 'all.svg' : 'table.svg') : values.svg || null,
    passes: Math.max(1, Number.parseInt(values.passes, 10) || 5),
    count: Math.max(1000, Number.parseInt(values.count, 10) || 100000),
    // Names are matched by prefix, so `--only get,walk` selects every get and walk measurement.
    only: values.only ? values.only.split(',').filter(Boolean) : null,
    core: !values['skip-core'],
    runtimes,
    forwarded: forwardedArguments(tokens),
  };
}

// The command line less the runtime options, for the runs under other runtimes.
function forwardedArguments(tokens) {
  const args = process.argv.slice(2);
  const dropped = new Set();
  for (const token of tokens) {
    if (token.kind !== 'option' || !RUNTIME_OPTIONS.has(token.name)) continue;
    dropped.add(token.index);
    if (!token.inlineValue) dropped.add(token.index + 1);
  }
  return args.filter((_, index) => !dropped.has(index));
}

// The collector, to start each pass on a clean heap, so that no pass pays for the garbage (or
// the records a cache keeps) of the measurement before it; null where the runtime has none.
const collect = (() => {
  try {
    require('node:v8').setFlagsFromString('--expose-gc');
    return require('node:vm').runInNewContext('gc');
  } catch {
    return null;
  }
})();

// Measurements are made in rounds: every measurement runs one pass per round, after a warm-up
// round, so that noise from a shared machine falls on all of them alike and the ratios hold.
// The core benchmark, when there is one, runs once per round too.
function runRounds(prepared, core, passes) {
  for (const p of prepared) p.pass();
  for (let round = 0; round < passes; round++) {
    for (const p of prepared) {
      collect?.();
      const started = process.hrtime.bigint();
      p.pass();
      const seconds = Number(process.hrtime.bigint() - started) / 1e9;
      p.rates.push(p.operations / seconds);
    }
    if (core) {
      for (const [name, rate] of core.pass()) {
        if (!core.rates.has(name)) core.rates.set(name, []);
        core.rates.get(name).push(rate);
      }
    }
  }
  for (const p of prepared) {
    p.result = { name: p.name, per_second: median(p.rates), passes: p.rates };
    p.cleanup?.();
  }
  if (core) core.cleanup();
}

// Prepares the measurements `list` on one database and address list, runs them in rounds and
// returns their results by name (the core's rates among them, named as the core calls them).
function measure(list, context, options, log, coreFilter) {
  const prepared = [];
  for (const m of list) {
    if (options.only && !options.only.some((prefix) => m.name.startsWith(prefix))) continue;
    try {
      const p = m.prepare(context);
      prepared.push({ ...m, ...p, rates: [] });
    } catch (error) {
      log(`${m.name.padEnd(38)} skipped: ${error.message}`);
    }
  }
  const core = options.core ? prepareCore(context.file, context.addresses, log, coreFilter) : null;
  if (core) core.rates = new Map();
  runRounds(prepared, core, options.passes);
  const results = new Map(prepared.map((p) => [p.name, p.result]));
  if (core) {
    for (const [key, rates] of core.rates) {
      results.set(CORE_NAMES[key] ?? key, { name: CORE_NAMES[key] ?? key, per_second: median(rates), passes: rates });
    }
  }
  return { prepared, results, core };
}

const CORE_NAMES = { BM_LookupText: CORE_LOOKUP };

// Each measurement's line: its rate and its ratios against the others it names. Returns the
// lines as --json prints them.
function reportResults(prepared, results, options, log, extra = {}) {
  const lines = [];
  for (const p of prepared) {
    const result = p.result;
    const ratios = (p.compare ?? [])
      .filter(([, other]) => results.has(other))
      .map(([label, other, target]) => ({ label, target, ratio: result.per_second / results.get(other).per_second }));
    const byLabel = Object.fromEntries(ratios.map(({ label, ratio }) => [label, ratio]));
    const targets = Object.fromEntries(ratios.filter(({ target }) => target).map(({ label, target }) => [label, target]));
    const line = { ...extra, name: result.name, per_second: result.per_second, passes: result.passes, ratios: byLabel };
    if (Object.keys(targets).length > 0) line.targets = targets;
    lines.push(line);
    if (options.json) {
      console.log(JSON.stringify(line));
      continue;
    }
    const unit = p.unit ?? 'per second';
    let text = `${p.name.padEnd(38)} ${Math.round(result.per_second).toLocaleString('en-US').padStart(12)} ${unit}`;
    for (const { label, target, ratio } of ratios) text += `   ${ratio.toFixed(2)}x ${label}${target ? ` (target ${target}x)` : ''}`;
    if (p.note) text += `   ${p.note}`;
    log(text);
  }
  return lines;
}

// The first path to a string in a record, for getPath on a database the bench does not know.
function firstStringPath(value, path = []) {
  if (typeof value === 'string') return path;
  if (value === null || typeof value !== 'object') return null;
  for (const [key, inner] of Object.entries(value)) {
    const found = firstStringPath(inner, [...path, Array.isArray(value) ? Number(key) : key]);
    if (found) return found;
  }
  return null;
}

// The databases of the table: [{ name, label, file, path, records }], written or fetched now.
function tableDatabases(options, log) {
  if (options.db) return [{ name: path.basename(options.db), label: options.db, file: options.db, path: options.path }];
  return options.dbs.map((name) => {
    const { label, path: onePath, records } = databaseOf(name);
    return { name, label, file: ensureBenchDatabase(name, { log }), path: onePath, records };
  });
}

function tableLists(options) {
  if (options.ips) {
    const addresses = fs.readFileSync(options.ips, 'utf8').split('\n').map((l) => l.trim()).filter(Boolean);
    return [{ name: 'file', label: options.ips, make: () => addresses }];
  }
  return options.lists.map((name) => ({ name, ...ADDRESS_LISTS[name] }));
}

function runTable(options, log) {
  const databases = tableDatabases(options, log);
  // The databases are written or fetched above, once, by this runtime; the runs under others find them.
  if (options.runtimes) {
    const nested = options.db ? undefined : databases.find((d) => d.name === 'varied');
    if (nested && !options.json) log(compareWithProfile(nestedProfile(nested.file, log)).lines.join('\n'));
    const about = databases.map(({ name, file }) => `${name} (${file})`).join(', ');
    const chart = options.svg ? { file: options.svg, note: databases.map(({ name }) => name).join(', ') } : null;
    return runAcrossRuntimes(options.runtimes, options.forwarded, options.json, about, chart);
  }
  if (options.json) console.log(JSON.stringify({ name: 'runtime', runtime: runtimeLabel() }));
  log(`the table under ${runtimeLabel()}: ${options.passes} passes each (median)`);
  const nested = options.db ? undefined : databases.find((d) => d.name === 'varied');
  if (nested) reportProfile(nested.file, options, log);
  const lines = [];
  for (const database of databases) {
    const reader = ipdex.openReader(database.file);
    try {
      const onePath = database.path ?? firstStringPath(reader.get(uniformAddress(reader)) ?? {}) ?? [];
      for (const list of tableLists(options)) {
        const addresses = list.make(reader, options.count);
        const label = `${database.label}, ${list.label}`;
        if (addresses.length === 0) {
          if (!options.json) log(`\n${label}: no addresses (the database has no such networks)`);
          continue;
        }
        if (!options.json) log(`\n${label}: ${addresses.length.toLocaleString('en-US')} addresses`);
        const context = { ipdex, file: database.file, reader, addresses, mulberry32 };
        const { prepared, results } = measure(lookupMeasurements(onePath, database.records), context, options, log, ['BM_LookupText']);
        lines.push(...reportResults(prepared, results, options, log, { case: label }));
        const core = results.get(CORE_LOOKUP);
        if (core && !options.json) log(`${CORE_LOOKUP.padEnd(38)} ${Math.round(core.per_second).toLocaleString('en-US').padStart(12)} per second`);
      }
    } finally {
      reader.close();
    }
  }
  if (options.svg) {
    require('./chart').writeTableChart(options.svg, [{ label: runtimeLabel(), lines }], databases.map(({ name }) => name).join(', '));
    log(`\nchart: ${options.svg}`);
  }
  return 0;
}

function uniformAddress(reader) {
  return ADDRESS_LISTS['uniform-ipv4'].make(reader, 1)[0] ?? ADDRESS_LISTS.ipv6.make(reader, 1)[0] ?? '0.0.0.0';
}

// The whole set of measurements on one database, as the bench made them before the table.
function runAll(options, log) {
  const file = options.db ?? ensureBenchDatabase(options.dbKind, { log });
  const note = path.basename(file);
  if (options.runtimes) {
    const chart = options.svg ? { file: options.svg, note } : null;
    return runAcrossRuntimes(options.runtimes, options.forwarded, options.json, file, chart);
  }
  const reader = ipdex.openReader(file);
  const addresses = options.ips
    ? fs.readFileSync(options.ips, 'utf8').split('\n').map((l) => l.trim()).filter(Boolean)
    : addressesWithRecords(reader, options.count);
  if (addresses.length === 0) throw new Error('no addresses with records found');
  if (options.json) console.log(JSON.stringify({ name: 'runtime', runtime: runtimeLabel() }));
  log(`${file} under ${runtimeLabel()}: ${addresses.length} addresses, ${options.passes} passes each (median)`);
  reportStructures(reader, addresses, options, log);
  const context = { ipdex, file, reader, addresses, mulberry32 };
  const records = options.db ? undefined : databaseOf(options.dbKind).records;
  const list = measurements.map((measurement) => withGoals(measurement, records));
  const { prepared, results, core } = measure(list, context, options, log, null);
  const lines = reportResults(prepared, results, options, log);
  if (!options.only) reportMemory(file, addresses, options, log);
  if (core) lines.push(...reportCore(core.rates, results, options, log));
  reader.close();
  if (options.svg) {
    require('./chart').writeTableChart(options.svg, [{ label: runtimeLabel(), lines }], note);
    log(`\nchart: ${options.svg}`);
  }
  return 0;
}

function main() {
  const options = parseOptions();
  const log = options.json ? () => {} : (line) => console.log(line);
  process.exitCode = options.all ? runAll(options, log) : runTable(options, log);
}

// The statistics of the nested database, kept beside it once measured (a walk of a few minutes).
function nestedProfile(file, log) {
  const kept = `${file}.profile.json`;
  if (fs.existsSync(kept)) return JSON.parse(fs.readFileSync(kept, 'utf8'));
  log(`measuring the statistics of ${file} (once)...`);
  const reader = ipdex.openReader(file);
  const stats = profileOf(reader);
  reader.close();
  fs.writeFileSync(`${kept}.tmp`, JSON.stringify(stats));
  fs.renameSync(`${kept}.tmp`, kept);
  return stats;
}

// The nested database's statistics against the profile's (in the run that prints the table),
// and JSON.parse of its record texts, 50,000 addresses one per network as the profile's rate
// was measured, against the profile's rate (in each runtime's run).
function reportProfile(file, options, log) {
  if (!options.json) log(compareWithProfile(nestedProfile(file, log)).lines.join('\n'));
  const reader = ipdex.openReader(file);
  const texts = ADDRESS_LISTS['per-network'].make(reader, 50000).map((a) => jsonText(reader.get(a)));
  reader.close();
  let sink = 0;
  const rates = [];
  for (let pass = 0; pass <= options.passes; pass++) {
    const started = process.hrtime.bigint();
    for (const text of texts) sink += JSON.parse(text) === null ? 1 : 0;
    if (pass > 0) rates.push(texts.length / (Number(process.hrtime.bigint() - started) / 1e9));
  }
  const rate = median(rates);
  if (options.json) console.log(JSON.stringify({ name: PROFILE_RATE, per_second: rate, runtime: runtimeLabel() }));
  else log(`${PROFILE_RATE}: ${Math.round(rate).toLocaleString('en-US')}/s, ${jsonParseComparison(rate, runtimeLabel())}`);
}

function reportStructures(reader, addresses, options, log) {
  const analysis = analyseStructures(addresses.map((address) => reader.get(address)));
  if (options.json) console.log(JSON.stringify({ name: 'record structures of the lookups', ...analysis }));
  else log(describeStructures('Lookups', analysis));
}

// RSS after a million uncached lookups against RSS after the first thousand, in a fresh
// process: nothing may pile up per lookup (mapped pages touched by the lookups count too).
function reportMemory(file, addresses, options, log) {
  const ips = path.join(os.tmpdir(), `ipdex-bench-memory-${process.pid}.txt`);
  fs.writeFileSync(ips, addresses.join('\n'));
  try {
    const [command, args] = currentScriptCommand(path.join(__dirname, 'memory.js'), [file, ips]);
    const run = spawnSync(command, args, { encoding: 'utf8' });
    if (run.status !== 0) {
      log(`memory check failed: ${run.stderr}`);
      return;
    }
    const { first, last } = JSON.parse(run.stdout);
    const growth = (last - first) / 1e6;
    if (options.json) {
      console.log(JSON.stringify({ name: 'rss growth over 1000000 lookups (MB)', value: growth }));
    } else {
      log(`${'RSS growth, 1,000 to 1,000,000 lookups'.padEnd(38)} ${growth.toFixed(1).padStart(12)} MB (target at most 20 MB)`);
    }
  } finally {
    fs.rmSync(ips, { force: true });
  }
}

// Each member's rate as a fraction of the core's rate for the same work, both medians of the
// same rounds (with its target, where it has one). Returns the lines as --json prints them.
function reportCore(core, results, options, log) {
  const pairs = [
    ['tree walk (core)', 'BM_TreeWalk', null],
    ['full record decode (core)', 'BM_FullRecordDecode', 'get (no cache)'],
    ['one-field path selection (core)', 'BM_PathSelection', "getPath(['country','iso_code'])", 0.7],
  ];
  const lines = [];
  for (const [name, key, member, target] of pairs) {
    const rates = core.get(key);
    if (rates === undefined) continue;
    const rate = median(rates);
    const measured = member && results.get(member);
    const label = `reached by ${member}`;
    const line = { name, per_second: rate, passes: rates, ratios: measured ? { [label]: measured.per_second / rate } : {} };
    if (measured && target) line.targets = { [label]: target };
    lines.push(line);
    if (options.json) {
      console.log(JSON.stringify(line));
      continue;
    }
    let text = `${name.padEnd(38)} ${Math.round(rate).toLocaleString('en-US').padStart(12)} per second`;
    if (measured) text += `   ${member} reaches ${(measured.per_second / rate).toFixed(2)} of it${target ? ` (target ${target.toFixed(2)})` : ''}`;
    log(text);
  }
  return lines;
}

main();
